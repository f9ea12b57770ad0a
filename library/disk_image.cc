// Disk image layer: the descriptor, its lock and the positional transfers.
// This is the only file of the library that includes POSIX headers, and it
// calls nothing else of ours.
#include "disk_image.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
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

Status lock(int fd, Access access) {
#ifdef VDISK_TEST_WITHOUT_LOCK
  // Only the stress tests' second build of the library: it shows what the
  // lock prevents.
  (void)fd;
  (void)access;
  return Status::ok();
#endif
  const int operation = access == Access::kRead ? LOCK_SH : LOCK_EX;
  while (flock(fd, operation) != 0) {
    if (errno != EINTR) {
      return Status::system(errno);
    }
  }
  return Status::ok();
}

// Opens the image file, requires a regular file (of at least 65,536 bytes
// when `whole_image`) and takes the lock of `access`. `fd` is open only on
// success.
Status open_image_file(Access access, bool whole_image, int& fd) {
  const int mode = access == Access::kRead ? O_RDONLY : O_RDWR;
  do {
    fd = ::open(layout::kImageName, mode | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return Status::system(errno);
  }
  struct stat info;
  Status status = Status::ok();
  if (fstat(fd, &info) != 0) {
    status = Status::system(errno);
  } else if (S_ISDIR(info.st_mode)) {
    status = Status::system(EISDIR);
  } else if (!S_ISREG(info.st_mode)) {
    status = Status::not_regular();
  } else if (whole_image && info.st_size < static_cast<off_t>(layout::kImageSize)) {
    status = Status::short_image();
  } else {
    status = lock(fd, access);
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
    open_status_ = open_image_file(access_, /*whole_image=*/true, fd_);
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

}  // namespace

Status create_empty_image() {
  // Writing a whole image only to find the name taken would be wasted; the
  // link below still decides when another process races us.
  struct stat existing;
  if (lstat(layout::kImageName, &existing) == 0) {
    return Status::system(EEXIST);
  }
  char temporary[] = "virtualDisk.dat.XXXXXX";
  const int fd = mkstemp(temporary);
  if (fd < 0) {
    return Status::system(errno);
  }
  // mkstemp makes the file private; give it the mode any new file gets.
  const mode_t mask = umask(0);
  umask(mask);
  Status status = fchmod(fd, 0666 & ~mask) == 0 ? Status::ok() : Status::system(errno);
  if (status.is_ok()) {
    status = write_zeros(fd);
  }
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
  int fd;
  do {
    fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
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

Status erase_image() {
  int fd;
  VDISK_TRY(open_image_file(Access::kReadWrite, /*whole_image=*/false, fd));
  const Status status = empty_in_place(fd);
  close(fd);
  return status;
}

Status PosixDiskImage::erase() {
  assert(access_ == Access::kReadWrite);
  VDISK_TRY(open());
  return empty_in_place(fd_);
}

}  // namespace vdisk
