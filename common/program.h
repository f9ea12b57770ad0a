/* What every program of ours does about its standard streams, first thing
 * in main and at exit. C, so that the C programs share it. */
#ifndef VDISK_COMMON_PROGRAM_H_
#define VDISK_COMMON_PROGRAM_H_

#ifdef __cplusplus
extern "C" {
#endif

/* Makes sure that descriptors 0, 1 and 2 are open, and arranges for
 * standard output to be checked at exit. Call it first thing in main.
 *
 * A closed standard descriptor gets /dev/null in the contrary direction
 * (0 for writing, 1 and 2 for reading): a file the program opens later can
 * never be one of them, and output sent to a stream the caller closed
 * fails instead of landing somewhere.
 *
 * At exit standard output is flushed and closed. When any of its output
 * could not be written, the program prints "NAME: write error: REASON" (or
 * "NAME: write error" when the reason is no longer known) on standard
 * error and exits with `failure_status` instead of the status it had.
 * Output that failed on standard error also gives `failure_status`,
 * silently. When /dev/null cannot be opened, the program prints
 * "NAME: /dev/null: REASON" and exits with `failure_status` at once. */
void vdisk_program_start(const char* name, int failure_status);

/* Flushes standard output now, as fflush does, and keeps the reason of a
 * failure for the error line at exit, which could not name it otherwise:
 * stdio keeps only the fact that a write failed. */
void vdisk_program_flush(void);

#ifdef __cplusplus
}
#endif

#endif /* VDISK_COMMON_PROGRAM_H_ */
