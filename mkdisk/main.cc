// mkdisk: makes virtualDisk.dat, the empty disk image, in the working
// directory, or the image a path names (-i), or one that holds the files
// of a folder (-d, from_folder.h); with --force it replaces an existing
// one in place. This file parses the arguments and makes one call of the
// library (make_image.h).
#include <getopt.h>

#include <cstdio>

#include "error_line.h"
#include "from_folder.h"
#include "layout.h"
#include "make_image.h"
#include "program.h"
#include "tool.h"

namespace {

constexpr char kName[] = "mkdisk";
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr char kUsage[] =
    "Usage: mkdisk [-f|--force] [-i PATH] [-d DIR]\n"
    "Create virtualDisk.dat, an empty disk image of 65536 zero bytes, in the\n"
    "working directory, or with -d one that holds the files of DIR. An existing\n"
    "file is left alone unless -f is given; then it is replaced in place.\n"
    "\n"
    "  -d, --from=DIR      put every regular file of DIR on the image, in the\n"
    "                      byte order of their names, each as put writes it;\n"
    "                      all are checked first, and nothing is made when one\n"
    "                      does not fit\n"
    "  -f, --force         replace an existing image\n"
    "  -i, --image=PATH    make the image PATH instead of virtualDisk.dat\n"
    "  -h, --help          show this help and exit\n"
    "      --version       show the version and exit\n";

// Says on standard error what the file that -f empties held, before it is
// emptied.
class SayWhatItHeld final : public vdisk::ReplaceNotice {
 public:
  explicit constexpr SayWhatItHeld(const char* image) : image_(image) {}
  ~SayWhatItHeld() = default;

  void replacing_image(int files) override {
    std::fprintf(stderr, "%s: replacing %s, which lists %d file%s\n", kName, image_, files,
                 files == 1 ? "" : "s");
  }
  void replacing_non_image() override {
    std::fprintf(stderr, "%s: replacing %s, which does not read as a disk image\n", kName, image_);
  }

 private:
  const char* image_;
};

// The files of -d's folder, 40 KiB: static rather than on the stack.
mkdisk::Folder folder;

}  // namespace

int main(int argc, char** argv) {
  vdisk_program_start(kName, kExitFailure);
  enum { kVersion = 256 };
  static const option kOptions[] = {
      {"from", required_argument, nullptr, 'd'},   {"force", no_argument, nullptr, 'f'},
      {"image", required_argument, nullptr, 'i'},  {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kVersion}, {nullptr, 0, nullptr, 0},
  };
  argv[0] = const_cast<char*>(kName);  // getopt names the program by argv[0]
  bool force = false;
  const char* image = vdisk::layout::kImageName;
  const char* from = nullptr;
  for (int letter; (letter = getopt_long(argc, argv, "d:fi:h", kOptions, nullptr)) != -1;) {
    switch (letter) {
      case 'd':
        from = optarg;
        break;
      case 'f':
        force = true;
        break;
      case 'i':
        image = optarg;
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
  if (image[0] == '\0') {
    return vdisk::tool::usage_error(kName, kExitUsage, "-i needs a path");
  }
  SayWhatItHeld say(image);
  vdisk::LockWaitNotice* notice = vdisk::tool::lock_notice(kName, nullptr, image);
  vdisk::Status made = vdisk::Status::ok();
  if (from != nullptr) {
    if (!mkdisk::read_folder(kName, from, folder)) {
      return kExitFailure;
    }
    made =
        vdisk::make_image_of(std::span(folder.files).first(static_cast<std::size_t>(folder.count)),
                             force, say, notice, image);
  } else {
    made = vdisk::make_empty_image(force, say, notice, image);
  }
  if (!made.is_ok()) {
    vdisk::print_error_line(kName, image, made.reason());
    return kExitFailure;
  }
  return 0;
}
