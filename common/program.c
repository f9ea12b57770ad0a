/* The standard-stream guards of every program: descriptors 0, 1 and 2 held
 * open from the start, and standard output checked at exit. */
#define _POSIX_C_SOURCE 200809L

#include "program.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char* program_name = "";
static int program_failure = 1;
static int first_write_error = 0; /* the errno of the first failed flush */

/* True when everything written to `stream` reached its file. A stream whose
 * descriptor was closed and which was never written is no failure. */
static int closed_cleanly(FILE* stream) {
  const int pending = __fpending(stream) != 0;
  const int failed_before = ferror(stream) != 0;
  errno = 0;
  const int close_failed = fclose(stream) != 0;
  if (failed_before && !close_failed) {
    errno = 0; /* the write that failed is long past; its reason is gone */
  }
  return !failed_before && !(close_failed && (pending || errno != EBADF));
}

static void close_standard_streams(void) {
  if (!closed_cleanly(stdout)) {
    if (errno == 0) {
      errno = first_write_error;
    }
    if (errno != 0) {
      fprintf(stderr, "%s: write error: %s\n", program_name, strerror(errno));
    } else {
      fprintf(stderr, "%s: write error\n", program_name);
    }
    _exit(program_failure);
  }
  if (!closed_cleanly(stderr)) {
    _exit(program_failure);
  }
}

void vdisk_program_flush(void) {
  if (fflush(stdout) != 0 && first_write_error == 0) {
    first_write_error = errno;
  }
}

void vdisk_program_start(const char* name, int failure_status) {
  program_name = name;
  program_failure = failure_status;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
      continue;
    }
    /* The lower descriptors are open, so open gives `fd` itself. */
    if (open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) < 0) {
      fprintf(stderr, "%s: /dev/null: %s\n", name, strerror(errno));
      _exit(failure_status);
    }
  }
  atexit(close_standard_streams);
}
