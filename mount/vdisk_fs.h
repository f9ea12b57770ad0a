// The file system that vdiskmount shows: one root directory holding the
// files of the table, in entry order, each request on the image one
// library operation under its lock; the handles of the open files are the
// daemon's own, and so are the bytes of a file removed while open.
#ifndef VDISK_MOUNT_VDISK_FS_H_
#define VDISK_MOUNT_VDISK_FS_H_

#define FUSE_USE_VERSION 31
#include <fuse3/fuse.h>

#include <span>
#include <string>

namespace vdisk::mount {

// What every request needs: the image's absolute path (the daemon leaves
// the working directory), and the mounting user and whether the mount is
// read-only.
struct Mount {
  std::string image;
  uid_t uid = 0;
  gid_t gid = 0;
  bool read_only = false;
  // Sees each read's bytes, in place, before they go to the kernel, or
  // null: the mount delivers the bytes as they are.
  void (*finish_read)(std::span<char> bytes, off_t offset) = nullptr;
};

// The operations, for fuse_main; `mount` must outlive the file system, and
// is handed to them as the private data of fuse_main.
const fuse_operations& operations();

// A file's name as the root lists it: its bytes up to the first NUL, with
// '/', '\' and every byte that is not printable ASCII written \xHH, and an
// empty name written \x00; and the bytes such a name stands for (a name
// that is no escape of any bytes stands for itself).
std::string shown_name(std::span<const unsigned char> raw);
std::string raw_name(const std::string& shown);

}  // namespace vdisk::mount

#endif  // VDISK_MOUNT_VDISK_FS_H_
