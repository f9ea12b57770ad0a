// Disk seam, an image in memory: the DiskImage of bytes that no file holds
// yet, such as an image mkdisk puts files on before it writes the file.
#ifndef VDISK_LIBRARY_BYTES_IMAGE_H_
#define VDISK_LIBRARY_BYTES_IMAGE_H_

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <span>

#include "disk_image.h"
#include "layout.h"
#include "status.h"

namespace vdisk {

// Reads and writes the bytes of `bytes`, which must outlive it. Its
// transfers never fail.
class BytesImage final : public DiskImage {
 public:
  explicit BytesImage(std::span<unsigned char, layout::kImageSize> bytes) : bytes_(bytes) {}
  ~BytesImage() = default;

  Status read(std::size_t offset, std::span<unsigned char> out) override {
    assert(layout::in_used_range(offset, out.size()));
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return Status::ok();
  }
  Status write(std::size_t offset, std::span<const unsigned char> data) override {
    assert(layout::in_used_range(offset, data.size()));
    std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
    return Status::ok();
  }

 private:
  std::span<unsigned char, layout::kImageSize> bytes_;
};

}  // namespace vdisk

#endif  // VDISK_LIBRARY_BYTES_IMAGE_H_
