// Disk seam, the cache: one operation's copy of the image's metadata.
//
// Every public operation wraps its PosixDiskImage in a MetadataCache, so
// that the many small reads of the bitmap, the file table and the inodes
// cost one transfer.
#ifndef VDISK_LIBRARY_METADATA_CACHE_H_
#define VDISK_LIBRARY_METADATA_CACHE_H_

#include <array>
#include <cstddef>
#include <span>

#include "disk_image.h"
#include "layout.h"
#include "status.h"

namespace vdisk {

// Keeps bytes 0 .. 2,303 (bitmap, file table, inodes) of the image below it
// for the length of one operation, read in one transfer at the first use.
// Writes go through to the image below at once and update the copy, so the
// order of writes on the disk is exactly the order of calls. Block contents
// pass straight through. A failed transfer below comes back as it was.
class MetadataCache final : public DiskImage {
 public:
  explicit MetadataCache(DiskImage& below) : below_(below) {}
  ~MetadataCache() = default;

  Status read(std::size_t offset, std::span<unsigned char> out) override;
  Status write(std::size_t offset, std::span<const unsigned char> data) override;

 private:
  Status load();

  DiskImage& below_;
  bool loaded_ = false;
  std::array<unsigned char, layout::kMetadataSize> bytes_{};
};

}  // namespace vdisk

#endif  // VDISK_LIBRARY_METADATA_CACHE_H_
