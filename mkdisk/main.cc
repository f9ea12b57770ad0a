// mkdisk: makes virtualDisk.dat, the empty disk image, in the working
// directory; with --force it empties an existing one in place. This file
// parses the arguments and makes one call of the library (make_image.h).
#include <getopt.h>

#include <cstdio>

#include "error_line.h"
#include "layout.h"
#include "make_image.h"
#include "program.h"
#include "tool.h"

namespace {

constexpr char kName[] = "mkdisk";
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr char kUsage[] =
    "Usage: mkdisk [-f|--force]\n"
    "Create virtualDisk.dat, an empty disk image of 65536 zero bytes, in the\n"
    "working directory. An existing file is left alone unless -f is given;\n"
    "then it is emptied in place.\n"
    "\n"
    "  -f, --force    replace an existing virtualDisk.dat\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n";

// Says on standard error what the file that -f empties held, before it is
// emptied.
class SayWhatItHeld final : public vdisk::ReplaceNotice {
 public:
  constexpr SayWhatItHeld() = default;
  ~SayWhatItHeld() = default;

  void replacing_image(int files) override {
    std::fprintf(stderr, "%s: replacing %s, which lists %d file%s\n", kName,
                 vdisk::layout::kImageName, files, files == 1 ? "" : "s");
  }
  void replacing_non_image() override {
    std::fprintf(stderr, "%s: replacing %s, which does not read as a disk image\n", kName,
                 vdisk::layout::kImageName);
  }
};

}  // namespace

int main(int argc, char** argv) {
  vdisk_program_start(kName, kExitFailure);
  enum { kVersion = 256 };
  static const option kOptions[] = {
      {"force", no_argument, nullptr, 'f'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kVersion},
      {nullptr, 0, nullptr, 0},
  };
  argv[0] = const_cast<char*>(kName);  // getopt names the program by argv[0]
  bool force = false;
  for (int letter; (letter = getopt_long(argc, argv, "fh", kOptions, nullptr)) != -1;) {
    switch (letter) {
      case 'f':
        force = true;
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        return 0;
      case kVersion:
        vdisk::tool::print_version(kName);
        return 0;
      default:
        return vdisk::tool::usage_error(kName, kExitUsage);  // getopt said what is wrong
    }
  }
  if (optind < argc) {
    return vdisk::tool::usage_error(kName, kExitUsage, "extra operand", argv[optind]);
  }
  SayWhatItHeld say;
  const vdisk::Status made = vdisk::make_empty_image(force, say, vdisk::tool::lock_notice(kName));
  if (!made.is_ok()) {
    vdisk::print_error_line(kName, vdisk::layout::kImageName, made.reason());
    return kExitFailure;
  }
  return 0;
}
