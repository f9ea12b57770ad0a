// vdisk-conform: checks an implementation of library.h against vdisk's
// own library. main reads the options; the runner, the cases and the
// report do the rest.
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cases.h"
#include "program.h"
#include "runner.h"
#include "suite.h"
#include "tool.h"

namespace {

// Turns the command line into two requests, one for building the implementation and one for
// running the suite, then carries them out in turn. Options are checked as they are read, and the
// defaults for seed and header folder are filled in afterwards. The runner must have its scratch
// folder before it builds, and must have built before it can tell which programs the sources
// supply. A failure on the way ends the program with kUsageStatus; otherwise the suite's result is
// the exit status.
constexpr char kName[] = "vdisk-conform";
constexpr int kUsageStatus = 2;
constexpr int kDefaultSequences = 200;

void print_help() {
  std::printf(
      "Usage: vdisk-conform [OPTION]... SOURCE...\n"
      "Builds an implementation of the library of vdisk/library.h from SOURCE (C or C++\n"
      "files, folders of them, static libraries, objects) with cc and c++, and checks\n"
      "every operation against vdisk's own library, case by case, each in a process\n"
      "of its own; a source with a main named after spacereport or catalog is that\n"
      "program. Prints a line for each group, each failing case with its first\n"
      "difference, and \"N passed, M failed\".\n"
      "\n"
      "  -g, --group=KEY       only the cases of group KEY (again for more): bitmap,\n"
      "                        text, blocks, inodes, table, size, write, read,\n"
      "                        spacereport, catalog, image\n"
      "  -r, --random[=N]      also N random sequences (200), compared after every\n"
      "                        step; the first that differs, shrunk, as a diskshell\n"
      "                        script\n"
      "  -s, --seed=S          the random sequences of seed S (the default: from the\n"
      "                        clock, and printed)\n"
      "      --strict          count an answer of the design that vdisk mends (\"as\n"
      "                        designed, not mended\") as failed\n"
      "  -j, --json            the report as JSON\n"
      "  -I DIR                a folder of the implementation's headers\n"
      "  -D NAME[=VALUE]       a macro for its sources\n"
      "      --include=DIR     the folder that holds vdisk/library.h (the installed one)\n"
      "  -h, --help            this help\n"
      "      --version         the version\n"
      "\n"
      "Exit status: 0 when every case passed, 1 when one failed, 2 for a wrong command\n"
      "line or an implementation that does not build.\n");
}

// The folder of the installed header: beside the program's prefix, or in
// the build tree.
std::string default_include() {
  const std::string own = conform::own_folder();
  // Tried in order, the installed layout before the build tree: a program in /usr/bin looks at
  // /usr/bin/../include first. A folder counts only if the header in it can be read.
  for (const std::string& candidate : {own + "/../include", own + "/../library/include"}) {
    if (access((candidate + "/vdisk/library.h").c_str(), R_OK) == 0) {
      return candidate;
    }
  }
  // Neither folder has the header, so the installed location is returned unverified.
  return own + "/../include";
}

bool group_known(const std::string& key) {
  // The key must match exactly, including case; the table of cases is the single source of valid
  // names.
  return std::ranges::any_of(conform::groups(),
                             [&](const conform::Group& group) { return key == group.key; });
}

}  // namespace

int main(int argc, char** argv) {
  vdisk_program_start(kName, kUsageStatus);
  // Long options without a letter get values from 256 up, beyond any character, so they cannot
  // collide with the short options in the switch.
  enum { kStrict = 256, kInclude, kVersion };
  static const option kOptions[] = {
      {"group", required_argument, nullptr, 'g'},
      {"random", optional_argument, nullptr, 'r'},
      {"seed", required_argument, nullptr, 's'},
      {"strict", no_argument, nullptr, kStrict},
      {"json", no_argument, nullptr, 'j'},
      {"include", required_argument, nullptr, kInclude},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kVersion},
      {nullptr, 0, nullptr, 0},
  };
  conform::Options options;
  conform::BuildRequest build;
  bool seeded = false;
  int c;
  // The two colons after r make its argument optional, and getopt_long then takes it only when
  // attached: -r50 and --random=50 give a count, while "-r 50" leaves 50 to be read as a source.
  while ((c = getopt_long(argc, argv, "g:r::s:jI:D:h", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'g':
        if (!group_known(optarg)) {
          return vdisk::tool::usage_error(kName, kUsageStatus, "no group", optarg);
        }
        options.groups.emplace_back(optarg);
        break;
      case 'r': {
        options.random = kDefaultSequences;
        if (optarg != nullptr) {
          char* end = nullptr;
          // strtol sets errno on overflow but does not clear it on success, so it is reset before
          // the call.
          errno = 0;
          const long count = std::strtol(optarg, &end, 10);
          // The empty string needs its own test, because there strtol stops at the terminating NUL
          // and *end looks like a complete number. The upper bound also keeps the cast to int
          // exact.
          if (*optarg == '\0' || *end != '\0' || errno != 0 || count < 1 || count > 1000000) {
            return vdisk::tool::usage_error(kName, kUsageStatus, "not a number of sequences",
                                            optarg);
          }
          options.random = static_cast<int>(count);
        }
        break;
      }
      case 's': {
        char* end = nullptr;
        errno = 0;
        const unsigned long seed = std::strtoul(optarg, &end, 10);
        // The bound keeps the seed within 32 bits, so the cast changes nothing and the number
        // given is the one used.
        if (*optarg == '\0' || *end != '\0' || errno != 0 || seed > 0xffffffffUL) {
          return vdisk::tool::usage_error(kName, kUsageStatus, "not a seed", optarg);
        }
        options.seed = static_cast<unsigned>(seed);
        seeded = true;
        break;
      }
      case kStrict:
        options.strict = true;
        break;
      case 'j':
        options.json = true;
        break;
      case 'I':
        build.includes.emplace_back(optarg);
        break;
      case 'D':
        build.defines.emplace_back(optarg);
        break;
      case kInclude:
        build.include_dir = optarg;
        break;
      case 'h':
        // Options act in the order given: a bad one before --help ends the program first, and one
        // after it is not looked at.
        print_help();
        return 0;
      case kVersion:
        vdisk::tool::print_version(kName);
        return 0;
      default:
        return vdisk::tool::usage_error(kName, kUsageStatus);
    }
  }
  // After the loop, optind is the index of the first argument that is not an option; those from
  // there on are the sources.
  if (optind == argc) {
    return vdisk::tool::usage_error(kName, kUsageStatus, "no implementation given");
  }
  for (int i = optind; i < argc; ++i) {
    build.inputs.emplace_back(argv[i]);
    options.inputs.emplace_back(argv[i]);
  }
  // A separate flag records that a seed was given, so that an explicit seed of 0 is kept and not
  // replaced by the clock.
  if (!seeded) {
    options.seed = static_cast<unsigned>(std::time(nullptr));
  }
  if (build.include_dir.empty()) {
    build.include_dir = default_include();
  }

  conform::Runner runner;
  // The message reads errno, so no call that may change it belongs between making the runner and
  // this report.
  if (!runner.ready()) {
    std::fprintf(stderr, "%s: cannot make a scratch folder: %s\n", kName, std::strerror(errno));
    return kUsageStatus;
  }
  std::string error;
  std::vector<std::string> notes;
  if (!runner.build(build, error, notes)) {
    std::fprintf(stderr, "%s: %s\n", kName, error.c_str());
    return kUsageStatus;
  }
  // The reference programs are needed only when the implementation brings a spacereport or a
  // catalog of its own; a library alone is checked without them.
  if ((runner.has_spacereport() || runner.has_catalog()) &&
      !runner.find_our_programs(conform::own_folder())) {
    std::fprintf(stderr, "%s: vdisk's own spacereport and catalog are not beside %s\n", kName,
                 kName);
    return kUsageStatus;
  }
  return conform::run_suite(runner, options, notes);
}
