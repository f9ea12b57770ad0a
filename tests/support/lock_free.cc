// The lock unit's twin for the stress tests: take_lock and release_lock
// as library/lock.h declares them, taking and giving up no lock at all. Linked with the library's
// other objects in place of library/lock.cc, it lets the stress tests show the lost updates that
// the lock prevents. It names no flock, so the binary that links it references none.
#include "lock.h"

namespace vdisk {

Status take_lock(int, LockKind, LockWaitNotice*) { return Status::ok(); }
void release_lock(int) {}

}  // namespace vdisk
