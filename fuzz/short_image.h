// An image in memory that may end early, for the fuzz targets: a transfer
// that reaches past its length fails as a short image does and changes
// nothing. A read asked for after a failure and a write asked for after a
// failed write are counted: the library stops at the first failure, and
// after a failed read sends only what it had done.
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
    transfers_after_failure_ += failed_ ? 1 : 0;
    if (!reachable(offset, out.size())) {
      return Status::short_image();
    }
    std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return Status::ok();
  }

  Status write(std::size_t offset, std::span<const unsigned char> data) override {
    transfers_after_failure_ += write_failed_ ? 1 : 0;
    if (!reachable(offset, data.size())) {
      write_failed_ = true;
      return Status::short_image();
    }
    std::memcpy(bytes_.data() + offset, data.data(), data.size());
    return Status::ok();
  }

  bool failed() const { return failed_; }
  // Reads after any failure, and writes after a failed write.
  int transfers_after_failure() const { return transfers_after_failure_; }

 private:
  bool reachable(std::size_t offset, std::size_t size) {
    const bool inside = offset <= length_ && size <= length_ - offset;
    failed_ = failed_ || !inside;
    return inside;
  }

  testing::Image& bytes_;
  std::size_t length_;
  bool failed_ = false;
  bool write_failed_ = false;
  int transfers_after_failure_ = 0;
};

}  // namespace vdisk::fuzzing

#endif  // VDISK_FUZZ_SHORT_IMAGE_H_
