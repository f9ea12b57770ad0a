/* Times whole runs of programs side by side: round after round, each
 * command once (from a different first command each round, so none always
 * runs just after another), from posix_spawn to the end of waitpid, with
 * standard input, output and error on /dev/null (mkdisk -f's notice would
 * otherwise fill the screen). Prints each command's mean and
 * median time and their ratios to the first command's.
 *
 *   startup_timer RUNS 'PROGRAM [ARG]...' 'PROGRAM [ARG]...' ...
 *
 * Each command is split at spaces. Every run must exit with status 0. */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { kMaxCommands = 16, kMaxWords = 16, kWarmUpRounds = 20 };

struct Command {
  const char* text;
  char* words[kMaxWords + 1];
  double* samples; /* microseconds, one a counted round */
};

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

/* `text` without the folders of its program: "catalog x" for "/b/catalog x". */
static const char* shown(const char* text) {
  const char* end = strchr(text, ' ');
  const char* name = text;
  for (const char* p = text; *p != '\0' && (end == NULL || p < end); ++p) {
    if (*p == '/') {
      name = p + 1;
    }
  }
  return name;
}

static int split(struct Command* command, char* text) {
  int n = 0;
  for (char* word = strtok(text, " "); word != NULL; word = strtok(NULL, " ")) {
    if (n == kMaxWords) {
      return -1;
    }
    command->words[n++] = word;
  }
  command->words[n] = NULL;
  return n > 0 ? 0 : -1;
}

/* One run of `command`: its time in microseconds, or -1 when it failed. */
static double run_once(const struct Command* command, const posix_spawn_file_actions_t* actions) {
  const double start = now_us();
  pid_t pid;
  if (posix_spawn(&pid, command->words[0], actions, NULL, command->words, environ) != 0) {
    return -1;
  }
  int status;
  if (waitpid(pid, &status, 0) != pid) {
    return -1;
  }
  const double elapsed = now_us() - start;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

static int by_value(const void* a, const void* b) {
  const double x = *(const double*)a;
  const double y = *(const double*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  const int runs = argc > 1 ? atoi(argv[1]) : 0;
  const int count = argc - 2;
  if (runs <= 0 || count < 1 || count > kMaxCommands) {
    fprintf(stderr, "usage: startup_timer RUNS 'PROGRAM [ARG]...' ... (at most %d commands)\n",
            kMaxCommands);
    return 2;
  }
  struct Command commands[kMaxCommands];
  for (int c = 0; c < count; ++c) {
    commands[c].text = strdup(argv[c + 2]);
    commands[c].samples = malloc(sizeof(double) * (size_t)runs);
    if (commands[c].samples == NULL || split(&commands[c], argv[c + 2]) != 0) {
      fprintf(stderr, "startup_timer: bad command '%s'\n", argv[c + 2]);
      return 2;
    }
  }
  const int null_fd = open("/dev/null", O_RDWR);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, null_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, null_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, null_fd, 2);

  for (int round = -kWarmUpRounds; round < runs; ++round) {
    for (int i = 0; i < count; ++i) {
      const int c = (round + kWarmUpRounds + i) % count;
      const double elapsed = run_once(&commands[c], &actions);
      if (elapsed < 0) {
        fprintf(stderr, "startup_timer: '%s' failed\n", shown(commands[c].text));
        return 1;
      }
      if (round >= 0) {
        commands[c].samples[round] = elapsed;
      }
    }
  }

  double reference_mean = 0;
  double reference_median = 0;
  printf("%-28s %10s %10s %9s %9s\n", "command", "mean us", "median us", "mean x", "median x");
  for (int c = 0; c < count; ++c) {
    double sum = 0;
    for (int r = 0; r < runs; ++r) {
      sum += commands[c].samples[r];
    }
    qsort(commands[c].samples, (size_t)runs, sizeof(double), by_value);
    const double mean = sum / runs;
    const double median = commands[c].samples[runs / 2];
    if (c == 0) {
      reference_mean = mean;
      reference_median = median;
    }
    printf("%-28s %10.1f %10.1f %9.2f %9.2f\n", shown(commands[c].text), mean, median,
           mean / reference_mean, median / reference_median);
  }
  return 0;
}
