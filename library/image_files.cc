// Disk seam, the whole-image files. It opens files through the seam's
// shared steps (posix_file.h), which take the lock (lock.h); it calls
// nothing else of ours.
#include "image_files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cstring>

#include "layout.h"
#include "posix_file.h"

namespace vdisk {

namespace {

// The image's bytes written whole and flushed.
Status write_image(int fd, ImageContents bytes) {
  VDISK_TRY(posix::write_fully(fd, bytes, 0));
  return fsync(fd) == 0 ? Status::ok() : Status::system(errno);
}

// The file cut to exactly the image's size, then the image's bytes over all
// of it, flushed: the cut goes first so that the flush covers it too, and a
// crash before the bytes leaves the old image's, whole.
Status replace_in_place(int fd, ImageContents bytes) {
  if (ftruncate(fd, static_cast<off_t>(layout::kImageSize)) != 0) {
    return Status::system(errno);
  }
  return write_image(fd, bytes);
}

// Flushes the folder that holds `path`, so that a name just linked into it
// stays after a crash.
Status flush_folder_of(const char* path) {
  char folder[PATH_MAX + 1];
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::strcpy(folder, ".");
  } else {
    const std::size_t length = slash == path ? 1 : static_cast<std::size_t>(slash - path);
    std::memcpy(folder, path, length);
    folder[length] = '\0';
  }
  const int fd = posix::open_above_standard_streams(folder, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) {
    return Status::system(errno);
  }
  const Status status = fsync(fd) == 0 ? Status::ok() : Status::system(errno);
  close(fd);
  return status;
}

// The file to be emptied as an image to look at, through the descriptor
// that holds its lock.
class OldImage final : public DiskImage {
 public:
  explicit OldImage(int fd) : fd_(fd) {}
  ~OldImage() = default;

  Status read(std::size_t offset, std::span<unsigned char> out) override {
    assert(layout::in_used_range(offset, out.size()));
    return posix::read_fully(fd_, out, offset);
  }
  Status write(std::size_t, std::span<const unsigned char>) override {
    return Status::system(EBADF);  // looking changes nothing
  }

 private:
  int fd_;
};

}  // namespace

Status create_image(const char* path, ImageContents bytes) {
  // Writing a whole image only to find the name taken would be wasted; the
  // link below still decides when another process races us.
  struct stat existing;
  if (lstat(path, &existing) == 0) {
    return Status::system(EEXIST);
  }
  if (std::strlen(path) > PATH_MAX) {
    return Status::system(ENAMETOOLONG);
  }
  // A name of this process's own beside the image, created exclusively
  // with the mode any new file gets; a name left by an earlier process
  // that was killed is passed over.
  char temporary[PATH_MAX + 32];
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    snprintf(temporary, sizeof temporary, "%s.%ld.%d", path, static_cast<long>(getpid()), attempt);
    fd = posix::open_above_standard_streams(
        temporary, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0666);
    if (fd < 0 && errno != EEXIST) {
      break;
    }
  }
  if (fd < 0) {
    return Status::system(errno);
  }
  Status status = write_image(fd, bytes);
  if (close(fd) != 0 && status.is_ok()) {
    status = Status::system(errno);
  }
  if (status.is_ok() && link(temporary, path) != 0) {
    status = Status::system(errno);
  }
  unlink(temporary);
  return status.is_ok() ? flush_folder_of(path) : status;
}

Status replace_image_in_place(BeforeEmptying& before, LockWaitNotice* notice, const char* path,
                              ImageContents bytes) {
  int fd = -1;
  bool whole = false;
  VDISK_TRY(
      posix::open_image_file(path, Access::kReadWrite, /*require_whole=*/false, notice, fd, whole));
  OldImage old(fd);
  Status status = before.look(whole ? &old : nullptr);
  if (status.is_ok()) {
    status = replace_in_place(fd, bytes);
  }
  close(fd);
  return status;
}

Status save_copy(const char* path, std::span<const unsigned char> bytes) {
  const int fd =
      posix::open_above_standard_streams(path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0666);
  if (fd < 0) {
    return Status::system(errno);
  }
  Status status = posix::write_fully(fd, bytes, 0);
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

}  // namespace vdisk
