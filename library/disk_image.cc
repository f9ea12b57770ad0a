// Disk image layer: the descriptor and the positional transfers. With the
// lock (lock.cc) it is the only code of the library that includes POSIX
// headers; of ours it calls only the lock.
#include "disk_image.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>

namespace vdisk {

const char* Status::reason() const {
  switch (code_) {
    case Code::kOk:
      return "no error";
    case Code::kSystem:
      return strerror(error_);
    case Code::kShortImage:
      return "shorter than 65536 bytes";
    case Code::kNotRegular:
      return "not a regular file";
  }
  return "unknown error";
}

namespace {

[[maybe_unused]] bool in_used_range(std::size_t offset, std::size_t size) {
  return offset <= layout::kUsedSize && size <= layout::kUsedSize - offset;
}

// Opens `path` with close-on-exec, retried on EINTR, and moves the
// descriptor above the standard streams: a program that closed one of them
// must never have its output written into a file of ours. -1 with errno on
// failure.
int open_above_standard_streams(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 || fd > STDERR_FILENO) {
    return fd;
  }
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int error = errno;
  close(fd);
  errno = error;
  return moved;
}

// Opens the image file, requires a regular file (of at least 65,536 bytes
// when `require_whole`) and takes the lock of `access`, telling `notice` of
// a long wait. `whole` says whether the file held at least 65,536 bytes.
// `fd` is open only on success.
Status open_image_file(Access access, bool require_whole, LockWaitNotice* notice, int& fd,
                       bool& whole) {
  const int mode = access == Access::kRead ? O_RDONLY : O_RDWR;
  fd = open_above_standard_streams(layout::kImageName, mode | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return Status::system(errno);
  }
  // The kind and size are checked before the lock is waited for: a file
  // that can never be used is refused at once.
  struct stat info;
  Status status = Status::ok();
  if (fstat(fd, &info) != 0) {
    status = Status::system(errno);
  } else if (S_ISDIR(info.st_mode)) {
    status = Status::system(EISDIR);
  } else if (!S_ISREG(info.st_mode)) {
    status = Status::not_regular();
  } else {
    whole = info.st_size >= static_cast<off_t>(layout::kImageSize);
    if (require_whole && !whole) {
      status = Status::short_image();
    } else {
      status =
          take_lock(fd, access == Access::kRead ? LockKind::kShared : LockKind::kExclusive, notice);
    }
  }
  if (!status.is_ok()) {
    close(fd);
    fd = -1;
  }
  return status;
}

}  // namespace

PosixDiskImage::~PosixDiskImage() {
  if (fd_ >= 0) {
    close(fd_);  // closing also releases the lock
  }
}

Status PosixDiskImage::open() {
  if (!tried_) {
    tried_ = true;
    bool whole = false;
    open_status_ = open_image_file(access_, /*require_whole=*/true, notice_, fd_, whole);
  }
  return open_status_;
}

namespace {

// Reads all of `out` at `offset`, retrying interrupted and partial reads.
Status read_fully(int fd, std::span<unsigned char> out, std::size_t offset) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n =
        pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Status::system(errno);
    }
    if (n == 0) {
      return Status::short_image();  // the file was cut short under us
    }
    done += static_cast<std::size_t>(n);
  }
  return Status::ok();
}

// Writes all of `data` at `offset`, retrying interrupted and partial writes.
Status write_fully(int fd, std::span<const unsigned char> data, std::size_t offset) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n =
        pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Status::system(errno);
    }
    if (n == 0) {
      return Status::system(EIO);
    }
    done += static_cast<std::size_t>(n);
  }
  return Status::ok();
}

}  // namespace

Status PosixDiskImage::read(std::size_t offset, std::span<unsigned char> out) {
  assert(in_used_range(offset, out.size()));
  VDISK_TRY(open());
  return read_fully(fd_, out, offset);
}

Status PosixDiskImage::read_tail(
    std::span<unsigned char, layout::kImageSize - layout::kUsedSize> out) {
  VDISK_TRY(open());
  return read_fully(fd_, out, layout::kUsedSize);
}

Status PosixDiskImage::write(std::size_t offset, std::span<const unsigned char> data) {
  assert(in_used_range(offset, data.size()));
  if (access_ == Access::kRead) {
    return Status::system(EBADF);  // an operation that only reads never writes
  }
  VDISK_TRY(open());
  return write_fully(fd_, data, offset);
}

Status MetadataCache::load() {
  if (!loaded_) {
    VDISK_TRY(below_.read(0, bytes_));
    loaded_ = true;
  }
  return Status::ok();
}

Status MetadataCache::read(std::size_t offset, std::span<unsigned char> out) {
  assert(in_used_range(offset, out.size()));
  std::size_t done = 0;
  if (offset < layout::kMetadataSize) {
    VDISK_TRY(load());
    done = std::min(out.size(), layout::kMetadataSize - offset);
    memcpy(out.data(), bytes_.data() + offset, done);
  }
  if (done < out.size()) {
    VDISK_TRY(below_.read(offset + done, out.subspan(done)));
  }
  return Status::ok();
}

Status MetadataCache::write(std::size_t offset, std::span<const unsigned char> data) {
  assert(in_used_range(offset, data.size()));
  VDISK_TRY(below_.write(offset, data));
  if (loaded_ && offset < layout::kMetadataSize) {
    const std::size_t n = std::min(data.size(), layout::kMetadataSize - offset);
    memcpy(bytes_.data() + offset, data.data(), n);
  }
  return Status::ok();
}

}  // namespace vdisk

namespace vdisk {

namespace {

Status write_zeros(int fd) {
  const std::array<unsigned char, layout::kImageSize> zeros{};
  VDISK_TRY(write_fully(fd, zeros, 0));
  return fsync(fd) == 0 ? Status::ok() : Status::system(errno);
}

// Zeros over the whole file, cut to exactly the image's size.
Status empty_in_place(int fd) {
  VDISK_TRY(write_zeros(fd));
  return ftruncate(fd, static_cast<off_t>(layout::kImageSize)) == 0 ? Status::ok()
                                                                    : Status::system(errno);
}

// The file to be emptied as an image to look at, through the descriptor
// that holds its lock.
class OldImage final : public DiskImage {
 public:
  explicit OldImage(int fd) : fd_(fd) {}
  ~OldImage() = default;

  Status read(std::size_t offset, std::span<unsigned char> out) override {
    assert(in_used_range(offset, out.size()));
    return read_fully(fd_, out, offset);
  }
  Status write(std::size_t, std::span<const unsigned char>) override {
    return Status::system(EBADF);  // looking changes nothing
  }

 private:
  int fd_;
};

}  // namespace

Status create_empty_image() {
  // Writing a whole image only to find the name taken would be wasted; the
  // link below still decides when another process races us.
  struct stat existing;
  if (lstat(layout::kImageName, &existing) == 0) {
    return Status::system(EEXIST);
  }
  // A name of this process's own beside the image, created exclusively
  // with the mode any new file gets; a name left by an earlier process
  // that was killed is passed over.
  char temporary[64];
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    snprintf(temporary, sizeof temporary, "%s.%ld.%d", layout::kImageName,
             static_cast<long>(getpid()), attempt);
    fd = open_above_standard_streams(temporary, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY,
                                     0666);
    if (fd < 0 && errno != EEXIST) {
      break;
    }
  }
  if (fd < 0) {
    return Status::system(errno);
  }
  Status status = write_zeros(fd);
  if (close(fd) != 0 && status.is_ok()) {
    status = Status::system(errno);
  }
  if (status.is_ok() && link(temporary, layout::kImageName) != 0) {
    status = Status::system(errno);
  }
  unlink(temporary);
  return status;
}

Status save_copy(const char* path, std::span<const unsigned char> bytes) {
  const int fd = open_above_standard_streams(path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0666);
  if (fd < 0) {
    return Status::system(errno);
  }
  Status status = write_fully(fd, bytes, 0);
  if (status.is_ok() && fsync(fd) != 0) {
    status = Status::system(errno);
  }
  if (close(fd) != 0 && status.is_ok()) {
    status = Status::system(errno);
  }
  if (!status.is_ok()) {
    unlink(path);
  }
  return status;
}

Status empty_image_in_place(BeforeEmptying& before, LockWaitNotice* notice) {
  int fd = -1;
  bool whole = false;
  VDISK_TRY(open_image_file(Access::kReadWrite, /*require_whole=*/false, notice, fd, whole));
  OldImage old(fd);
  Status status = before.look(whole ? &old : nullptr);
  if (status.is_ok()) {
    status = empty_in_place(fd);
  }
  close(fd);
  return status;
}

}  // namespace vdisk
