// vdiskmount's command: reads the command line, checks the image and
// mounts it with FUSE; vdisk_fs.cc is the file system, main.cc the
// program.
#include "command.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "error_line.h"
#include "posix_image.h"
#include "program.h"
#include "tool.h"
#include "vdisk_fs.h"

namespace {

constexpr char kName[] = "vdiskmount";
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr char kUsage[] =
    "Usage: vdiskmount [-o OPTIONS] [-f] IMAGE MOUNTPOINT\n"
    "Mount the vdisk image IMAGE at MOUNTPOINT: its ten files in one folder,\n"
    "for every program to use. Unmount with fusermount3 -u MOUNTPOINT.\n"
    "\n"
    "  -o ro          mount read-only\n"
    "  -o quiet       accept and ignore every change of mode and owner (chmod,\n"
    "                 chown); without it only those that ask for nothing new do\n"
    "  -o attr_timeout=SECONDS\n"
    "                 how long the kernel may keep a file's attributes (default:\n"
    "                 its shortest, under two ticks of its clock; 0: not at all)\n"
    "  -o OPTIONS     other options of FUSE and of mount, comma-separated\n"
    "  -f             stay in the foreground\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "Options may also follow IMAGE and MOUNTPOINT, as mount.fuse3 passes them.\n"
    "Exit status: 0 when mounted (or, with -f, when unmounted), 1 when the\n"
    "image cannot be used or the mount fails, 2 for a wrong command line.\n";

enum Key { kHelp, kVersion, kReadOnly, kShared, kQuiet };

struct CommandLine {
  const char* image = nullptr;
  const char* mountpoint = nullptr;
  const char* extra = nullptr;
  bool read_only = false;
  bool shared = false;
  bool quiet = false;
  double attr_timeout = vdisk::mount::kTickTimeout;
  bool help = false;
  bool version = false;
};

const fuse_opt kOptions[] = {
    FUSE_OPT_KEY("-h", kHelp),
    FUSE_OPT_KEY("--help", kHelp),
    FUSE_OPT_KEY("-V", kVersion),
    FUSE_OPT_KEY("--version", kVersion),
    FUSE_OPT_KEY("ro", kReadOnly),
    FUSE_OPT_KEY("allow_other", kShared),
    FUSE_OPT_KEY("quiet", kQuiet),
    {"attr_timeout=%lf", offsetof(CommandLine, attr_timeout), 0},
    // What the mount sets itself, as it always did: taken and ignored, so
    // that an older fstab line still mounts.
    FUSE_OPT_KEY("ac_attr_timeout=", FUSE_OPT_KEY_DISCARD),
    FUSE_OPT_KEY("entry_timeout=", FUSE_OPT_KEY_DISCARD),
    FUSE_OPT_KEY("negative_timeout=", FUSE_OPT_KEY_DISCARD),
    FUSE_OPT_KEY("direct_io", FUSE_OPT_KEY_DISCARD),
    FUSE_OPT_KEY("kernel_cache", FUSE_OPT_KEY_DISCARD),
    FUSE_OPT_KEY("auto_cache", FUSE_OPT_KEY_DISCARD),
    FUSE_OPT_KEY("noauto_cache", FUSE_OPT_KEY_DISCARD),
    FUSE_OPT_KEY("hard_remove", FUSE_OPT_KEY_DISCARD),
    FUSE_OPT_KEY("use_ino", FUSE_OPT_KEY_DISCARD),
    FUSE_OPT_KEY("readdir_ino", FUSE_OPT_KEY_DISCARD),
    FUSE_OPT_END,
};

// Takes IMAGE and MOUNTPOINT wherever they stand; every option goes on to
// FUSE (ro also into the mount's own setting).
int take(void* data, const char* argument, int key, fuse_args*) {
  auto& line = *static_cast<CommandLine*>(data);
  switch (key) {
    case FUSE_OPT_KEY_NONOPT:
      if (line.image == nullptr) {
        line.image = argument;
        return 0;  // the image is ours, not FUSE's
      }
      if (line.mountpoint == nullptr) {
        line.mountpoint = argument;
        return 1;
      }
      line.extra = argument;
      return 0;
    case kHelp:
      line.help = true;
      return 0;
    case kVersion:
      line.version = true;
      return 0;
    case kReadOnly:
      line.read_only = true;
      return 1;
    case kShared:
      line.shared = true;
      return 1;
    case kQuiet:
      line.quiet = true;
      return 0;
    default:
      return 1;
  }
}

// Where libfuse runs fusermount3 from first, before it looks in PATH.
constexpr char kFusermount[] = "/usr/bin/fusermount3";

bool runnable(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

// Whether fusermount3, which every mount of ours runs (auto_unmount needs
// it, even for root), is where libfuse looks for it.
bool fusermount_found() {
  if (runnable(kFusermount)) {
    return true;
  }
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "";
  while (!folders.empty()) {
    const std::size_t end = std::min(folders.find(':'), folders.size());
    const std::string folder(folders.substr(0, end));
    if (!folder.empty() && runnable((folder + "/fusermount3").c_str())) {
      return true;
    }
    folders.remove_prefix(std::min(end + 1, folders.size()));
  }
  return false;
}

// Whether `folder` is the root of a mount: its own root, or a folder on
// another device than its parent.
bool is_mount_root(const char* folder, const struct stat& st) {
  struct statx sx {};
  if (statx(AT_FDCWD, folder, 0, STATX_BASIC_STATS, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  struct stat parent {};
  const std::string above = std::string(folder) + "/..";
  return ::stat(above.c_str(), &parent) == 0 &&
         (parent.st_dev != st.st_dev || parent.st_ino == st.st_ino);
}

// Why the mount at `folder` would fail, in the words of the error line, or
// null: a folder that exists and is no mount already, and FUSE there to
// mount it with. A descriptor that mount.fuse3 opened (/dev/fd/N) is
// libfuse's to check.
const char* mount_point_problem(const char* folder) {
  unsigned descriptor;
  char rest;
  if (std::sscanf(folder, "/dev/fd/%u%c", &descriptor, &rest) == 1) {
    return nullptr;
  }
  struct stat st {};
  if (::stat(folder, &st) != 0) {
    return std::strerror(errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::strerror(ENOTDIR);
  }
  if (is_mount_root(folder, st)) {
    return "already a mount point";
  }
  struct stat device {};
  if (::stat("/dev/fuse", &device) != 0 || !S_ISCHR(device.st_mode)) {
    return "cannot mount: no /dev/fuse (FUSE is not available here)";
  }
  if (!fusermount_found()) {
    return "cannot mount: no fusermount3 (Debian: fuse3)";
  }
  return nullptr;
}

}  // namespace

namespace vdisk::mount {

int run_command(int argc, char** argv, void (*finish_read)(std::span<char> bytes, off_t offset)) {
  vdisk_program_start(kName, kExitFailure);
  fuse_args args = FUSE_ARGS_INIT(argc, argv);
  CommandLine line;
  const int parsed = fuse_opt_parse(&args, &line, kOptions, take);
  if (parsed != 0 || line.help || line.version || line.extra != nullptr ||
      line.mountpoint == nullptr) {
    fuse_opt_free_args(&args);  // nothing is mounted: only the answer is left
  }
  if (parsed != 0) {
    return vdisk::tool::usage_error(kName, kExitUsage);
  }
  if (line.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (line.version) {
    vdisk::tool::print_version(kName);
    return 0;
  }
  if (line.extra != nullptr) {
    return vdisk::tool::usage_error(kName, kExitUsage, "extra operand", line.extra);
  }
  if (line.attr_timeout < 0) {
    return vdisk::tool::usage_error(kName, kExitUsage, "negative attr_timeout");
  }
  if (line.mountpoint == nullptr) {
    return vdisk::tool::usage_error(
        kName, kExitUsage,
        line.image == nullptr ? "missing IMAGE and MOUNTPOINT" : "missing MOUNTPOINT");
  }
  // The image before anything is mounted: a regular file of 65,536 bytes
  // or more, named by its absolute path, since the daemon leaves the
  // working directory, and one its user may write unless the mount is
  // read-only: every request would fail on it. The daemon holds it open
  // from here on.
  char* absolute = realpath(line.image, nullptr);
  vdisk::mount::Mount mount;
  mount.image = absolute != nullptr ? absolute : line.image;
  std::free(absolute);
  mount.uid = getuid();
  mount.gid = getgid();
  mount.read_only = line.read_only;
  mount.shared = line.shared;
  mount.quiet = line.quiet;
  mount.attr_timeout = line.attr_timeout;
  mount.finish_read = finish_read;
  vdisk::HeldImageFile file;
  mount.file = &file;
  if (const vdisk::Status status = file.open(
          mount.image.c_str(), mount.read_only ? vdisk::Access::kRead : vdisk::Access::kReadWrite);
      !status.is_ok()) {
    vdisk::print_error_line(kName, line.image, status.reason());
    fuse_opt_free_args(&args);
    return kExitFailure;
  }
  if (const char* problem = mount_point_problem(line.mountpoint); problem != nullptr) {
    vdisk::print_error_line(kName, line.mountpoint, problem);
    fuse_opt_free_args(&args);
    return kExitFailure;
  }
  // A killed daemon leaves no dead mount; the kernel checks the files'
  // modes; the image's name in the mount table.
  const std::string names = "-ofsname=" + mount.image + ",subtype=vdisk";
  for (const char* option : {"-oauto_unmount", "-odefault_permissions", names.c_str()}) {
    fuse_opt_add_arg(&args, option);
  }
  fuse_cmdline_opts options{};
  if (fuse_parse_cmdline(&args, &options) != 0) {
    fuse_opt_free_args(&args);
    return kExitFailure;  // libfuse said why
  }
  int status = kExitFailure;
  fuse_session* session =
      fuse_session_new(&args, &vdisk::mount::operations(), sizeof(fuse_lowlevel_ops), &mount);
  if (session != nullptr) {
    if (fuse_set_signal_handlers(session) == 0) {
      if (fuse_session_mount(session, options.mountpoint) == 0) {
        // The library's lines (the range lines of a create) have no reader
        // here.
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
          std::fflush(stdout);
          dup2(null, STDOUT_FILENO);
          close(null);
        }
        fuse_daemonize(options.foreground);
        // Requests one at a time; a signal ends the mount as an unmount does.
        status = fuse_session_loop(session) >= 0 ? 0 : kExitFailure;
        fuse_session_unmount(session);
      }
      fuse_remove_signal_handlers(session);
    }
    fuse_session_destroy(session);
  }
  std::free(options.mountpoint);
  fuse_opt_free_args(&args);
  return status;
}

}  // namespace vdisk::mount
