/*
 * Builds, from the image before an operation, a mask of the bits that the operation may change,
 * then judges the image after it, or a problem found in an image, against that mask. Each
 * operation's function finds its target through the model and grants nothing when there is none. A
 * mask is an upper bound: covers() also accepts an operation that changed less or nothing. Grants
 * only add bits, so their order does not matter.
 */
#include "footprint.h"

#include <cstring>
#include <sstream>
#include <string_view>

#include "disk_model.h"
#include "layout.h"

namespace vdisk::testing {

using namespace layout;

Footprint& Footprint::allow(std::size_t offset, std::size_t size) {
  for (std::size_t i = offset; i < offset + size && i < mask_.size(); ++i) {
    mask_[i] = 0xFF;
  }
  return *this;
}

// Or-ing keeps the grants of other blocks that share the bitmap byte. Unlike allow(), this does
// not clip, so the offset must lie inside the mask.
Footprint& Footprint::allow_bits(std::size_t offset, unsigned char bits) {
  mask_[offset] |= bits;
  return *this;
}

// Grants each inode whole but only the bitmap bit of a block, so a change to the block's data
// still counts as stray. Slots after an empty one are read too, so a block listed behind a gap is
// granted as well.
Footprint& Footprint::allow_chain(const Image& before, int first) {
  for (int inode : model::chain(before, first)) {
    allow(static_cast<std::size_t>(inode), kInodeSize);
    for (int s = 0; s < kSlotsPerInode; ++s) {
      const int block = model::slot(before, inode, s);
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
  // Cuts the name as entry_to_create does, so a longer name can still take the entry that holds
  // its first 12 bytes.
  const int i = model::entry_to_create(before, std::string_view(name, strnlen(name, kNameSize)));
  if (i >= 0) {
    footprint.allow(entry_offset(i), kEntrySize).allow_chain(before, entry_ufid(i));
  }
  return footprint;
}

namespace {

// The entry a call by `name` acts on: the first in use named exactly so.
int entry_named(const Image& before, const char* name) {
  // Looking one byte past the field keeps a long name too long: its 13 bytes equal no entry's
  // name, where a cut to 12 could match one.
  return name == nullptr
             ? -1
             : model::entry_named(before, std::string_view(name, strnlen(name, kNameSize + 1)));
}

}  // namespace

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
    // A ufid of 0 finds nothing, since in_use needs a nonzero field. The field need not be the
    // entry's own ufid, as write() requires.
    if (model::in_use(before, i) && model::ufid_field(before, i) == ufid) {
      return footprint.allow(entry_offset(i) + kOpenFlagOffset, kOpenFlagSize);
    }
  }
  return footprint;
}

Footprint Footprint::write(const Image& before, int ufid) {
  Footprint footprint;
  // The entry written: the first whose ufid field is `ufid`, its own, and
  // whose file is open.
  int entry = -1;
  for (int i = 0; i < kEntryCount && entry < 0; ++i) {
    // An entry whose field holds another entry's ufid is passed over and the search goes on.
    if (ufid != 0 && model::ufid_field(before, i) == ufid && ufid == entry_ufid(i) &&
        model::is_open(before, i)) {
      entry = i;
    }
  }
  if (entry < 0) {
    return footprint;
  }
  // Its own chain: slots and links, and the blocks it lists.
  for (int inode : model::entry_chain(before, entry)) {
    footprint.allow(static_cast<std::size_t>(inode), kInodeSize);
    for (int s = 0; s < kSlotsPerInode; ++s) {
      const int block = model::slot(before, inode, s);
      if (is_slot_block(block)) {
        footprint.write_block_bytes(block);
      }
    }
  }
  // The further inodes it may grow into.
  for (int inode : model::free_further_inodes(before)) {
    footprint.allow(static_cast<std::size_t>(inode), kInodeSize);
  }
  // Free blocks that a slot can record may be taken.
  for (int block = kFirstDataBlock; block <= kLastSlotBlock; ++block) {
    // Judged by the image before the write: a block whose bit was already set is granted only if
    // the entry's own chain names it.
    if (!model::allocated(before, block)) {
      footprint.write_block_bytes(block);
    }
  }
  return footprint;
}

void Footprint::write_block_bytes(int block) {
  allow(block_offset(block), kBlockSize);
  allow_bits(static_cast<std::size_t>(bitmap_index(block)), bitmap_mask(block));
}

bool Footprint::owns(const model::Problem& problem) const {
  for (std::size_t i = problem.offset; i < problem.offset + problem.size; ++i) {
    // All the wrong bits must be granted: with bits 0x30, a mask byte of 0x10 does not own the
    // problem, while 0x70 does.
    if (i >= mask_.size() || (mask_[i] & problem.bits) != problem.bits) {
      return false;
    }
  }
  return true;
}

::testing::AssertionResult Footprint::covers(const Image& before, const Image& after) const {
  std::ostringstream outside;
  int count = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    // Keeps the bits that differ and are not granted: 0x01 turning into 0x07 under mask 0x02
    // leaves 0x04 as stray.
    const unsigned char stray = static_cast<unsigned char>((before[i] ^ after[i]) & ~mask_[i]);
    // The count rises for each stray byte, but only the first eight are spelled out in the
    // message.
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
