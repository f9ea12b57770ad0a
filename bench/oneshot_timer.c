/* Times two commands as whole processes, in pairs: round after round,
 * each once, A first in one round and B first in the next, from
 * posix_spawn to the end of waitpid, with standard input, output and error
 * on /dev/null. Before each run of a command, and outside its time, the
 * files it changes are put back: each -a FROM=TO (-b for B) makes TO hold
 * FROM's bytes as they were when the timer started, each -A PATH (-B for
 * B) removes PATH. So a put always writes into the same image, a delete
 * always finds its file, and a copy out always makes a new file.
 *
 *   oneshot_timer [-n ROUNDS] [-w WARMUP] [-a FROM=TO]... [-A PATH]...
 *                 [-b FROM=TO]... [-B PATH]... -- A [ARG]... --vs B [ARG]...
 *
 * Every run must exit with status 0. Prints one line of microseconds:
 *   A_MEDIAN B_MEDIAN MEDIAN_RATIO A_MIN A_MAX B_MIN B_MAX PAIRED_RATIO
 * where MEDIAN_RATIO is A's median over B's and PAIRED_RATIO the median of
 * each round's A over B. */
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

enum { kMaxRestores = 8 };

/* A file to put back before a run: TO gets `bytes` (FROM's), or, with no
 * bytes, is removed. */
struct Restore {
  const char* to;
  unsigned char* bytes;
  size_t size;
  int removes;
};

struct Side {
  char** words; /* the program and its arguments, null-terminated */
  struct Restore restores[kMaxRestores];
  int restore_count;
  double* samples; /* microseconds, one a counted round */
};

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static int usage(void) {
  fputs(
      "usage: oneshot_timer [-n ROUNDS] [-w WARMUP] [-a FROM=TO]... [-A PATH]...\n"
      "                     [-b FROM=TO]... [-B PATH]... -- A [ARG]... --vs B [ARG]...\n",
      stderr);
  return 2;
}

/* Reads the whole of `path` into `restore`; -1 after a message. */
static int load(struct Restore* restore, const char* path) {
  FILE* file = fopen(path, "rb");
  struct stat info;
  if (file == NULL || fstat(fileno(file), &info) != 0) {
    fprintf(stderr, "oneshot_timer: %s: %s\n", path, strerror(errno));
    return -1;
  }
  restore->size = (size_t)info.st_size;
  restore->bytes = malloc(restore->size + 1);
  if (restore->bytes == NULL || fread(restore->bytes, 1, restore->size, file) != restore->size) {
    fprintf(stderr, "oneshot_timer: %s: cannot read it\n", path);
    fclose(file);
    return -1;
  }
  fclose(file);
  return 0;
}

/* Adds the restore of the option's value: FROM=TO, or PATH to remove. */
static int add_restore(struct Side* side, char* value, int removes) {
  if (side->restore_count == kMaxRestores) {
    fprintf(stderr, "oneshot_timer: at most %d files to put back for a command\n", kMaxRestores);
    return -1;
  }
  struct Restore* restore = &side->restores[side->restore_count++];
  restore->removes = removes;
  restore->bytes = NULL;
  restore->size = 0;
  if (removes) {
    restore->to = value;
    return 0;
  }
  char* equals = strchr(value, '=');
  if (equals == NULL || equals == value || equals[1] == '\0') {
    fprintf(stderr, "oneshot_timer: '%s' is not FROM=TO\n", value);
    return -1;
  }
  *equals = '\0';
  restore->to = equals + 1;
  return load(restore, value);
}

/* Puts back the files of `side`; -1 after a message. */
static int put_back(const struct Side* side) {
  for (int i = 0; i < side->restore_count; ++i) {
    const struct Restore* restore = &side->restores[i];
    if (restore->removes) {
      if (unlink(restore->to) != 0 && errno != ENOENT) {
        fprintf(stderr, "oneshot_timer: cannot remove %s: %s\n", restore->to, strerror(errno));
        return -1;
      }
      continue;
    }
    const int fd = open(restore->to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    size_t done = 0;
    while (fd >= 0 && done < restore->size) {
      const ssize_t n = write(fd, restore->bytes + done, restore->size - done);
      if (n <= 0 && errno != EINTR) {
        break;
      }
      done += n > 0 ? (size_t)n : 0;
    }
    if (fd < 0 || done < restore->size || close(fd) != 0) {
      fprintf(stderr, "oneshot_timer: cannot write %s: %s\n", restore->to, strerror(errno));
      return -1;
    }
  }
  return 0;
}

/* One run of `side`: its time in microseconds, or -1 after a message. */
static double run_once(const struct Side* side, const posix_spawn_file_actions_t* actions) {
  if (put_back(side) != 0) {
    return -1;
  }
  const double start = now_us();
  pid_t pid;
  const int error = posix_spawnp(&pid, side->words[0], actions, NULL, side->words, environ);
  if (error != 0) {
    fprintf(stderr, "oneshot_timer: %s: %s\n", side->words[0], strerror(error));
    return -1;
  }
  int status;
  if (waitpid(pid, &status, 0) != pid) {
    return -1;
  }
  const double elapsed = now_us() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "oneshot_timer: %s failed (status %d)\n", side->words[0],
            WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return -1;
  }
  return elapsed;
}

static int by_value(const void* a, const void* b) {
  const double x = *(const double*)a;
  const double y = *(const double*)b;
  return (x > y) - (x < y);
}

static double median(double* values, int count) {
  qsort(values, (size_t)count, sizeof(double), by_value);
  return count % 2 == 1 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

int main(int argc, char** argv) {
  int rounds = 100;
  int warm_up = 5;
  struct Side sides[2];
  memset(sides, 0, sizeof sides);
  for (int option; (option = getopt(argc, argv, "+n:w:a:A:b:B:")) != -1;) {
    switch (option) {
      case 'n':
        rounds = atoi(optarg);
        break;
      case 'w':
        warm_up = atoi(optarg);
        break;
      case 'a':
      case 'A':
      case 'b':
      case 'B':
        if (add_restore(&sides[option == 'b' || option == 'B'], optarg,
                        option == 'A' || option == 'B') != 0) {
          return 2;
        }
        break;
      default:
        return usage();
    }
  }
  int vs = optind;
  while (vs < argc && strcmp(argv[vs], "--vs") != 0) {
    ++vs;
  }
  if (rounds < 1 || rounds > 1000000 || warm_up < 0 || optind >= vs || vs + 1 >= argc) {
    return usage();
  }
  argv[vs] = NULL; /* A's words end there; B's end at argv's own end */
  sides[0].words = &argv[optind];
  sides[1].words = &argv[vs + 1];
  double* ratios = malloc(sizeof(double) * (size_t)rounds);
  for (int s = 0; s < 2; ++s) {
    sides[s].samples = malloc(sizeof(double) * (size_t)rounds);
    if (sides[s].samples == NULL || ratios == NULL) {
      fputs("oneshot_timer: out of memory\n", stderr);
      return 1;
    }
  }
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) {
    posix_spawn_file_actions_adddup2(&actions, null_fd, fd);
  }

  for (int round = -warm_up; round < rounds; ++round) {
    for (int i = 0; i < 2; ++i) {
      const int s = (round + warm_up + i) % 2;
      const double elapsed = run_once(&sides[s], &actions);
      if (elapsed < 0) {
        return 1;
      }
      if (round >= 0) {
        sides[s].samples[round] = elapsed;
      }
    }
    if (round >= 0) {
      ratios[round] = sides[0].samples[round] / sides[1].samples[round];
    }
  }

  double low[2];
  double high[2];
  double middle[2];
  for (int s = 0; s < 2; ++s) {
    middle[s] = median(sides[s].samples, rounds);
    low[s] = sides[s].samples[0];
    high[s] = sides[s].samples[rounds - 1];
  }
  printf("%.1f %.1f %.3f %.1f %.1f %.1f %.1f %.3f\n", middle[0], middle[1], middle[0] / middle[1],
         low[0], high[0], low[1], high[1], median(ratios, rounds));
  posix_spawn_file_actions_destroy(&actions);
  close(null_fd);
  free(ratios);
  for (int s = 0; s < 2; ++s) {
    free(sides[s].samples);
    for (int i = 0; i < sides[s].restore_count; ++i) {
      free(sides[s].restores[i].bytes);
    }
  }
  return 0;
}
