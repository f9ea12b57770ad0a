// The outcome of a transfer on the disk image, passed up by every layer.
//
// The library has no exceptions: each function that reaches the image
// returns a Status, and its caller checks it before doing anything else.
#ifndef VDISK_LIBRARY_STATUS_H_
#define VDISK_LIBRARY_STATUS_H_

namespace vdisk {

class [[nodiscard]] Status {
 public:
  enum class Code { kOk, kSystem, kShortImage, kNotRegular, kLockInterrupted };

  static Status ok() { return Status(Code::kOk, 0); }
  // A failed system call; `error` is its errno value.
  static Status system(int error) { return Status(Code::kSystem, error); }
  // The image ends before byte 65,536, or a read came back short.
  static Status short_image() { return Status(Code::kShortImage, 0); }
  // The name is taken by something other than a regular file.
  static Status not_regular() { return Status(Code::kNotRegular, 0); }
  // A signal ended the wait for the image's lock, which another process
  // holds (Ctrl-C, say).
  static Status lock_interrupted() { return Status(Code::kLockInterrupted, 0); }

  bool is_ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  int error() const { return error_; }
  // The reason in words, as the error line prints it.
  const char* reason() const;

 private:
  Status(Code code, int error) : code_(code), error_(error) {}

  Code code_;
  int error_;
};

}  // namespace vdisk

// Returns from the enclosing function when `expr` gives a failed Status.
#define VDISK_TRY(expr)                         \
  do {                                          \
    ::vdisk::Status vdisk_try_status_ = (expr); \
    if (!vdisk_try_status_.is_ok()) {           \
      return vdisk_try_status_;                 \
    }                                           \
  } while (false)

#endif  // VDISK_LIBRARY_STATUS_H_
