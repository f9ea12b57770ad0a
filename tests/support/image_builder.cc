/*
 * Assembles a disk image in memory by overwriting chosen bytes of one array, so sound and damaged
 * disks are described the same way. Text goes through `field`, which clears the field and then
 * copies with `bytes`; numbers are first turned into stored text by `number`. The bitmap setters
 * change the array directly instead. The setters return the builder, so calls chain and take
 * effect in the order written.
 */
#include "image_builder.h"

#include <cassert>
#include <cstring>
#include <optional>
#include <string>

namespace vdisk::testing {

namespace {

// A number in the stored form of a field of `width`, which it must fit.
std::string number(int value, std::size_t width) {
  const std::optional<std::string> text = model::stored(value, width);
  // Where assertions are compiled out, a number that does not fit becomes an empty text, and so a
  // field of NUL bytes.
  assert(text.has_value());
  return text.value_or("");
}

}  // namespace

ImageBuilder& ImageBuilder::bytes(std::size_t offset, std::string_view raw) {
  assert(offset + raw.size() <= image_.size());
  std::memcpy(image_.data() + offset, raw.data(), raw.size());
  return *this;
}

ImageBuilder& ImageBuilder::field(std::size_t offset, std::size_t width, std::string_view raw) {
  assert(raw.size() <= width);
  // Clearing the whole width first keeps an earlier, longer text from showing through: "7" stored
  // over "12" gives '7' and a NUL, not "72".
  std::memset(image_.data() + offset, 0, width);
  return bytes(offset, raw);
}

ImageBuilder& ImageBuilder::bitmap_byte(int index, unsigned char value) {
  image_[static_cast<std::size_t>(index)] = value;
  return *this;
}

ImageBuilder& ImageBuilder::allocated(std::initializer_list<int> blocks) {
  for (int n : blocks) {
    // OR keeps the other bits of the byte, so calls add up and a block named twice does no harm.
    image_[static_cast<std::size_t>(layout::bitmap_index(n))] |= layout::bitmap_mask(n);
  }
  return *this;
}

ImageBuilder& ImageBuilder::freed(std::initializer_list<int> blocks) {
  for (int n : blocks) {
    image_[static_cast<std::size_t>(layout::bitmap_index(n))] &=
        static_cast<unsigned char>(~layout::bitmap_mask(n));
  }
  return *this;
}

ImageBuilder& ImageBuilder::allocated_range(int first, int last) {
  // Both ends are included; a `last` below `first` sets nothing.
  for (int n = first; n <= last; ++n) {
    allocated({n});
  }
  return *this;
}

ImageBuilder& ImageBuilder::entry(int index, std::string_view name, std::string_view ufid_field,
                                  std::string_view open_flag) {
  // The three fields are written independently and nothing checks that they agree, so an entry may
  // contradict itself or its index.
  const std::size_t offset = layout::entry_offset(index);
  field(offset, layout::kNameSize, name);
  field(offset + layout::kUfidFieldOffset, layout::kUfidFieldSize, ufid_field);
  return field(offset + layout::kOpenFlagOffset, layout::kOpenFlagSize, open_flag);
}

ImageBuilder& ImageBuilder::file(int index, std::string_view name, bool open) {
  // The ufid is derived from the index, which ties the entry to its own first inode. Only the
  // entry is written: slots, link and bitmap bits need calls of their own.
  return entry(index, name, number(layout::entry_ufid(index), layout::kUfidFieldSize),
               number(open ? 1 : 0, layout::kOpenFlagSize));
}

ImageBuilder& ImageBuilder::slot(int inode, int slot, std::string_view raw) {
  return field(layout::slot_offset(inode, slot), layout::kSlotSize, raw);
}

ImageBuilder& ImageBuilder::blocks(int inode, std::initializer_list<int> numbers) {
  int s = 0;
  for (int n : numbers) {
    slot(inode, s++, number(n, layout::kSlotSize));
    // A number that is no block is still stored in its slot but sets no bit, so a bad slot can be
    // planted without indexing the bitmap with it.
    if (layout::is_block(n)) {
      allocated({n});
    }
  }
  return *this;
}

ImageBuilder& ImageBuilder::link(int inode, std::string_view raw) {
  return field(layout::link_offset(inode), layout::kLinkSize, raw);
}

ImageBuilder& ImageBuilder::blank(int inode) {
  // The 18 bytes include the link as well as the slots, so a link set earlier is lost.
  return bytes(static_cast<std::size_t>(inode), std::string(layout::kInodeSize, '\0'));
}

ImageBuilder& ImageBuilder::link(int inode, int next) {
  return link(inode, number(next, layout::kLinkSize));
}

ImageBuilder& ImageBuilder::block(int n, std::string_view contents) {
  assert(contents.size() <= static_cast<std::size_t>(layout::kBlockSize));
  // Unlike `field`, this clears nothing: a text shorter than the block leaves the earlier bytes
  // after it in place.
  return bytes(layout::block_offset(n), contents);
}

ImageBuilder four_files() {
  static constexpr const char* kNames[] = {"alpha", "beta", "gamma", "delta"};
  ImageBuilder builder;
  for (int i = 0; i < 4; ++i) {
    // For gamma, i = 2: block is 37 + 16 = 53, so blocks 53 to 59 fill its first inode and block
    // 60 goes into further inode 488 + 36 = 524.
    const int first = layout::entry_ufid(i);
    const int further = layout::kFirstFurtherInode + layout::kInodeSize * i;
    const int block = layout::kFirstDataBlock + 8 * i;
    builder.file(i, kNames[i])
        .blocks(first, {block, block + 1, block + 2, block + 3, block + 4, block + 5, block + 6})
        .link(first, further)
        .blocks(further, {block + 7});
    for (int k = 0; k < 8; ++k) {
      builder.block(block + k, std::string(kNames[i]) + " " + std::to_string(k));
    }
  }
  return builder;
}

std::string region(const Image& image, std::size_t offset, std::size_t size) {
  // The explicit size keeps NUL bytes, so a comparison covers the padding too. The caller must
  // keep the region inside the image.
  return std::string(reinterpret_cast<const char*>(image.data()) + offset, size);
}

}  // namespace vdisk::testing
