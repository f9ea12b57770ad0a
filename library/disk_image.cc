// Disk seam, the image: PosixDiskImage, the one descriptor of an operation
// and its positional transfers. It opens the file through the seam's
// shared steps (posix_file.h), which take the lock (lock.h); it calls
// nothing else of ours.
#include "disk_image.h"

#include <errno.h>
#include <unistd.h>

#include <cassert>

#include "posix_file.h"

namespace vdisk {

PosixDiskImage::~PosixDiskImage() {
  if (fd_ >= 0) {
    close(fd_);  // closing also releases the lock
  }
}

Status PosixDiskImage::open() {
  if (!tried_) {
    tried_ = true;
    bool whole = false;
    open_status_ =
        posix::open_image_file(path_, access_, /*require_whole=*/true, notice_, fd_, whole);
  }
  return open_status_;
}

Status PosixDiskImage::read(std::size_t offset, std::span<unsigned char> out) {
  assert(layout::in_used_range(offset, out.size()));
  VDISK_TRY(open());
  return posix::read_fully(fd_, out, offset);
}

Status PosixDiskImage::read_tail(
    std::span<unsigned char, layout::kImageSize - layout::kUsedSize> out) {
  VDISK_TRY(open());
  return posix::read_fully(fd_, out, layout::kUsedSize);
}

Status PosixDiskImage::write(std::size_t offset, std::span<const unsigned char> data) {
  assert(layout::in_used_range(offset, data.size()));
  if (access_ == Access::kRead) {
    return Status::system(EBADF);  // an operation that only reads never writes
  }
  VDISK_TRY(open());
  return posix::write_fully(fd_, data, offset);
}

}  // namespace vdisk
