#include "footprint.h"

#include <array>
#include <cstring>
#include <sstream>
#include <vector>

#include "layout.h"

namespace vdisk::testing {

namespace {

using namespace layout;

// atoi over at most `width` bytes, written here so that the oracle shares
// no code with the library.
int number(const Image& image, std::size_t offset, std::size_t width) {
  std::size_t i = 0;
  while (i < width && std::strchr(" \t\n\v\f\r", image[offset + i]) != nullptr &&
         image[offset + i] != 0) {
    ++i;
  }
  bool negative = false;
  if (i < width && (image[offset + i] == '+' || image[offset + i] == '-')) {
    negative = image[offset + i] == '-';
    ++i;
  }
  int value = 0;
  for (; i < width && image[offset + i] >= '0' && image[offset + i] <= '9'; ++i) {
    value = value * 10 + (image[offset + i] - '0');
  }
  return negative ? -value : value;
}

int ufid_of(const Image& image, int entry) {
  return number(image, entry_offset(entry) + kUfidFieldOffset, kUfidFieldSize);
}

int flag_of(const Image& image, int entry) {
  return number(image, entry_offset(entry) + kOpenFlagOffset, kOpenFlagSize);
}

std::string name_of(const Image& image, int entry) {
  const char* field = reinterpret_cast<const char*>(image.data() + entry_offset(entry));
  return std::string(field, strnlen(field, kNameSize));
}

// The inodes of the chain from `first`, by the rules every walker keeps.
std::vector<int> chain_of(const Image& image, int first) {
  std::vector<int> chain;
  if (!is_inode(first)) {
    return chain;
  }
  std::array<bool, kInodeCount> seen{};
  for (int inode = first;;) {
    seen[inode_index(inode)] = true;
    chain.push_back(inode);
    const int next = number(image, link_offset(inode), kLinkSize);
    if (!is_further_inode(next) || seen[inode_index(next)]) {
      return chain;
    }
    inode = next;
  }
}

// The first entry in use whose name is exactly `name`, or -1.
int entry_named(const Image& image, const char* name) {
  if (name == nullptr || strnlen(name, kNameSize + 1) > kNameSize) {
    return -1;
  }
  for (int i = 0; i < kEntryCount; ++i) {
    if (ufid_of(image, i) != 0 && name_of(image, i) == name) {
      return i;
    }
  }
  return -1;
}

}  // namespace

Footprint& Footprint::allow(std::size_t offset, std::size_t size) {
  for (std::size_t i = offset; i < offset + size && i < mask_.size(); ++i) {
    mask_[i] = 0xFF;
  }
  return *this;
}

Footprint& Footprint::allow_bits(std::size_t offset, unsigned char bits) {
  mask_[offset] |= bits;
  return *this;
}

Footprint& Footprint::allow_chain(const Image& before, int first) {
  for (int inode : chain_of(before, first)) {
    allow(static_cast<std::size_t>(inode), kInodeSize);
    for (int s = 0; s < kSlotsPerInode; ++s) {
      const int block = number(before, slot_offset(inode, s), kSlotSize);
      if (is_block(block)) {
        allow_bits(static_cast<std::size_t>(bitmap_index(block)), bitmap_mask(block));
      }
    }
  }
  return *this;
}

Footprint Footprint::write_bitmap(int index) {
  Footprint footprint;
  if (index >= 0 && index < static_cast<int>(kBitmapSize)) {
    footprint.allow(static_cast<std::size_t>(index), 1);
  }
  return footprint;
}

Footprint Footprint::block_bit(int block) {
  Footprint footprint;
  if (is_block(block)) {
    footprint.allow_bits(static_cast<std::size_t>(bitmap_index(block)), bitmap_mask(block));
  }
  return footprint;
}

Footprint Footprint::write_block(int block) {
  Footprint footprint = block_bit(block);
  if (is_block(block)) {
    footprint.allow(block_offset(block), kBlockSize);
  }
  return footprint;
}

Footprint Footprint::clear_inode(const Image& before, int inode) {
  return Footprint().allow_chain(before, inode);
}

Footprint Footprint::create(const Image& before, const char* name) {
  Footprint footprint;
  if (name == nullptr) {
    return footprint;
  }
  const std::string cut(name, strnlen(name, kNameSize));
  for (int i = 0; i < kEntryCount; ++i) {
    if (ufid_of(before, i) == 0 || name_of(before, i) == cut) {
      footprint.allow(entry_offset(i), kEntrySize);
      return footprint.allow_chain(before, entry_ufid(i));
    }
  }
  return footprint;
}

Footprint Footprint::remove(const Image& before, const char* name) {
  Footprint footprint;
  const int i = entry_named(before, name);
  if (i >= 0) {
    footprint.allow(entry_offset(i), kEntrySize).allow_chain(before, entry_ufid(i));
  }
  return footprint;
}

Footprint Footprint::open(const Image& before, const char* name) {
  Footprint footprint;
  const int i = entry_named(before, name);
  if (i >= 0) {
    footprint.allow(entry_offset(i) + kOpenFlagOffset, kOpenFlagSize);
  }
  return footprint;
}

Footprint Footprint::close(const Image& before, int ufid) {
  Footprint footprint;
  for (int i = 0; i < kEntryCount; ++i) {
    if (ufid_of(before, i) != 0 && ufid_of(before, i) == ufid) {
      return footprint.allow(entry_offset(i) + kOpenFlagOffset, kOpenFlagSize);
    }
  }
  return footprint;
}

Footprint Footprint::write(const Image& before, int ufid) {
  Footprint footprint;
  int entry = -1;
  for (int i = 0; i < kEntryCount && entry < 0; ++i) {
    if (ufid != 0 && ufid_of(before, i) == ufid && flag_of(before, i) == 1 &&
        ufid == entry_ufid(i)) {
      entry = i;
    }
  }
  if (entry < 0) {
    return footprint;
  }
  // Its own chain: slots and links, and the blocks it lists.
  std::array<bool, kInodeCount> reached{};
  for (int i = 0; i < kEntryCount; ++i) {
    if (ufid_of(before, i) == entry_ufid(i)) {
      for (int inode : chain_of(before, entry_ufid(i))) {
        reached[inode_index(inode)] = true;
      }
    }
  }
  for (int inode : chain_of(before, ufid)) {
    footprint.allow(static_cast<std::size_t>(inode), kInodeSize);
    for (int s = 0; s < kSlotsPerInode; ++s) {
      const int block = number(before, slot_offset(inode, s), kSlotSize);
      if (is_slot_block(block)) {
        footprint.write_block_bytes(block);
      }
    }
  }
  // Further inodes that were blank and in no chain may join it.
  for (int k = inode_index(kFirstFurtherInode); k < kInodeCount; ++k) {
    const std::size_t offset = static_cast<std::size_t>(inode_at(k));
    bool blank = true;
    for (std::size_t b = 0; b < kInodeSize; ++b) {
      blank = blank && before[offset + b] == 0;
    }
    if (blank && !reached[k]) {
      footprint.allow(offset, kInodeSize);
    }
  }
  // Free blocks that a slot can record may be taken.
  for (int block = kFirstDataBlock; block <= kLastSlotBlock; ++block) {
    if ((before[static_cast<std::size_t>(bitmap_index(block))] & bitmap_mask(block)) == 0) {
      footprint.write_block_bytes(block);
    }
  }
  return footprint;
}

void Footprint::write_block_bytes(int block) {
  allow(block_offset(block), kBlockSize);
  allow_bits(static_cast<std::size_t>(bitmap_index(block)), bitmap_mask(block));
}

::testing::AssertionResult Footprint::covers(const Image& before, const Image& after) const {
  std::ostringstream outside;
  int count = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    const unsigned char stray = static_cast<unsigned char>((before[i] ^ after[i]) & ~mask_[i]);
    if (stray != 0 && count++ < 8) {
      outside << " byte " << i << " (" << int{before[i]} << " -> " << int{after[i]} << ");";
    }
  }
  if (count == 0) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << count << " bytes changed outside the footprint:" << outside.str();
}

}  // namespace vdisk::testing
