// Disk seam, inside: the descriptor-level steps of the image and the
// whole-image files, and the image file itself (posix_image.h) over them.
// POSIX headers here; of ours it calls only the lock.
#include "posix_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>

#include "layout.h"
#include "posix_image.h"

namespace vdisk::posix {

int open_above_standard_streams(const char* path, int flags, mode_t mode) {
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

namespace {

// The file's kind (its S_IFMT bits) and size, and nothing more. A stat
// that reads the change time, as fstat does, makes a file system with
// fine-grained times (ext4, xfs, tmpfs) give the next write a time of its
// own, which costs that write more; statx can leave the times unread.
int kind_and_size(int fd, mode_t& kind, off_t& size) {
#ifdef STATX_TYPE
  struct statx info;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE, &info) != 0) {
    return -1;
  }
  kind = info.stx_mode & S_IFMT;
  size = static_cast<off_t>(info.stx_size);
#else
  struct stat info;
  if (fstat(fd, &info) != 0) {
    return -1;
  }
  kind = info.st_mode & S_IFMT;
  size = info.st_size;
#endif
  return 0;
}

}  // namespace

Status open_image_file(const char* path, Access access, bool require_whole, LockWaitNotice* notice,
                       int& fd, bool& whole) {
  const int mode = access == Access::kRead ? O_RDONLY : O_RDWR;
  fd = open_above_standard_streams(path, mode | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return Status::system(errno);
  }
  // The kind and size are checked before the lock is waited for: a file
  // that can never be used is refused at once.
  mode_t kind = 0;
  off_t size = 0;
  Status status = Status::ok();
  if (kind_and_size(fd, kind, size) != 0) {
    status = Status::system(errno);
  } else if (S_ISDIR(kind)) {
    status = Status::system(EISDIR);
  } else if (!S_ISREG(kind)) {
    status = Status::not_regular();
  } else {
    whole = size >= static_cast<off_t>(layout::kImageSize);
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

}  // namespace vdisk::posix

namespace vdisk {

PosixDiskImage::~PosixDiskImage() {
  if (fd_ < 0) {
    return;
  }
  if (held_ != nullptr) {
    release_lock(fd_);
    held_->locked_ = false;
  } else {
    close(fd_);  // closing also releases the lock
  }
}

Status PosixDiskImage::open() {
  if (!tried_) {
    tried_ = true;
    if (held_ != nullptr) {
      open_status_ = open_held();
    } else {
      bool whole = false;
      open_status_ =
          posix::open_image_file(path_, access_, /*require_whole=*/true, notice_, fd_, whole);
    }
  }
  return open_status_;
}

Status PosixDiskImage::open_held() {
  assert(!held_->locked_);  // one opening at a time shares the file's lock
  if (held_->fd_ < 0 || (access_ == Access::kReadWrite && held_->access_ == Access::kRead)) {
    return Status::system(EBADF);
  }
  VDISK_TRY(take_lock(
      held_->fd_, access_ == Access::kRead ? LockKind::kShared : LockKind::kExclusive, notice_));
  fd_ = held_->fd_;
  held_->locked_ = true;
  if (access_ == Access::kRead) {
    return Status::ok();  // a read past the end of a cut file comes back short
  }
  // The size from the end's offset, not from fstat: a file system with
  // fine-grained times (ext4, xfs, tmpfs) gives the next write a time of
  // its own once a stat has read the change time, and so a journal entry
  // for each write, which costs twice the write. Nothing here reads or
  // writes at the file's offset.
  const off_t end = lseek(fd_, 0, SEEK_END);
  if (end < 0) {
    return Status::system(errno);
  }
  return end >= static_cast<off_t>(layout::kImageSize) ? Status::ok() : Status::short_image();
}

HeldImageFile::~HeldImageFile() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

Status HeldImageFile::open(const char* path, Access access) {
  assert(fd_ < 0);
  bool whole = false;
  VDISK_TRY(posix::open_image_file(path, access, /*require_whole=*/true, nullptr, fd_, whole));
  release_lock(fd_);
  access_ = access;
  return Status::ok();
}

Status PosixDiskImage::read(std::size_t offset, std::span<unsigned char> out) {
  assert(layout::in_used_range(offset, out.size()));
  VDISK_TRY(open());
  return posix::read_fully(fd_, out, offset);
}

Status PosixDiskImage::read_tail(
    std::span<unsigned char, layout::kImageSize - layout::kUsedSize> out) {
  VDISK_TRY(open());
  return posix::read_fully(fd_, out, layout::kUsedSize);
}

Status PosixDiskImage::write(std::size_t offset, std::span<const unsigned char> data) {
  assert(layout::in_used_range(offset, data.size()));
  if (access_ == Access::kRead) {
    return Status::system(EBADF);  // an operation that only reads never writes
  }
  VDISK_TRY(open());
  return posix::write_fully(fd_, data, offset);
}

}  // namespace vdisk
