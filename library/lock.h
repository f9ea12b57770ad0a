// Disk seam, the lock: the advisory flock that keeps one operation's
// transfers apart from another process's. The image's opening takes it;
// closing the descriptor releases it, or release_lock when the file stays
// open for later openings (posix_image.h's HeldImageFile).
#ifndef VDISK_LIBRARY_LOCK_H_
#define VDISK_LIBRARY_LOCK_H_

#include "status.h"

namespace vdisk {

// Told when an opening has waited about a second for the image's lock,
// which another process holds. The opening then goes on waiting; the
// notice is given at most once an opening. When a signal interrupts the
// wait, give_up() decides whether the wait ends there.
class LockWaitNotice {
 public:
  virtual void waiting() = 0;
  virtual bool give_up() const { return false; }

 protected:
  ~LockWaitNotice() = default;
};

// What an opening of the image may do: only read, under the shared lock,
// or read and write, under the exclusive one.
enum class Access { kRead, kReadWrite };

enum class LockKind {
  kShared,     // for an opening that only reads
  kExclusive,  // for an opening that writes
};

// Takes the flock of `kind` on the open descriptor `fd`, waiting for as
// long as another process holds a lock that excludes it; an interrupted
// wait is taken up again, unless a `notice` gives up, which gives
// Status::lock_interrupted() and no lock. With a `notice`, the lock is first tried without
// waiting, at pauses of 1, 2, 4, ... 512 ms (about a second in all), and
// when it is still held elsewhere the notice is told once and the wait
// goes on; without, the wait is silent from the start. Any other failure
// of flock gives Status::system(errno) and no lock.
Status take_lock(int fd, LockKind kind, LockWaitNotice* notice);

// Gives up the flock held on the open descriptor `fd`, which stays open.
void release_lock(int fd);

}  // namespace vdisk

#endif  // VDISK_LIBRARY_LOCK_H_
