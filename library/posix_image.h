// Disk seam, the image file: the DiskImage of an operation that reaches
// the real file, for the Opening (opening.h) and for the whole-image work
// of diskcheck. The layers above never see it.
#ifndef VDISK_LIBRARY_POSIX_IMAGE_H_
#define VDISK_LIBRARY_POSIX_IMAGE_H_

#include <cstddef>
#include <span>

#include "disk_image.h"
#include "layout.h"
#include "lock.h"
#include "status.h"

namespace vdisk {

// The image file, `virtualDisk.dat` in the working directory or the file
// `path` names (which must outlive the object). It is opened
// at the first transfer, never before, so an operation that refuses its
// arguments never touches the file: opened with O_NONBLOCK (a FIFO of that
// name cannot hang it), never created or truncated, locked with flock
// (shared for kRead, exclusive for kReadWrite) until the destructor closes
// it, and required to be a regular file of at least 65,536 bytes. Bytes
// past 65,536 are never touched. Transfers are positional and retried on
// EINTR and on partial counts.
//
// The descriptor is never 0, 1 or 2: a caller that closed a standard
// stream cannot have its output land in the image. With a `notice`, a lock
// held elsewhere for about a second is told to it; without, the opening
// waits silently.
//
// Over a HeldImageFile (`held`, not null), the image is that file, already
// open: the first transfer takes the lock of `access` on it (and, for
// kReadWrite, checks with one lseek that the file still holds 65,536 bytes,
// so that no write lands in a file that another process cut short), and the
// destructor gives the lock up and leaves the file open; `path` is then
// unused. A read that ends past the end of a file cut short since gives
// Status::short_image(), as any short read does. A kReadWrite image over a
// file held for kRead fails with EBADF.
class HeldImageFile;
class PosixDiskImage final : public DiskImage {
 public:
  explicit PosixDiskImage(Access access, LockWaitNotice* notice = nullptr,
                          const char* path = layout::kImageName, HeldImageFile* held = nullptr)
      : access_(access), notice_(notice), path_(path), held_(held) {}
  ~PosixDiskImage();

  Status read(std::size_t offset, std::span<unsigned char> out) override;
  Status write(std::size_t offset, std::span<const unsigned char> data) override;

  // Opens and checks the image now; later calls return the first result.
  Status open();
  // The last 64 bytes of the file, past the last block, which no operation
  // touches: for a copy of the whole file made under this opening's lock.
  Status read_tail(std::span<unsigned char, layout::kImageSize - layout::kUsedSize> out);

 private:
  Status open_held();

  Access access_;
  LockWaitNotice* notice_;
  const char* path_;
  HeldImageFile* held_;
  int fd_ = -1;
  bool tried_ = false;
  Status open_status_ = Status::ok();
};

// The image file held open across many openings, for a process that makes
// one after another all its life (vdiskmount's daemon, one a request), so
// that each of them skips the open, the check and the close. open() opens
// and checks the file as an opening does (above, without `held`), waits for
// its lock as that does and gives it up again: the file is held without a
// lock. Each opening over it (OpeningOptions::held) takes the lock for its
// own life, so it still sees everything other processes wrote before it.
// The lock belongs to the open file, which the openings share: one opening
// at a time over a held file. The destructor closes the file.
class HeldImageFile {
 public:
  HeldImageFile() = default;
  ~HeldImageFile();
  HeldImageFile(const HeldImageFile&) = delete;
  HeldImageFile& operator=(const HeldImageFile&) = delete;

  // Opens `path` for `access` (read-only for kRead), as PosixDiskImage
  // opens it, and gives its failure the same way: EISDIR, not_regular(),
  // short_image(), or what open, the stat or the lock gave. Called once.
  Status open(const char* path, Access access);

 private:
  friend class PosixDiskImage;
  int fd_ = -1;
  Access access_ = Access::kRead;
  bool locked_ = false;  // an opening holds the lock
};

}  // namespace vdisk

#endif  // VDISK_LIBRARY_POSIX_IMAGE_H_
