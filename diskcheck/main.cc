// diskcheck: checks virtualDisk.dat, the disk image in the working
// directory, for every inconsistency and repairs it as fsck does. This
// file parses the arguments; diskcheck.cc does the work.
#include <cstdio>
#include <cstring>

#include "diskcheck.h"

namespace {

constexpr char kUsage[] =
    "Usage: diskcheck [-n|-p|-y] [-q] [-C DIR] [--backup FILE]\n"
    "Check virtualDisk.dat, the disk image in the working directory, report each\n"
    "problem as a line with its code, and repair what the mode allows.\n"
    "\n"
    "  -n             check only and change nothing (the default)\n"
    "  -p             repair only what is safe without a person: blocks marked\n"
    "                 allocated that no file lists, further inodes that hold data\n"
    "                 but belong to no chain, open flags that are neither 0 nor 1\n"
    "  -y             repair every problem\n"
    "  -q             print only the summary line\n"
    "  -C DIR         work on the image in DIR\n"
    "  --backup FILE  with -p or -y: before changing the image, save all of it to\n"
    "                 FILE, which must not exist\n"
    "  --help         show this help and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "Exit status: 0 no problem, 1 problems found and all repaired, 4 problems\n"
    "left, 8 the image could not be read or written, 16 usage error.\n";

int usage_error(const char* what, const char* argument) {
  if (argument != nullptr) {
    std::fprintf(stderr, "diskcheck: %s '%s'\n", what, argument);
  } else {
    std::fprintf(stderr, "diskcheck: %s\n", what);
  }
  std::fputs("Try 'diskcheck --help' for more information.\n", stderr);
  return diskcheck::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  using diskcheck::Mode;
  diskcheck::Options options;
  bool mode_given = false;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (std::strcmp(argument, "--help") == 0) {
      std::fputs(kUsage, stdout);
      return diskcheck::kExitClean;
    }
    if (std::strcmp(argument, "--version") == 0) {
      std::printf("diskcheck (vdisk) %s\n", VDISK_VERSION);
      return diskcheck::kExitClean;
    }
    if (std::strcmp(argument, "--backup") == 0) {
      if (i + 1 == argc) {
        return usage_error("--backup needs a file name", nullptr);
      }
      options.backup = argv[++i];
      continue;
    }
    if (std::strncmp(argument, "--backup=", 9) == 0) {
      options.backup = argument + 9;
      continue;
    }
    if (argument[0] != '-' || argument[1] == '\0' || argument[1] == '-') {
      return usage_error(argument[0] == '-' ? "unknown option" : "unexpected argument", argument);
    }
    // A cluster of one-letter options, as in -yq; -C takes the rest of the
    // word or the next word.
    for (const char* letter = argument + 1; *letter != '\0'; ++letter) {
      Mode mode;
      switch (*letter) {
        case 'n':
          mode = Mode::kCheck;
          break;
        case 'p':
          mode = Mode::kPreen;
          break;
        case 'y':
          mode = Mode::kRepairAll;
          break;
        case 'q':
          options.quiet = true;
          continue;
        case 'C':
          if (letter[1] != '\0') {
            options.directory = letter + 1;
          } else if (i + 1 < argc) {
            options.directory = argv[++i];
          } else {
            return usage_error("-C needs a directory", nullptr);
          }
          letter += std::strlen(letter) - 1;  // the rest of the word was the directory
          continue;
        default: {
          const char option[] = {'-', *letter, '\0'};
          return usage_error("unknown option", option);
        }
      }
      if (mode_given && mode != options.mode) {
        return usage_error("-n, -p and -y exclude one another", nullptr);
      }
      options.mode = mode;
      mode_given = true;
    }
  }
  if (options.backup != nullptr && options.mode == Mode::kCheck) {
    return usage_error("--backup goes only with -p or -y", nullptr);
  }
  if (options.backup != nullptr && options.backup[0] == '\0') {
    return usage_error("--backup needs a file name", nullptr);
  }
  return diskcheck::run(options);
}
