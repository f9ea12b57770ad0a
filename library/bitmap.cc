// Bitmap layer: the bit of each block, the free-block search and the count.
// It reads and writes single bitmap bytes through the disk seam; the
// operation's metadata cache makes a scan of 987 blocks one transfer.
#include "bitmap.h"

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

Status allocate_block(DiskImage& image, int block) {
  if (!layout::is_block(block)) {
    std::puts(messages::kNotOnDisk);
    return Status::ok();
  }
  const int index = layout::bitmap_index(block);
  unsigned char byte;
  VDISK_TRY(read_bitmap(image, index, byte));
  return write_bitmap(image, index, static_cast<unsigned char>(byte | layout::bitmap_mask(block)));
}

Status disallocate_block(DiskImage& image, int block) {
  if (!layout::is_block(block)) {
    std::puts(messages::kNotOnDisk);
    return Status::ok();
  }
  const int index = layout::bitmap_index(block);
  unsigned char byte;
  VDISK_TRY(read_bitmap(image, index, byte));
  return write_bitmap(image, index, static_cast<unsigned char>(byte & ~layout::bitmap_mask(block)));
}

Status check_for_allocation(DiskImage& image, int block, int& state) {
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
  block = -1;
  for (int n = layout::kFirstDataBlock; n <= layout::kLastBlock; ++n) {
    int state;
    VDISK_TRY(check_for_allocation(image, n, state));
    if (state == 0) {
      block = n;
      break;
    }
  }
  return Status::ok();
}

Status find_number_of_free_blocks(DiskImage& image, int& count) {
  count = 0;
  for (int n = layout::kFirstDataBlock; n <= layout::kLastBlock; ++n) {
    int state;
    VDISK_TRY(check_for_allocation(image, n, state));
    if (state == 0) {
      ++count;
    }
  }
  return Status::ok();
}

}  // namespace vdisk
