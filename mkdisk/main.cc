// mkdisk: makes virtualDisk.dat, the empty disk image, in the working
// directory; with --force it empties an existing one in place.
#include <errno.h>
#include <getopt.h>

#include <cstdio>

#include "disk_image.h"
#include "error_line.h"
#include "file_table.h"
#include "layout.h"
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

int fail(const vdisk::Status& status) {
  vdisk::print_error_line(kName, vdisk::layout::kImageName, status.reason());
  return kExitFailure;
}

// Empties the existing image in place after saying what it held, through
// one opening when the file reads as an image. A file too short to be one
// is emptied all the same; any other failure is only reported.
int replace() {
  vdisk::LockWaitNotice* const notice = vdisk::tool::lock_notice(kName);
  vdisk::PosixDiskImage disk(vdisk::Access::kReadWrite, notice);
  vdisk::MetadataCache image(disk);
  int files = 0;
  const vdisk::Status counted = vdisk::count_files(image, files);
  if (counted.is_ok()) {
    std::fprintf(stderr, "mkdisk: replacing %s, which lists %d file%s\n", vdisk::layout::kImageName,
                 files, files == 1 ? "" : "s");
    const vdisk::Status erased = disk.erase();
    return erased.is_ok() ? 0 : fail(erased);
  }
  if (counted.code() != vdisk::Status::Code::kShortImage) {
    return fail(counted);
  }
  std::fprintf(stderr, "mkdisk: replacing %s, which does not read as a disk image\n",
               vdisk::layout::kImageName);
  const vdisk::Status erased = vdisk::erase_image(notice);
  return erased.is_ok() ? 0 : fail(erased);
}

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
  const vdisk::Status created = vdisk::create_empty_image();
  if (created.is_ok()) {
    return 0;
  }
  if (!force || created.code() != vdisk::Status::Code::kSystem || created.error() != EEXIST) {
    return fail(created);
  }
  return replace();
}
