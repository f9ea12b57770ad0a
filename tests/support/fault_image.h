// A DiskImage over another one that injects faults by count and watches
// every transfer, for the fault, crash and fuzz tests of the layers: stack
// it under an operation's WriteBack in place of the PosixDiskImage.
//
// It counts every transfer it is asked to make, failed and lost ones
// included, so a clean run tells how many points a fault can be injected
// at. The counters and the plan of faults live in the object, never in
// globals, so two wrappers never share them.
//
// Faults, each armed by its own setter:
//   power cut   every write after the k-th one is lost: it reports success
//               and changes nothing below, as when a process is killed with
//               those writes still unmade. Reads still reach the image.
//   torn write  write k lands only its first j bytes, and every later write
//               is lost: a process killed in the middle of a write.
//   failure     transfer n (reads and writes counted together) fails: once,
//               persistently (n and every later one), short (a read finds the
//               file cut short; a write lands its first half and then fails),
//               or with ENOSPC.
// Oracles, always on:
//   strayed     a transfer reached outside bytes 0 .. 65,471;
//   exceeded    more transfers were asked for than the limit allows; those
//               fail at once, so a walk that loops ends the test, not a timer;
//   after failure  reads asked for after an injected failure, and writes
//               asked for after a failed write. (An operation whose read
//               fails still sends what it had done; after a failed write
//               it sends nothing more.)
#ifndef VDISK_TESTS_SUPPORT_FAULT_IMAGE_H_
#define VDISK_TESTS_SUPPORT_FAULT_IMAGE_H_

#include <cstddef>

#include "disk_image.h"

namespace vdisk::testing {

enum class Failure { kOnce, kPersistent, kShort, kNoSpace };

class FaultImage final : public DiskImage {
 public:
  static constexpr int kNever = -1;

  explicit FaultImage(DiskImage& below) : below_(below) {}
  ~FaultImage() = default;

  // Writes 1 .. `writes` land, every later one is lost. kNever (the
  // default) disarms the cut; 0 loses every write.
  void cut_power_after(int writes) { cut_after_ = writes; }
  // Write `write` lands only its first `keep` bytes; later writes are lost.
  void tear_write(int write, std::size_t keep) {
    torn_write_ = write;
    torn_keep_ = keep;
    cut_after_ = write;
  }
  // Transfer `transfer` (counting from 1) fails as `failure` says.
  void fail_transfer(int transfer, Failure failure) {
    fail_at_ = transfer;
    failure_ = failure;
  }
  // Transfers beyond `transfers` fail with EIO and mark the run exceeded.
  void limit_transfers(int transfers) { limit_ = transfers; }

  Status read(std::size_t offset, std::span<unsigned char> out) override;
  Status write(std::size_t offset, std::span<const unsigned char> data) override;

  // Transfers asked for so far, failed and lost ones included.
  int reads() const { return reads_; }
  int writes() const { return writes_; }
  int transfers() const { return reads_ + writes_; }
  // Writes that the power cut swallowed (a torn one included).
  int lost_writes() const { return lost_writes_; }
  // True once an injected failure has been returned, and when the first
  // one was of a write.
  bool failed() const { return failed_; }
  bool first_failure_a_write() const { return first_failure_a_write_; }
  int reads_after_failure() const { return reads_after_failure_; }
  int writes_after_failed_write() const { return writes_after_failed_write_; }
  // Transfers of any kind after an injected failure.
  int transfers_after_failure() const { return transfers_after_failure_; }
  bool strayed() const { return strayed_; }
  bool exceeded() const { return exceeded_; }

 private:
  // Checks the range and the limit of the transfer about to be made, the
  // `transfers()`-th; false when it must fail at once.
  bool admit(std::size_t offset, std::size_t size);
  // The injected failure for the current transfer, if any.
  bool failing_now() const;

  DiskImage& below_;
  int cut_after_ = kNever;
  int torn_write_ = kNever;
  std::size_t torn_keep_ = 0;
  int fail_at_ = kNever;
  Failure failure_ = Failure::kOnce;
  int limit_ = kNever;

  int reads_ = 0;
  int writes_ = 0;
  int lost_writes_ = 0;
  bool failed_ = false;
  bool write_failed_ = false;
  bool first_failure_a_write_ = false;
  int reads_after_failure_ = 0;
  int writes_after_failed_write_ = 0;
  int transfers_after_failure_ = 0;
  bool strayed_ = false;
  bool exceeded_ = false;
};

}  // namespace vdisk::testing

#endif  // VDISK_TESTS_SUPPORT_FAULT_IMAGE_H_
