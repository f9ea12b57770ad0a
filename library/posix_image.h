// Disk seam, the image file: the DiskImage of an operation that reaches
// the real file, for the Opening (opening.h) and for the whole-image work
// of diskcheck. The layers above never see it.
#ifndef VDISK_LIBRARY_POSIX_IMAGE_H_
#define VDISK_LIBRARY_POSIX_IMAGE_H_

#include <cstddef>
#include <span>

#include "disk_image.h"
#include "layout.h"
#include "lock.h"
#include "status.h"

namespace vdisk {

// The image file, `virtualDisk.dat` in the working directory or the file
// `path` names (which must outlive the object). It is opened
// at the first transfer, never before, so an operation that refuses its
// arguments never touches the file: opened with O_NONBLOCK (a FIFO of that
// name cannot hang it), never created or truncated, locked with flock
// (shared for kRead, exclusive for kReadWrite) until the destructor closes
// it, and required to be a regular file of at least 65,536 bytes. Bytes
// past 65,536 are never touched. Transfers are positional and retried on
// EINTR and on partial counts.
//
// The descriptor is never 0, 1 or 2: a caller that closed a standard
// stream cannot have its output land in the image. With a `notice`, a lock
// held elsewhere for about a second is told to it; without, the opening
// waits silently.
class PosixDiskImage final : public DiskImage {
 public:
  explicit PosixDiskImage(Access access, LockWaitNotice* notice = nullptr,
                          const char* path = layout::kImageName)
      : access_(access), notice_(notice), path_(path) {}
  ~PosixDiskImage();

  Status read(std::size_t offset, std::span<unsigned char> out) override;
  Status write(std::size_t offset, std::span<const unsigned char> data) override;

  // Opens and checks the image now; later calls return the first result.
  Status open();
  // The last 64 bytes of the file, past the last block, which no operation
  // touches: for a copy of the whole file made under this opening's lock.
  Status read_tail(std::span<unsigned char, layout::kImageSize - layout::kUsedSize> out);

 private:
  Access access_;
  LockWaitNotice* notice_;
  const char* path_;
  int fd_ = -1;
  bool tried_ = false;
  Status open_status_ = Status::ok();
};

}  // namespace vdisk

#endif  // VDISK_LIBRARY_POSIX_IMAGE_H_
