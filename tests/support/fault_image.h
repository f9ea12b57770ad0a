// A DiskImage over another one that injects faults by count, for the crash
// and fault tests of the layers: stack it under an operation's
// MetadataCache in place of the PosixDiskImage.
//
// It counts every transfer it is asked to make, lost ones included, so a
// clean run tells how many points a fault can be injected at. The counters
// and the plan of faults live in the object, never in globals, so two
// wrappers never share them.
//
// Faults, each armed by its own setter:
//   power cut  every write after the k-th one is lost: it reports success
//              and changes nothing below, as when a process is killed with
//              those writes still unmade. Reads still reach the image.
#ifndef VDISK_TESTS_SUPPORT_FAULT_IMAGE_H_
#define VDISK_TESTS_SUPPORT_FAULT_IMAGE_H_

#include "disk_image.h"

namespace vdisk::testing {

class FaultImage final : public DiskImage {
 public:
  static constexpr int kNever = -1;

  explicit FaultImage(DiskImage& below) : below_(below) {}
  ~FaultImage() = default;

  // Writes 1 .. `writes` land, every later one is lost. kNever (the
  // default) disarms the cut; 0 loses every write.
  void cut_power_after(int writes) { cut_after_ = writes; }

  Status read(std::size_t offset, std::span<unsigned char> out) override;
  Status write(std::size_t offset, std::span<const unsigned char> data) override;

  // Transfers asked for so far, lost writes included.
  int reads() const { return reads_; }
  int writes() const { return writes_; }
  int transfers() const { return reads_ + writes_; }
  // Writes that the power cut swallowed.
  int lost_writes() const { return lost_writes_; }

 private:
  // What becomes of the write about to be made, the `writes_`-th.
  enum class Fate { kLand, kLose };
  Fate fate_of_write() const;

  DiskImage& below_;
  int cut_after_ = kNever;
  int reads_ = 0;
  int writes_ = 0;
  int lost_writes_ = 0;
};

}  // namespace vdisk::testing

#endif  // VDISK_TESTS_SUPPORT_FAULT_IMAGE_H_
