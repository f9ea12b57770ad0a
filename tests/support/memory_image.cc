/*
 * Serves transfers from an array in memory, with `in_range` deciding for reads and writes alike
 * whether one may go ahead and remembering any that may not.
 */
#include "memory_image.h"

#include <cstring>

namespace vdisk::testing {

bool MemoryImage::in_range(std::size_t offset, std::size_t size) {
  // Subtracting avoids a sum that could wrap round for a huge size; at offset 65,470 a size of 2
  // still fits and 3 does not.
  const bool inside = offset <= layout::kUsedSize && size <= layout::kUsedSize - offset;
  strayed_ = strayed_ || !inside;
  return inside;
}

Status MemoryImage::read(std::size_t offset, std::span<unsigned char> out) {
  // Counted before the check, so refused transfers count too.
  ++reads_;
  if (!in_range(offset, out.size())) {
    return Status::short_image();
  }
  // An empty span may hold a null pointer, which memcpy must not be given even for size 0.
  if (!out.empty()) {
    std::memcpy(out.data(), bytes_.data() + offset, out.size());
  }
  return Status::ok();
}

Status MemoryImage::write(std::size_t offset, std::span<const unsigned char> data) {
  ++writes_;
  if (!in_range(offset, data.size())) {
    return Status::short_image();
  }
  if (!data.empty()) {
    std::memcpy(bytes_.data() + offset, data.data(), data.size());
  }
  return Status::ok();
}

}  // namespace vdisk::testing
