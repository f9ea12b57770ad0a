// Disk seam, inside: the POSIX steps that the image (disk_image.cc) and
// the whole-image files (image_files.cc) share. Only the seam's units
// include this header; no layer above ever sees a descriptor.
#ifndef VDISK_LIBRARY_POSIX_FILE_H_
#define VDISK_LIBRARY_POSIX_FILE_H_

#include <sys/types.h>

#include <cstddef>
#include <span>

#include "lock.h"
#include "status.h"

namespace vdisk::posix {

// Opens `path` with `flags` and close-on-exec, retried on EINTR, and moves
// the descriptor above 0, 1 and 2: a program that closed a standard stream
// must never have its output written into a file of ours. `mode` is that of
// a file O_CREAT makes. The descriptor, or -1 with errno on failure.
int open_above_standard_streams(const char* path, int flags, mode_t mode = 0);

// Reads all of `out` at `offset`, retrying interrupted and partial reads.
// The end of the file before the end of `out` gives Status::short_image().
Status read_fully(int fd, std::span<unsigned char> out, std::size_t offset);

// Writes all of `data` at `offset`, retrying interrupted and partial
// writes. A write that makes no progress gives EIO.
Status write_fully(int fd, std::span<const unsigned char> data, std::size_t offset);

// Opens the image file `path` for `access` (O_NONBLOCK and O_NOCTTY, never
// created), requires a regular file, of at least 65,536 bytes when
// `require_whole`, and then takes the lock of `access` (shared for kRead,
// exclusive for kReadWrite), telling `notice` of a long wait. `whole` says
// whether the file held at least 65,536 bytes. On failure nothing stays
// open: EISDIR for a directory, not_regular() for another kind of file,
// short_image() for a short file when `require_whole`, or what open, the
// stat of its kind and size, or the lock gave. On success the caller closes `fd`, which releases
// the lock.
Status open_image_file(const char* path, Access access, bool require_whole, LockWaitNotice* notice,
                       int& fd, bool& whole);

}  // namespace vdisk::posix

#endif  // VDISK_LIBRARY_POSIX_FILE_H_
