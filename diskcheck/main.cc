// diskcheck: checks virtualDisk.dat, the disk image in the working
// directory, for every inconsistency and repairs it as fsck does. This
// file parses the arguments; diskcheck.cc does the work.
#include <getopt.h>

#include <cstdio>

#include "diskcheck.h"
#include "program.h"
#include "tool.h"

namespace {

using diskcheck::kName;
using diskcheck::Mode;
using diskcheck::Options;

// What the steps before the check return to let main go on; every other
// value is the status to exit with at once.
constexpr int kGoOn = -1;

constexpr char kUsage[] =
    "Usage: diskcheck [-n|-p|-y] [-q] [-C DIR] [-i PATH] [--backup FILE]\n"
    "Check virtualDisk.dat, the disk image in the working directory, report each\n"
    "problem as a line with its code, and repair what the mode allows, printing\n"
    "every repair made.\n"
    "\n"
    "  -n, --check          check only and change nothing (the default)\n"
    "  -p, --preen          repair only what is safe without a person: roll back\n"
    "                       what an interrupted write left (further inodes in no\n"
    "                       chain, blocks marked allocated that nothing lists) and\n"
    "                       mend open flags that are neither 0 nor 1\n"
    "  -y, --yes            repair every problem and keep the data: a block or a\n"
    "                       tail of inodes that two files share is copied for the\n"
    "                       second, and chains that no entry reaches become files\n"
    "                       named found-N\n"
    "  -q, --quiet          print only the summary line\n"
    "  -C, --directory=DIR  work on the image in DIR\n"
    "  -i, --image=PATH     check the image PATH instead of virtualDisk.dat\n"
    "      --backup=FILE    with -p or -y: before changing the image, save all of\n"
    "                       it to FILE, which must not exist\n"
    "  -h, --help           show this help and exit\n"
    "      --version        show the version and exit\n"
    "\n"
    "Exit status: 0 no problem, 1 problems found and all repaired, 4 problems\n"
    "left, 8 the image could not be read or written, 16 usage error.\n";

// The long options; those without a letter have a value above any char.
enum { kBackup = 256, kVersion };
constexpr option kOptions[] = {
    {"check", no_argument, nullptr, 'n'},
    {"preen", no_argument, nullptr, 'p'},
    {"yes", no_argument, nullptr, 'y'},
    {"quiet", no_argument, nullptr, 'q'},
    {"directory", required_argument, nullptr, 'C'},
    {"image", required_argument, nullptr, 'i'},
    {"backup", required_argument, nullptr, kBackup},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

int usage_error(const char* message = nullptr, const char* word = nullptr) {
  return vdisk::tool::usage_error(kName, diskcheck::kExitUsage, message, word);
}

// Takes the mode of -n, -p or -y into `options`. False when another of the
// three came before; the same one twice is no conflict.
bool take_mode(Mode mode, bool& mode_given, Options& options) {
  if (mode_given && mode != options.mode) {
    return false;
  }
  options.mode = mode;
  mode_given = true;
  return true;
}

// Reads the options into `options`, up to the first operand. kGoOn, or the
// status of a run that ends here: --help and --version have printed their
// answer, a wrong option or two modes its usage error.
int read_options(int argc, char** argv, Options& options) {
  bool mode_given = false;
  for (int letter; (letter = getopt_long(argc, argv, "npyqC:i:h", kOptions, nullptr)) != -1;) {
    Mode mode;
    switch (letter) {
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
      case 'i':
        options.image = optarg;
        continue;
      case 'C':
        options.directory = optarg;
        continue;
      case kBackup:
        options.backup = optarg;
        continue;
      case 'h':
        std::fputs(kUsage, stdout);
        return diskcheck::kExitClean;
      case kVersion:
        vdisk::tool::print_version(kName);
        return diskcheck::kExitClean;
      default:
        return usage_error();  // getopt said what is wrong
    }
    if (!take_mode(mode, mode_given, options)) {
      return usage_error("-n, -p and -y exclude one another");
    }
  }
  return kGoOn;
}

// Refuses what the options allow one by one but not together: an operand
// (`first_operand` is the index of the first, argc when there is none),
// and --backup without a repairing mode or without a name. kGoOn or the
// usage status.
int check_combinations(int argc, char** argv, int first_operand, const Options& options) {
  if (first_operand < argc) {
    return usage_error("extra operand", argv[first_operand]);
  }
  if (options.backup != nullptr && options.mode == Mode::kCheck) {
    return usage_error("--backup goes only with -p or -y");
  }
  if (options.image[0] == '\0') {
    return usage_error("-i needs a path");
  }
  if (options.backup != nullptr && options.backup[0] == '\0') {
    return usage_error("--backup needs a file name");
  }
  return kGoOn;
}

}  // namespace

int main(int argc, char** argv) {
  vdisk_program_start(kName, diskcheck::kExitOperational);
  argv[0] = const_cast<char*>(kName);  // getopt names the program by argv[0]
  Options options;
  int status = read_options(argc, argv, options);
  if (status == kGoOn) {
    status = check_combinations(argc, argv, optind, options);
  }
  if (status != kGoOn) {
    return status;
  }
  options.notice = vdisk::tool::lock_notice(kName, nullptr, options.image);
  return diskcheck::run(options);
}
