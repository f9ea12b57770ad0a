// The field-by-field order of writes, for tests that compare the library's
// write-back with it: one operation's copy of the metadata, read at the
// first use, with every write sent to the image below at once.
#ifndef VDISK_TESTS_SUPPORT_WRITE_THROUGH_H_
#define VDISK_TESTS_SUPPORT_WRITE_THROUGH_H_

#include <array>
#include <cstddef>
#include <span>

#include "disk_image.h"
#include "layout.h"
#include "status.h"

namespace vdisk::testing {

// Keeps bytes 0 .. 2,303 of the image below for the length of one
// operation, read in one transfer at the first use. Writes go through to
// the image at once and update the copy, so the order of writes on the
// disk is exactly the order of the layers' calls. Block contents pass
// straight through.
class WriteThrough final : public DiskImage {
 public:
  explicit WriteThrough(DiskImage& below) : below_(below) {}
  ~WriteThrough() = default;

  Status read(std::size_t offset, std::span<unsigned char> out) override;
  Status write(std::size_t offset, std::span<const unsigned char> data) override;

 private:
  Status load();

  DiskImage& below_;
  bool loaded_ = false;
  std::array<unsigned char, layout::kMetadataSize> bytes_{};
};

}  // namespace vdisk::testing

#endif  // VDISK_TESTS_SUPPORT_WRITE_THROUGH_H_
