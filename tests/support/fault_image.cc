#include "fault_image.h"

namespace vdisk::testing {

FaultImage::Fate FaultImage::fate_of_write() const {
  if (cut_after_ != kNever && writes_ > cut_after_) {
    return Fate::kLose;
  }
  return Fate::kLand;
}

Status FaultImage::read(std::size_t offset, std::span<unsigned char> out) {
  ++reads_;
  return below_.read(offset, out);
}

Status FaultImage::write(std::size_t offset, std::span<const unsigned char> data) {
  ++writes_;
  switch (fate_of_write()) {
    case Fate::kLose:
      ++lost_writes_;
      return Status::ok();
    case Fate::kLand:
      break;
  }
  return below_.write(offset, data);
}

}  // namespace vdisk::testing
