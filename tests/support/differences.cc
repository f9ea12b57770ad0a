/*
 * Walks both images in step and writes each stretch where they differ with one image write.
 */
#include "differences.h"

#include "layout.h"

namespace vdisk::testing {

Status write_differences(DiskImage& image, const Image& from, const Image& to) {
  for (std::size_t i = 0; i < layout::kUsedSize;) {
    if (from[i] == to[i]) {
      ++i;
      continue;
    }
    const std::size_t limit = i < layout::kMetadataSize ? layout::kMetadataSize : layout::kUsedSize;
    std::size_t end = i;
    while (end < limit && from[end] != to[end]) {
      ++end;
    }
    // from[i] != to[i] here, so the run holds at least one byte.
    VDISK_TRY(image.write(i, std::span(to).subspan(i, end - i)));
    i = end;
  }
  return Status::ok();
}

}  // namespace vdisk::testing
