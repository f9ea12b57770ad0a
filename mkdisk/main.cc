// mkdisk: makes virtualDisk.dat, the empty disk image, in the working
// directory; with --force it empties an existing one in place.
#include <errno.h>

#include <cstdio>
#include <cstring>

#include "disk_image.h"
#include "file_table.h"
#include "layout.h"

namespace {

constexpr char kUsage[] =
    "Usage: mkdisk [-f|--force]\n"
    "Create virtualDisk.dat, an empty disk image of 65536 zero bytes, in the\n"
    "working directory. An existing file is left alone unless -f is given;\n"
    "then it is emptied in place.\n"
    "\n"
    "  -f, --force   replace an existing virtualDisk.dat\n"
    "      --help    show this help and exit\n"
    "      --version show the version and exit\n";

int fail(const vdisk::Status& status) {
  std::fprintf(stderr, "mkdisk: %s: %s\n", vdisk::layout::kImageName, status.reason());
  return 1;
}

// Empties the existing image in place after saying what it held, through
// one opening when the file reads as an image.
int replace() {
  vdisk::PosixDiskImage disk(vdisk::Access::kReadWrite);
  vdisk::MetadataCache image(disk);
  int files = 0;
  if (vdisk::count_files(image, files).is_ok()) {
    std::printf("mkdisk: replacing %s, which lists %d file%s\n", vdisk::layout::kImageName, files,
                files == 1 ? "" : "s");
    const vdisk::Status erased = disk.erase();
    return erased.is_ok() ? 0 : fail(erased);
  }
  std::printf("mkdisk: replacing %s, which does not read as a disk image\n",
              vdisk::layout::kImageName);
  const vdisk::Status erased = vdisk::erase_image();
  return erased.is_ok() ? 0 : fail(erased);
}

}  // namespace

int main(int argc, char** argv) {
  bool force = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-f") == 0 || std::strcmp(argv[i], "--force") == 0) {
      force = true;
    } else if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("mkdisk (vdisk) %s\n", VDISK_VERSION);
      return 0;
    } else {
      std::fprintf(stderr, "mkdisk: unknown argument '%s'\n", argv[i]);
      std::fputs(kUsage, stderr);
      return 2;
    }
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
