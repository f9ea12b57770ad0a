/*
 * Settles each transfer in a fixed order: count it, check its range and the limit, apply an armed
 * failure, then a torn or lost write, and pass what remains to the image below. Counting comes
 * first, so transfers() is the number, from 1, of the current transfer in every later test. A
 * transfer that admit() refuses does not mark the run as failed, so it never starts the
 * after-failure counters.
 */
#include "fault_image.h"

#include <errno.h>

#include <algorithm>

#include "layout.h"

namespace vdisk::testing {

bool FaultImage::admit(std::size_t offset, std::size_t size) {
  // Subtracting an offset already known to be in range keeps a huge size from wrapping offset +
  // size.
  if (offset > layout::kUsedSize || size > layout::kUsedSize - offset) {
    strayed_ = true;
    return false;
  }
  if (limit_ != kNever && transfers() > limit_) {
    exceeded_ = true;
    return false;
  }
  return true;
}

bool FaultImage::failing_now() const {
  if (fail_at_ == kNever) {
    return false;
  }
  return failure_ == Failure::kPersistent ? transfers() >= fail_at_ : transfers() == fail_at_;
}

Status FaultImage::read(std::size_t offset, std::span<unsigned char> out) {
  ++reads_;
  reads_after_failure_ += failed_ ? 1 : 0;
  transfers_after_failure_ += failed_ ? 1 : 0;
  if (!admit(offset, out.size())) {
    return Status::system(EIO);
  }
  if (failing_now()) {
    failed_ = true;
    switch (failure_) {
      case Failure::kShort:
        return Status::short_image();
      case Failure::kNoSpace:
        return Status::system(ENOSPC);
      case Failure::kOnce:
      case Failure::kPersistent:
        return Status::system(EIO);
    }
  }
  return below_.read(offset, out);
}

Status FaultImage::write(std::size_t offset, std::span<const unsigned char> data) {
  ++writes_;
  writes_after_failed_write_ += write_failed_ ? 1 : 0;
  transfers_after_failure_ += failed_ ? 1 : 0;
  if (!admit(offset, data.size())) {
    return Status::system(EIO);
  }
  if (failing_now()) {
    // Must come before failed_ is set: a write that fails after a failed read leaves this false.
    first_failure_a_write_ = first_failure_a_write_ || !failed_;
    failed_ = true;
    write_failed_ = true;
    switch (failure_) {
      case Failure::kShort: {
        const Status half = below_.write(offset, data.first(data.size() / 2));
        return half.is_ok() ? Status::system(EIO) : half;
      }
      case Failure::kNoSpace:
        return Status::system(ENOSPC);
      case Failure::kOnce:
      case Failure::kPersistent:
        return Status::system(EIO);
    }
  }
  // After tear_write(3, 5), write 3 lands at most 5 bytes here and write 4 meets the cut below.
  if (writes_ == torn_write_) {
    ++lost_writes_;
    return below_.write(offset, data.first(std::min(torn_keep_, data.size())));
  }
  if (cut_after_ != kNever && writes_ > cut_after_) {
    ++lost_writes_;
    return Status::ok();
  }
  return below_.write(offset, data);
}

}  // namespace vdisk::testing
