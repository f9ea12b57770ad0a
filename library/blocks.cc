// Block layer: moves whole blocks and prints them. It calls the bitmap
// layer to mark what it writes and to test what it reads.
#include "blocks.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "bitmap.h"
#include "layout.h"
#include "messages.h"

namespace vdisk {

using layout::kBlockSize;

void print_block(int block, const unsigned char* bytes) {
  const void* nul = std::memchr(bytes, 0, kBlockSize);
  const int length = nul != nullptr
                         ? static_cast<int>(static_cast<const unsigned char*>(nul) - bytes)
                         : kBlockSize;
  std::printf(messages::kBlockPrint, block, length, reinterpret_cast<const char*>(bytes));
}

Status write_block(DiskImage& image, int block, const unsigned char* data, bool* refused) {
  if (refused != nullptr) {
    *refused = !layout::is_block(block) || data == nullptr;
  }
  if (!layout::is_block(block)) {
    std::puts(messages::kNotOnDisk);
    return Status::ok();
  }
  if (data == nullptr) {
    std::puts(messages::kNoData);
    return Status::ok();
  }
  // The contents land before the bit is set: a crash between the two leaves
  // a free block with new bytes, never an allocated block with old ones.
  VDISK_TRY(image.write(layout::block_offset(block), std::span(data, kBlockSize)));
  return allocate_block(image, block);
}

Status read_block(DiskImage& image, int block, bool* refused) {
  if (refused != nullptr) {
    *refused = true;
  }
  if (!layout::is_block(block)) {
    std::puts(messages::kNotOnDisk);
    return Status::ok();
  }
  int state;
  VDISK_TRY(check_for_allocation(image, block, state));
  if (state != 1) {
    std::puts(messages::kBlockEmpty);
    return Status::ok();
  }
  if (refused != nullptr) {
    *refused = false;
  }
  std::array<unsigned char, kBlockSize> bytes{};
  VDISK_TRY(image.read(layout::block_offset(block), bytes));
  print_block(block, bytes.data());
  return Status::ok();
}

}  // namespace vdisk
