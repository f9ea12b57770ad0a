// The error line of the library's C interface and of every program:
// "PROGRAM: FILE: REASON", as in "spacereport: virtualDisk.dat: No such
// file or directory". It prints through stdio, uses no buffer of its own
// and calls nothing else of ours, so both the library and the programs
// can call it.
#ifndef VDISK_LIBRARY_ERROR_LINE_H_
#define VDISK_LIBRARY_ERROR_LINE_H_

namespace vdisk {

// Flushes standard output, so that the lines printed there so far come
// first, then prints "PROGRAM: FILE: REASON" and a newline on standard
// error. A flush that fails is not reported here: stdio keeps only the
// fact, which the program's check at exit finds. A program that names the
// reason of a failed write at exit (common/program.h) calls
// vdisk_program_flush() first, which keeps it; this flush then has nothing
// left to write.
void print_error_line(const char* program, const char* file, const char* reason);

}  // namespace vdisk

#endif  // VDISK_LIBRARY_ERROR_LINE_H_
