// The disk seam: the only way any layer reaches the bytes of the image.
//
// A DiskImage reads and writes byte ranges at absolute offsets. Every
// public operation makes one PosixDiskImage, wraps it in a WriteBack
// (write_back.h), and hands that down to the layers it calls, so that one
// operation opens the image once whatever it does. Tests put
// in-memory and fault-injecting images in its place. The seam's other
// units are the lock (lock.h) and the whole-image files of mkdisk and
// diskcheck (image_files.h).
#ifndef VDISK_LIBRARY_DISK_IMAGE_H_
#define VDISK_LIBRARY_DISK_IMAGE_H_

#include <cstddef>
#include <span>

#include "layout.h"
#include "lock.h"
#include "status.h"

namespace vdisk {

class DiskImage {
 public:
  DiskImage(const DiskImage&) = delete;
  DiskImage& operator=(const DiskImage&) = delete;

  // Fills all of `out` with the bytes at `offset`. Requires the range to
  // lie within bytes 0 .. 65,471. On failure `out` holds no meaning.
  virtual Status read(std::size_t offset, std::span<unsigned char> out) = 0;
  // Stores all of `data` at `offset`. Requires the range to lie within
  // bytes 0 .. 65,471. On failure any prefix of `data` may have landed.
  virtual Status write(std::size_t offset, std::span<const unsigned char> data) = 0;
  // Says that the blocks listed are about to be read, so that an image
  // that keeps a copy may fetch them in one transfer. Others ignore it.
  // A failure is that of the first of those reads, and nothing has been
  // read.
  virtual Status read_ahead(std::span<const int> blocks) {
    (void)blocks;
    return Status::ok();
  }

 protected:
  DiskImage() = default;
  ~DiskImage() = default;
};

enum class Access { kRead, kReadWrite };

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

#endif  // VDISK_LIBRARY_DISK_IMAGE_H_
