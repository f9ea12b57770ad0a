/*
 * Answers metadata reads from a copy and sends each write to the image below before the copy takes
 * it in.
 */
#include "write_through.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace vdisk::testing {

Status WriteThrough::load() {
  if (!loaded_) {
    VDISK_TRY(below_.read(0, bytes_));
    // Set only after the read succeeds, so a failed load is tried again at the next use.
    loaded_ = true;
  }
  return Status::ok();
}

Status WriteThrough::read(std::size_t offset, std::span<unsigned char> out) {
  assert(layout::in_used_range(offset, out.size()));
  std::size_t done = 0;
  if (offset < layout::kMetadataSize) {
    VDISK_TRY(load());
    // A read may cross the boundary: 10 bytes at offset 2,300 take 4 from the copy and 6 from
    // below, at 2,304.
    done = std::min(out.size(), layout::kMetadataSize - offset);
    std::memcpy(out.data(), bytes_.data() + offset, done);
  }
  if (done < out.size()) {
    VDISK_TRY(below_.read(offset + done, out.subspan(done)));
  }
  return Status::ok();
}

Status WriteThrough::write(std::size_t offset, std::span<const unsigned char> data) {
  assert(layout::in_used_range(offset, data.size()));
  VDISK_TRY(below_.write(offset, data));
  // Before the first load there is no copy to update; the load will fetch these bytes from below.
  if (loaded_ && offset < layout::kMetadataSize) {
    const std::size_t n = std::min(data.size(), layout::kMetadataSize - offset);
    std::memcpy(bytes_.data() + offset, data.data(), n);
  }
  return Status::ok();
}

}  // namespace vdisk::testing
