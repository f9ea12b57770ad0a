// The cases' images: every position from layout.h.
#include "image.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "layout.h"

namespace conform {

namespace L = vdisk::layout;

// Writes disk images piece by piece into one buffer that starts as zeros; the setters return the
// builder so that calls chain. Entries, slots and links are stored as decimal text through field,
// and file combines them with bitmap bits and block text. A later call overwrites what an earlier
// one put at the same position, so changes to a file's parts go after the call that lays it out.
// Callers must keep indexes and offsets inside the image.
ImageBuilder::ImageBuilder() : bytes_(L::kImageSize, 0) {}

ImageBuilder& ImageBuilder::bit(int block, bool allocated) {
  unsigned char& byte = bytes_[static_cast<std::size_t>(L::bitmap_index(block))];
  byte = static_cast<unsigned char>(allocated ? byte | L::bitmap_mask(block)
                                              : byte & ~L::bitmap_mask(block));
  return *this;
}

ImageBuilder& ImageBuilder::bits(int first, int last, bool allocated) {
  for (int n = first; n <= last; ++n) {
    bit(n, allocated);
  }
  return *this;
}

ImageBuilder& ImageBuilder::field(std::size_t offset, std::size_t width, int value) {
  char text[16];
  const int length = std::snprintf(text, sizeof text, "%d", value);
  // Value 42 in a field four bytes wide becomes '4', '2', 0, 0. Digits beyond the width are
  // dropped, and a number that fills the field has no NUL after it.
  for (std::size_t i = 0; i < width; ++i) {
    bytes_[offset + i] =
        i < static_cast<std::size_t>(length) ? static_cast<unsigned char>(text[i]) : 0;
  }
  return *this;
}

ImageBuilder& ImageBuilder::entry(int index, std::string_view name, int open, int ufid) {
  const std::size_t at = L::entry_offset(index);
  // Cleared first, so that a shorter name leaves no tail of an older one. A name of kNameSize
  // bytes or more fills the field without a NUL.
  std::memset(bytes_.data() + at, 0, L::kNameSize);
  std::memcpy(bytes_.data() + at, name.data(), std::min(name.size(), L::kNameSize));
  field(at + L::kUfidFieldOffset, L::kUfidFieldSize, ufid < 0 ? L::entry_ufid(index) : ufid);
  return field(at + L::kOpenFlagOffset, L::kOpenFlagSize, open);
}

ImageBuilder& ImageBuilder::slot(int inode, int slot, int block) {
  return field(L::slot_offset(inode, slot), L::kSlotSize, block);
}

ImageBuilder& ImageBuilder::link(int inode, int next) {
  return field(L::link_offset(inode), L::kLinkSize, next);
}

ImageBuilder& ImageBuilder::block(int n, std::string_view text) {
  const std::size_t at = L::block_offset(n);
  std::memset(bytes_.data() + at, 0, L::kBlockSize);
  std::memcpy(bytes_.data() + at, text.data(),
              std::min(text.size(), static_cast<std::size_t>(L::kBlockSize)));
  return *this;
}

ImageBuilder& ImageBuilder::bytes(std::size_t offset, std::string_view raw) {
  std::memcpy(bytes_.data() + offset, raw.data(), raw.size());
  return *this;
}

ImageBuilder& ImageBuilder::file(int index, std::string_view name, int open,
                                 std::initializer_list<int> blocks,
                                 std::initializer_list<int> further) {
  return file(index, name, open, std::vector<int>(blocks), std::vector<int>(further));
}

ImageBuilder& ImageBuilder::file(int index, std::string_view name, int open,
                                 const std::vector<int>& blocks, const std::vector<int>& further) {
  entry(index, name, open);
  // The chain starts at the inode numbered by the entry's own ufid. `further` must supply enough
  // inodes for the blocks, since the slot loop indexes this list by k / kSlotsPerInode.
  std::vector<int> inodes{L::entry_ufid(index)};
  inodes.insert(inodes.end(), further.begin(), further.end());
  for (std::size_t i = 0; i + 1 < inodes.size(); ++i) {
    link(inodes[i], inodes[i + 1]);
  }
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    // With four slots to an inode, for example, k = 6 would land in slot 2 of the second inode.
    slot(inodes[k / L::kSlotsPerInode], static_cast<int>(k % L::kSlotsPerInode), blocks[k]);
    bit(blocks[k]);
    const std::string text = std::string(name) + " block " + std::to_string(k) + " is block " +
                             std::to_string(blocks[k]);
    block(blocks[k], text);
  }
  return *this;
}

}  // namespace conform
