/* One of the mount benchmark's operations, timed on one mounted folder or
 * on two side by side: ROUNDS rounds, each running the operation COUNT
 * times in a row on each folder in turn (the first of them changing each
 * round), as the programs that people run make it. Short rounds in turn
 * keep a drift of the machine's speed from falling on one folder more than
 * on the other. Prints on one line the median rate of each folder,
 * operations a second, and with two folders the median of the rounds'
 * ratios of the first's rate to the second's. bench/mount_bench.sh runs it.
 *
 *   mount_ops OPERATION COUNT ROUNDS FOLDER [FOLDER]
 *
 * OPERATION, on the files that mount_bench.sh puts in FOLDER:
 *   stat       stat(2) of FOLDER/f0
 *   list       ls -l FOLDER (a process of ls each time; ten files)
 *   read       cat of FOLDER/big, 4,032 bytes: open, read to the end, close
 *   create     a new file FOLDER/new: create, write 1,000 bytes, close, unlink
 *   overwrite  FOLDER/big: open for writing, write 4,032 bytes at 0, close
 * Every call must succeed and every read give the bytes expected; any
 * failure prints one line on standard error and exits 1. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { kBigSize = 4032, kNewSize = 1000, kPathSize = 4096 };

static unsigned char bytes[kBigSize];
static unsigned char readback[kBigSize + 64];

static int fail(const char* what, const char* path) {
  fprintf(stderr, "mount_ops: %s %s: %s\n", what, path, strerror(errno));
  return 1;
}

static int write_all(int fd, const unsigned char* data, size_t size, off_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(fd, data + done, size - done, offset + (off_t)done);
    if (n <= 0) {
      if (n == 0) {
        errno = EIO;
      }
      return -1;
    }
    done += (size_t)n;
  }
  return 0;
}

static int do_stat(const char* folder) {
  char path[kPathSize];
  snprintf(path, sizeof path, "%s/f0", folder);
  struct stat st;
  return stat(path, &st) == 0 ? 0 : fail("stat", path);
}

static int do_list(const char* folder) {
  char* argv[] = {"ls", "-l", (char*)folder, NULL};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int error = posix_spawnp(&pid, "ls", &actions, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    errno = error;
    return fail("ls -l", folder);
  }
  int status;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    errno = EIO;
    return fail("ls -l", folder);
  }
  return 0;
}

static int do_read(const char* folder) {
  char path[kPathSize];
  snprintf(path, sizeof path, "%s/big", folder);
  const int fd = open(path, O_RDONLY);
  if (fd < 0) {
    return fail("open", path);
  }
  size_t done = 0;
  for (;;) {
    const ssize_t n = read(fd, readback + done, sizeof readback - done);
    if (n < 0) {
      close(fd);
      return fail("read", path);
    }
    if (n == 0) {
      break;
    }
    done += (size_t)n;
  }
  close(fd);
  if (done != kBigSize || memcmp(readback, bytes, kBigSize) != 0) {
    errno = EIO;
    return fail("read (other bytes than written)", path);
  }
  return 0;
}

static int do_create(const char* folder) {
  char path[kPathSize];
  snprintf(path, sizeof path, "%s/new", folder);
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) {
    return fail("create", path);
  }
  if (write_all(fd, bytes, kNewSize, 0) != 0) {
    close(fd);
    return fail("write", path);
  }
  if (close(fd) != 0) {
    return fail("close", path);
  }
  return unlink(path) == 0 ? 0 : fail("unlink", path);
}

static int do_overwrite(const char* folder) {
  char path[kPathSize];
  snprintf(path, sizeof path, "%s/big", folder);
  const int fd = open(path, O_WRONLY);
  if (fd < 0) {
    return fail("open", path);
  }
  if (write_all(fd, bytes, kBigSize, 0) != 0) {
    close(fd);
    return fail("write", path);
  }
  return close(fd) == 0 ? 0 : fail("close", path);
}

static double seconds_now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int compare_doubles(const void* a, const void* b) {
  const double x = *(const double*)a;
  const double y = *(const double*)b;
  return (x > y) - (x < y);
}

static double median(double* values, int count) {
  qsort(values, (size_t)count, sizeof *values, compare_doubles);
  return count % 2 == 1 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

enum { kMaxRounds = 1000, kMaxFolders = 2 };

static const char kUsage[] =
    "usage: mount_ops stat|list|read|create|overwrite COUNT ROUNDS FOLDER [FOLDER]\n";

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    fputs(kUsage, stderr);
    return 2;
  }
  const struct {
    const char* name;
    int (*run)(const char*);
  } operations[] = {{"stat", do_stat},
                    {"list", do_list},
                    {"read", do_read},
                    {"create", do_create},
                    {"overwrite", do_overwrite}};
  int (*run)(const char*) = NULL;
  for (size_t i = 0; i < sizeof operations / sizeof operations[0]; ++i) {
    if (strcmp(argv[1], operations[i].name) == 0) {
      run = operations[i].run;
    }
  }
  const long count = strtol(argv[2], NULL, 10);
  const long rounds = strtol(argv[3], NULL, 10);
  if (run == NULL || count <= 0 || rounds <= 0 || rounds > kMaxRounds) {
    fputs(kUsage, stderr);
    return 2;
  }
  const int folders = argc - 4;
  /* The bytes that mount_bench.sh writes into big: printable, differing
   * from block to block. */
  for (int i = 0; i < kBigSize; ++i) {
    bytes[i] = (unsigned char)('a' + (i * 7 + i / 64) % 26);
  }
  static double rates[kMaxFolders][kMaxRounds];
  static double ratios[kMaxRounds];
  for (long round = 0; round < rounds; ++round) {
    for (int k = 0; k < folders; ++k) {
      const int f = (int)((k + round) % folders);
      const double start = seconds_now();
      for (long i = 0; i < count; ++i) {
        if (run(argv[4 + f]) != 0) {
          return 1;
        }
      }
      rates[f][round] = (double)count / (seconds_now() - start);
    }
    if (folders == 2) {
      ratios[round] = rates[0][round] / rates[1][round];
    }
  }
  for (int f = 0; f < folders; ++f) {
    printf("%.0f ", median(rates[f], (int)rounds));
  }
  if (folders == 2) {
    printf("%.3f", median(ratios, (int)rounds));
  }
  printf("\n");
  return 0;
}
