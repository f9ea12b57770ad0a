// The disk seam: the only way any layer reaches the bytes of the image.
//
// A DiskImage reads and writes byte ranges at absolute offsets. Every
// public operation makes one PosixDiskImage, wraps it in a MetadataCache,
// and hands the cache down to the layers it calls, so that one operation
// opens the image once whatever it does. Tests put in-memory and
// fault-injecting images in its place. The lock is a unit of its own
// (lock.h).
#ifndef VDISK_LIBRARY_DISK_IMAGE_H_
#define VDISK_LIBRARY_DISK_IMAGE_H_

#include <array>
#include <cstddef>
#include <span>

#include "layout.h"
#include "lock.h"
#include "status.h"

namespace vdisk {

class DiskImage {
 public:
  DiskImage(const DiskImage&) = delete;
  DiskImage& operator=(const DiskImage&) = delete;

  // Fills all of `out` with the bytes at `offset`. Requires the range to
  // lie within bytes 0 .. 65,471. On failure `out` holds no meaning.
  virtual Status read(std::size_t offset, std::span<unsigned char> out) = 0;
  // Stores all of `data` at `offset`. Requires the range to lie within
  // bytes 0 .. 65,471. On failure any prefix of `data` may have landed.
  virtual Status write(std::size_t offset, std::span<const unsigned char> data) = 0;

 protected:
  DiskImage() = default;
  ~DiskImage() = default;
};

enum class Access { kRead, kReadWrite };

// The image file `virtualDisk.dat` in the working directory. It is opened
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
class PosixDiskImage final : public DiskImage {
 public:
  explicit PosixDiskImage(Access access, LockWaitNotice* notice = nullptr)
      : access_(access), notice_(notice) {}
  ~PosixDiskImage();

  Status read(std::size_t offset, std::span<unsigned char> out) override;
  Status write(std::size_t offset, std::span<const unsigned char> data) override;

  // Opens and checks the image now; later calls return the first result.
  Status open();
  // The last 64 bytes of the file, past the last block, which no operation
  // touches: for a copy of the whole file made under this opening's lock.
  Status read_tail(std::span<unsigned char, layout::kImageSize - layout::kUsedSize> out);

 private:
  Access access_;
  LockWaitNotice* notice_;
  int fd_ = -1;
  bool tried_ = false;
  Status open_status_ = Status::ok();
};

// Keeps bytes 0 .. 2,303 (bitmap, file table, inodes) of the image below it
// for the length of one operation, read in one transfer at the first use.
// Writes go through to the image below at once and update the copy, so the
// order of writes on the disk is exactly the order of calls. Block contents
// pass straight through.
class MetadataCache final : public DiskImage {
 public:
  explicit MetadataCache(DiskImage& below) : below_(below) {}
  ~MetadataCache() = default;

  Status read(std::size_t offset, std::span<unsigned char> out) override;
  Status write(std::size_t offset, std::span<const unsigned char> data) override;

 private:
  Status load();

  DiskImage& below_;
  bool loaded_ = false;
  std::array<unsigned char, layout::kMetadataSize> bytes_{};
};

// Making the image file, for mkdisk. Both write all 65,536 bytes as zeros.
// Like the image's, none of the descriptors they open is 0, 1 or 2.

// Creates `virtualDisk.dat` as an empty image: written whole to a temporary
// file in the working directory, created with mode 0666 less the umask,
// and then linked into place, so no process ever sees a short image. Fails
// with EEXIST when the name is taken.
Status create_empty_image();

// Saves `bytes` as a new file `path`, created exclusively and flushed to
// stable storage; a file that could not be written whole is removed.
Status save_copy(const char* path, std::span<const unsigned char> bytes);

// Looks at the file that empty_image_in_place is about to empty.
class BeforeEmptying {
 public:
  // Called once, under the exclusive lock and before any byte changes.
  // `old` reads bytes 0 .. 65,471 of the file when it held at least 65,536
  // bytes (its writes fail with EBADF); it is null for a shorter file,
  // which does not read as an image. A failed Status stops the emptying:
  // the file is left as it is, and empty_image_in_place returns it.
  virtual Status look(DiskImage* old) = 0;

 protected:
  ~BeforeEmptying() = default;
};

// Rewrites the existing regular file `virtualDisk.dat` in place as an
// empty image of exactly 65,536 bytes, through one opening under the
// exclusive lock (a long wait for it told to `notice`), after `before` has
// looked at it. Other processes that have the file open see the new
// bytes. Fails as an opening of the image does, but a short file is no
// failure: ENOENT when it is missing, EISDIR for a directory,
// not_regular() for another kind of file, or the reason open, the lock, a
// write, fsync or ftruncate gave. A failure before the first write leaves
// the file unchanged.
Status empty_image_in_place(BeforeEmptying& before, LockWaitNotice* notice);

}  // namespace vdisk

#endif  // VDISK_LIBRARY_DISK_IMAGE_H_
