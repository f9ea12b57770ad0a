// An image in memory for tests of the layers: it counts transfers and
// notes any that strays outside bytes 0 .. 65,471.
#ifndef VDISK_TESTS_SUPPORT_MEMORY_IMAGE_H_
#define VDISK_TESTS_SUPPORT_MEMORY_IMAGE_H_

#include "disk_image.h"
#include "image_builder.h"

namespace vdisk::testing {

class MemoryImage final : public DiskImage {
 public:
  explicit MemoryImage(Image& bytes) : bytes_(bytes) {}
  ~MemoryImage() = default;

  Status read(std::size_t offset, std::span<unsigned char> out) override;
  Status write(std::size_t offset, std::span<const unsigned char> data) override;

  int reads() const { return reads_; }
  int writes() const { return writes_; }
  // True once a transfer reached past byte 65,471.
  bool strayed() const { return strayed_; }

 private:
  bool in_range(std::size_t offset, std::size_t size);

  Image& bytes_;
  int reads_ = 0;
  int writes_ = 0;
  bool strayed_ = false;
};

}  // namespace vdisk::testing

#endif  // VDISK_TESTS_SUPPORT_MEMORY_IMAGE_H_
