// The reasons of a Status in words, for the error line. Calls nothing
// else of ours.
#include "status.h"

#include <cstring>

namespace vdisk {

const char* Status::reason() const {
  switch (code_) {
    case Code::kOk:
      return "no error";
    case Code::kSystem:
      return std::strerror(error_);
    case Code::kShortImage:
      return "shorter than 65536 bytes";
    case Code::kNotRegular:
      return "not a regular file";
    case Code::kLockInterrupted:
      return "interrupted while waiting for the image's lock";
  }
  return "unknown error";
}

}  // namespace vdisk
