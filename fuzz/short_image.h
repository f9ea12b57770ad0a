// An image in memory that may end early, for the fuzz targets: a transfer
// that reaches past its length fails as a short image does and changes
// nothing, and a write asked for after a failure is counted, since the
// library must stop at the first failed transfer.
#ifndef VDISK_FUZZ_SHORT_IMAGE_H_
#define VDISK_FUZZ_SHORT_IMAGE_H_

#include <cstddef>
#include <cstring>
#include <span>

#include "disk_image.h"
#include "image_builder.h"

namespace vdisk::fuzzing {

class ShortImage final : public DiskImage {
 public:
  // `length` is at most 65,536; bytes from `length` on cannot be reached.
  ShortImage(testing::Image& bytes, std::size_t length) : bytes_(bytes), length_(length) {}
  ~ShortImage() = default;

  Status read(std::size_t offset, std::span<unsigned char> out) override {
    if (!reachable(offset, out.size())) {
      return Status::short_image();
    }
    std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return Status::ok();
  }

  Status write(std::size_t offset, std::span<const unsigned char> data) override {
    writes_after_failure_ += failed_ ? 1 : 0;
    if (!reachable(offset, data.size())) {
      return Status::short_image();
    }
    std::memcpy(bytes_.data() + offset, data.data(), data.size());
    return Status::ok();
  }

  bool failed() const { return failed_; }
  int writes_after_failure() const { return writes_after_failure_; }

 private:
  bool reachable(std::size_t offset, std::size_t size) {
    const bool inside = offset <= length_ && size <= length_ - offset;
    failed_ = failed_ || !inside;
    return inside;
  }

  testing::Image& bytes_;
  std::size_t length_;
  bool failed_ = false;
  int writes_after_failure_ = 0;
};

}  // namespace vdisk::fuzzing

#endif  // VDISK_FUZZ_SHORT_IMAGE_H_
