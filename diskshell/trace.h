// A DiskImage that shows every transfer the layers make, field by field,
// named as the library names the bytes of the image (views.h describe);
// and, below the write-back, every transfer that reaches the image.
#ifndef VDISK_DISKSHELL_TRACE_H_
#define VDISK_DISKSHELL_TRACE_H_

#include <cstddef>
#include <span>

#include "disk_image.h"

namespace diskshell {

// Told of each transfer as it happens, for a picture of what a command read
// and wrote (the page in the browser highlights the bytes).
class TransferObserver {
 public:
  virtual void transfer(bool write, std::size_t offset, std::size_t size) = 0;

 protected:
  ~TransferObserver() = default;
};

// What a TracingImage stands for: the layers' reads and writes of fields
// (above the write-back), or the transfers of the image file (below it).
enum class Traced { kFields, kTransfers };

// Passes every transfer to `below`, tells `observer` of each one that
// succeeded (when given) and, while `on`, prints one line for it on
// standard error: read or write, offset, length, the name of what it
// touches and, for a field, its bytes ("trace: ..."; a transfer of the
// image is "transfer: ..."). A read-ahead is passed on unshown.
class TracingImage final : public vdisk::DiskImage {
 public:
  TracingImage(vdisk::DiskImage& below, bool on, TransferObserver* observer = nullptr,
               Traced traced = Traced::kFields)
      : below_(below), on_(on), observer_(observer), traced_(traced) {}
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
  Traced traced_;
};

}  // namespace diskshell

#endif  // VDISK_DISKSHELL_TRACE_H_
