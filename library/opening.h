// Disk seam, the opening: one operation's life on the image. The image
// file (posix_image.h), opened at the first transfer under the lock its
// access needs (or, when the caller holds it open, locked then); above it the write-back
// (write_back.h), which is what the layers get; and at the end one flush, which sends the changes
// in the write-back's crash order. Every caller that works on an image makes one: the C interface,
// diskshell's commands and its undo and redo, diskcheck's repairs, the mount's requests, mkdisk's
// look at an old image and the page. None of them writes the image another way.
#ifndef VDISK_LIBRARY_OPENING_H_
#define VDISK_LIBRARY_OPENING_H_

#include <cstddef>
#include <span>

#include "disk_image.h"
#include "layout.h"
#include "lock.h"
#include "posix_image.h"
#include "status.h"
#include "write_back.h"

namespace vdisk {

// Told of each transfer that reaches the image file, when it has ended:
// a read or a write, where, its bytes (a failed read's hold no meaning)
// and how it went.
class TransferWatcher {
 public:
  virtual void transferred(bool write, std::size_t offset, std::span<const unsigned char> bytes,
                           const Status& status) = 0;

 protected:
  ~TransferWatcher() = default;
};

struct OpeningOptions {
  LockWaitNotice* notice = nullptr;       // told of a long wait for the lock, or null
  const char* path = layout::kImageName;  // the image file; must outlive the opening
  TransferWatcher* watcher = nullptr;     // told of each transfer of the file, or null
  // The image file already open, or null: the opening opens `path`.
  HeldImageFile* held = nullptr;
};

class Opening {
 public:
  explicit Opening(Access access, const OpeningOptions& options = {});
  // Sends what is still pending when finish() was not called; the status
  // of that is lost, so a caller that writes calls finish().
  ~Opening() = default;
  Opening(const Opening&) = delete;
  Opening& operator=(const Opening&) = delete;

  // What the layers work on: the write-back over the file.
  DiskImage& image() { return back_; }
  // The image file under the write-back, for a read of the whole image
  // under this opening's lock (undo's check, diskcheck's one read, the last
  // 64 bytes for a backup). It sees nothing the write-back holds unsent,
  // and is never written but through the write-back.
  PosixDiskImage& file() { return file_; }

  // write_runs through the write-back: at finish() the runs go out as any
  // operation's changes do, in the one crash order. For undo's and redo's
  // runs and diskcheck's repairs.
  Status apply(std::span<const ByteRun> runs);

  // Sends the pending changes in the write-back's phases and gives the
  // status of that; after a failure, every later call gives it again.
  Status finish() { return back_.flush(); }

 private:
  // Passes every transfer to the file and tells the watcher of it.
  class Watched final : public DiskImage {
   public:
    Watched(DiskImage& below, TransferWatcher* watcher) : below_(below), watcher_(watcher) {}
    ~Watched() = default;
    Status read(std::size_t offset, std::span<unsigned char> out) override;
    Status write(std::size_t offset, std::span<const unsigned char> data) override;

   private:
    DiskImage& below_;
    TransferWatcher* watcher_;
  };

  PosixDiskImage file_;
  Watched watched_;
  WriteBack back_;
};

// Runs `work` on the image of a new Opening and finishes it: the failure
// of the work, if any, else that of the flush.
template <typename Work>
Status with_opening(Access access, const OpeningOptions& options, Work&& work) {
  Opening opening(access, options);
  const Status done = work(opening.image());
  const Status sent = opening.finish();
  return done.is_ok() ? sent : done;
}

}  // namespace vdisk

#endif  // VDISK_LIBRARY_OPENING_H_
