// Bitmap layer: the bit of each block, the free-block search and the count.
// It reads and writes bitmap bytes through the disk seam; the scans read
// the 128 bytes once.
#include "bitmap.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "layout.h"
#include "messages.h"

namespace vdisk {

namespace {

bool is_bitmap_index(int index) {
  return index >= 0 && index < static_cast<int>(layout::kBitmapSize);
}

}  // namespace

Status read_bitmap(DiskImage& image, int index, unsigned char& value) {
  value = 0;
  if (!is_bitmap_index(index)) {
    std::puts(messages::kNotInBitmap);
    // The status stays ok for an index out of range, so a caller can't tell from it that nothing
    // was read.
    return Status::ok();
  }
  return image.read(layout::kBitmapOffset + static_cast<std::size_t>(index), std::span(&value, 1));
}

Status write_bitmap(DiskImage& image, int index, unsigned char value) {
  if (!is_bitmap_index(index)) {
    std::puts(messages::kNotInBitmap);
    return Status::ok();
  }
  return image.write(layout::kBitmapOffset + static_cast<std::size_t>(index), std::span(&value, 1));
}

namespace {

// Sets or clears the bit of `block`. A byte that keeps its value is not
// written again: on the disk that is the same as writing it back.
Status change_bit(DiskImage& image, int block, bool allocated) {
  if (!layout::is_block(block)) {
    std::puts(messages::kNotOnDisk);
    return Status::ok();
  }
  const int index = layout::bitmap_index(block);
  const unsigned char mask = layout::bitmap_mask(block);
  unsigned char byte;
  VDISK_TRY(read_bitmap(image, index, byte));
  // With byte 0x05 and mask 0x02, allocating gives 0x07, which is written, while clearing gives
  // 0x05 again and skips the write.
  const unsigned char changed = static_cast<unsigned char>(allocated ? byte | mask : byte & ~mask);
  return changed == byte ? Status::ok() : write_bitmap(image, index, changed);
}

// The whole bitmap, for the scans of the data region.
Status read_whole_bitmap(DiskImage& image, std::array<unsigned char, layout::kBitmapSize>& bitmap) {
  return image.read(layout::kBitmapOffset, bitmap);
}

// `block` must already have passed is_block, since its index goes into the array unchecked.
bool is_set(const std::array<unsigned char, layout::kBitmapSize>& bitmap, int block) {
  return (bitmap[static_cast<std::size_t>(layout::bitmap_index(block))] &
          layout::bitmap_mask(block)) != 0;
}

}  // namespace

Status allocate_block(DiskImage& image, int block, bool* refused) {
  // Settled by the range check alone, before any transfer, so it is false for a block on the disk
  // even when the read or write then fails.
  if (refused != nullptr) {
    *refused = !layout::is_block(block);
  }
  return change_bit(image, block, true);
}

Status disallocate_block(DiskImage& image, int block, bool* refused) {
  if (refused != nullptr) {
    *refused = !layout::is_block(block);
  }
  return change_bit(image, block, false);
}

Status disallocate_blocks(DiskImage& image, std::span<const int> blocks, Lines lines) {
  std::array<unsigned char, layout::kBitmapSize> bitmap;
  bool read = false;
  // Starting with `first` at 128 and `last` at 0 makes an empty range, which stays so until a byte
  // changes.
  std::size_t first = bitmap.size();
  std::size_t last = 0;
  for (const int block : blocks) {
    if (!layout::is_block(block)) {
      if (lines == Lines::kPrinted) {
        std::puts(messages::kNotOnDisk);
      }
      continue;
    }
    // The read waits for the first block on the disk, so an empty list, or one with only bad
    // numbers, causes no transfer.
    if (!read) {
      VDISK_TRY(read_whole_bitmap(image, bitmap));
      read = true;
    }
    const auto index = static_cast<std::size_t>(layout::bitmap_index(block));
    const unsigned char cleared =
        static_cast<unsigned char>(bitmap[index] & ~layout::bitmap_mask(block));
    // A block listed twice is already clear in the copy the second time, so it changes nothing.
    if (cleared != bitmap[index]) {
      bitmap[index] = cleared;
      first = std::min(first, index);
      last = std::max(last, index);
    }
  }
  if (first > last) {
    return Status::ok();
  }
  // If only bytes 3 and 9 changed, the seven bytes 3 to 9 are written, those between with the
  // values read earlier.
  return image.write(layout::kBitmapOffset + first,
                     std::span(bitmap).subspan(first, last - first + 1));
}

Status check_for_allocation(DiskImage& image, int block, int& state) {
  // Stays -1 when the read fails, too.
  state = -1;
  if (!layout::is_block(block)) {
    std::puts(messages::kNotOnDisk);
    return Status::ok();
  }
  unsigned char byte;
  VDISK_TRY(read_bitmap(image, layout::bitmap_index(block), byte));
  state = (byte & layout::bitmap_mask(block)) != 0 ? 1 : 0;
  return Status::ok();
}

Status find_free_block(DiskImage& image, int& block) {
  return find_free_block_from(image, layout::kFirstDataBlock, block);
}

Status find_free_block_from(DiskImage& image, int from, int& block) {
  block = -1;
  from = std::max(from, layout::kFirstDataBlock);
  // The bitmap from the byte of `from` on, in one read.
  const auto first = static_cast<std::size_t>(layout::bitmap_index(from));
  std::array<unsigned char, layout::kBitmapSize> bitmap;
  // Bytes land at their own bitmap index, so is_set works unchanged: with `first` at 10, positions
  // 10 to 127 are filled. Those before stay unset, and the loop must not reach them.
  VDISK_TRY(image.read(layout::kBitmapOffset + first, std::span(bitmap).subspan(first)));
  for (int n = from; n <= layout::kLastBlock; ++n) {
    if (!is_set(bitmap, n)) {
      block = n;
      break;
    }
  }
  return Status::ok();
}

Status keep_allocated(DiskImage& image, std::span<int> blocks, std::size_t& count) {
  count = 0;
  std::array<unsigned char, layout::kBitmapSize> bitmap;
  VDISK_TRY(read_whole_bitmap(image, bitmap));
  for (const int block : blocks) {
    // The range check must come first, as it guards the array index in is_set.
    if (layout::is_block(block) && is_set(bitmap, block)) {
      // Compacting in place is safe because `count` never passes the entry being read. With 40 and
      // 41 allocated, {40, 2000, 41} becomes {40, 41, 41} with a count of 2; entries past the
      // count are leftovers.
      blocks[count++] = block;
    }
  }
  return Status::ok();
}

Status find_number_of_free_blocks(DiskImage& image, int& count) {
  count = 0;
  std::array<unsigned char, layout::kBitmapSize> bitmap;
  VDISK_TRY(read_whole_bitmap(image, bitmap));
  // Blocks before the data region are skipped, so a clear bit there is not counted.
  for (int n = layout::kFirstDataBlock; n <= layout::kLastBlock; ++n) {
    count += is_set(bitmap, n) ? 0 : 1;
  }
  return Status::ok();
}

}  // namespace vdisk
