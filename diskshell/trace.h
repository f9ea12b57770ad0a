// A DiskImage that shows every transfer the layers make, field by field,
// named as the library names the bytes of the image (views.h describe);
// and a watcher of the opening that shows every transfer that reaches the
// image file.
#ifndef VDISK_DISKSHELL_TRACE_H_
#define VDISK_DISKSHELL_TRACE_H_

#include <cstddef>
#include <span>

#include "disk_image.h"
#include "opening.h"

namespace diskshell {

// Told of each transfer as it happens, for a picture of what a command read
// and wrote (the page in the browser highlights the bytes).
class TransferObserver {
 public:
  virtual void transfer(bool write, std::size_t offset, std::size_t size) = 0;

 protected:
  ~TransferObserver() = default;
};

// Passes every transfer of the layers to `below` (the write-back), tells
// `observer` of each one that succeeded (when given) and, while `on`,
// prints one line for it on standard error: read or write, offset,
// length, the name of the field it touches and its bytes ("trace: ...").
// A read-ahead is passed on unshown.
class TracingImage final : public vdisk::DiskImage {
 public:
  TracingImage(vdisk::DiskImage& below, bool on, TransferObserver* observer = nullptr)
      : below_(below), on_(on), observer_(observer) {}
  ~TracingImage() = default;

  vdisk::Status read(std::size_t offset, std::span<unsigned char> out) override;
  vdisk::Status write(std::size_t offset, std::span<const unsigned char> data) override;
  vdisk::Status read_ahead(std::span<const int> blocks) override {
    return below_.read_ahead(blocks);
  }

 private:
  void show(const char* what, std::size_t offset, std::span<const unsigned char> bytes,
            const vdisk::Status& status) const;

  vdisk::DiskImage& below_;
  bool on_;
  TransferObserver* observer_;
};

// What reaches the image file, below the write-back: one line on standard
// error for each transfer ("transfer: ..."), named as whatis names bytes.
class TransferTrace final : public vdisk::TransferWatcher {
 public:
  ~TransferTrace() = default;
  void transferred(bool write, std::size_t offset, std::span<const unsigned char> bytes,
                   const vdisk::Status& status) override;
};

}  // namespace diskshell

#endif  // VDISK_DISKSHELL_TRACE_H_
