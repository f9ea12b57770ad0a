// The file system that vdiskmount shows: one root folder holding the
// files of the table, in entry order, each request on the image one
// library operation under its lock, over the image file that the daemon
// holds open. The daemon's own are the files' numbers and times, the
// handles of the open files, and the bytes of a file removed while open.
#ifndef VDISK_MOUNT_VDISK_FS_H_
#define VDISK_MOUNT_VDISK_FS_H_

#define FUSE_USE_VERSION 31
#include <fuse3/fuse_lowlevel.h>

#include <span>
#include <string>

#include "posix_image.h"

namespace vdisk::mount {

// The shortest time the kernel keeps anything, in seconds: it rounds any
// time up to one tick of its clock (and keeps it for the rest of that
// tick and the next), so that a file's attributes serve the system call
// whose lookup fetched them and hardly longer (vdisk_fs.cc says why).
constexpr double kTickTimeout = 1e-6;

// What every request needs: the image file, held open for the daemon's
// life, and its absolute path (the daemon leaves the working directory);
// the mounting user; whether the mount is read-only, whether other users
// may reach it (allow_other), whether changes of mode and owner are
// accepted and ignored (-o quiet) rather than refused; and how long the
// kernel may keep a file's attributes (-o attr_timeout).
struct Mount {
  HeldImageFile* file = nullptr;
  std::string image;
  uid_t uid = 0;
  gid_t gid = 0;
  bool read_only = false;
  bool shared = false;
  bool quiet = false;
  double attr_timeout = kTickTimeout;
  // Sees each read's bytes, in place, before they go to the kernel, or
  // null: the mount delivers the bytes as they are.
  void (*finish_read)(std::span<char> bytes, off_t offset) = nullptr;
};

// The operations, for fuse_session_new; the session's user data is the
// Mount, which must outlive the session. The daemon runs them one at a
// time (fuse_session_loop).
const fuse_lowlevel_ops& operations();

// A file's name as the root lists it: its host name (vdisk::host_name, of
// its bytes up to the first NUL), as diskshell's unpack writes it too; and
// the bytes such a name stands for (a name that is no escape of any bytes
// stands for itself).
std::string shown_name(std::span<const unsigned char> raw);
std::string raw_name(const std::string& shown);

}  // namespace vdisk::mount

#endif  // VDISK_MOUNT_VDISK_FS_H_
