// Disk seam, the lock unit: flock on the image's descriptor. It includes
// POSIX headers and calls nothing else of ours. The stress tests link a
// twin of this file that takes no lock (tests/support/lock_free.cc), so
// nothing else may live here.
#include "lock.h"

#include <errno.h>
#include <sys/file.h>
#include <time.h>

namespace vdisk {

Status take_lock(int fd, LockKind kind, LockWaitNotice* notice) {
  const int operation = kind == LockKind::kShared ? LOCK_SH : LOCK_EX;
  if (notice != nullptr) {
    // About a second of tries before the notice: a lock held only for an
    // operation's few transfers is never worth a line.
    for (long pause_ms = 1;; pause_ms *= 2) {
      if (flock(fd, operation | LOCK_NB) == 0) {
        return Status::ok();
      }
      if (errno != EWOULDBLOCK && errno != EINTR) {
        return Status::system(errno);
      }
      if (pause_ms > 512) {
        break;
      }
      const timespec pause = {0, pause_ms * 1000000};
      if (nanosleep(&pause, nullptr) != 0 && errno == EINTR && notice->give_up()) {
        return Status::lock_interrupted();
      }
    }
    notice->waiting();
  }
  while (flock(fd, operation) != 0) {
    if (errno != EINTR) {
      return Status::system(errno);
    }
    if (notice != nullptr && notice->give_up()) {
      return Status::lock_interrupted();
    }
  }
  return Status::ok();
}

// Unlocking a descriptor of ours cannot fail but for a bad descriptor,
// which no caller has.
void release_lock(int fd) { static_cast<void>(flock(fd, LOCK_UN)); }

}  // namespace vdisk
