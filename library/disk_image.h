// The disk seam: the only way any layer reaches the bytes of the image.
//
// A DiskImage reads and writes byte ranges at absolute offsets. This
// header declares only that abstract seam, which is all the layers see.
// Every public operation makes one Opening (opening.h): the image file
// (posix_image.h) under a WriteBack (write_back.h), handed down to the
// layers it calls, so that one operation opens the image once whatever it
// does. Tests put in-memory and fault-injecting images in its place. The
// seam's other units are the lock (lock.h), the POSIX steps
// (posix_file.h) and the whole-image files of mkdisk and diskcheck
// (image_files.h).
#ifndef VDISK_LIBRARY_DISK_IMAGE_H_
#define VDISK_LIBRARY_DISK_IMAGE_H_

#include <cstddef>
#include <span>

#include "layout.h"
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

}  // namespace vdisk

#endif  // VDISK_LIBRARY_DISK_IMAGE_H_
