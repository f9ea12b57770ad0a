// Inode layer: walking, clearing and searching inode chains. It calls the
// bitmap layer to free and test blocks and the text layer for every field.
#include "inodes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "bitmap.h"
#include "text_field.h"

namespace vdisk {

using layout::kInodeSize;
using layout::kSlotSize;
using layout::kSlotsPerInode;

int get_ufid(int entry) {
  const std::int64_t ufid = layout::kFirstInode + std::int64_t{kInodeSize} * entry;
  if (ufid < std::numeric_limits<int>::min() || ufid > std::numeric_limits<int>::max()) {
    return -1;
  }
  return static_cast<int>(ufid);
}

namespace {

// The walk of walk_chain, each link read by `read_link(inode, next)`.
template <typename ReadLink>
Status walk(int first, Chain& chain, ReadLink&& read_link) {
  chain.length = 0;
  chain.end = ChainEnd::kZero;
  chain.next = 0;
  if (!layout::is_inode(first)) {
    return Status::ok();
  }
  int inode = first;
  while (true) {
    chain.inodes[chain.length++] = inode;
    int next;
    VDISK_TRY(read_link(inode, next));
    // A damaged link may name any byte of the disk; only an unvisited
    // further inode continues the chain, so every walk ends.
    chain.next = next;
    if (next == 0) {
      chain.end = ChainEnd::kZero;
      return Status::ok();
    }
    if (!layout::is_further_inode(next)) {
      chain.end = ChainEnd::kBadLink;
      return Status::ok();
    }
    // Chains are short: a look along this one costs less than a set of
    // every inode would. Each inode on it is another, so it ends within
    // the 101 a chain can hold.
    const auto walked = std::span(chain.inodes).first(static_cast<std::size_t>(chain.length));
    if (std::find(walked.begin(), walked.end(), next) != walked.end()) {
      chain.end = ChainEnd::kLoop;
      return Status::ok();
    }
    inode = next;
  }
}

// The slots of the 18 bytes of an inode before its first empty one, 0 .. 7.
int listed_in_inode(const unsigned char* inode) {
  for (int s = 0; s < kSlotsPerInode; ++s) {
    // A field that starts with a digit 1 .. 9 reads as a block number
    // above 0 whatever follows: every slot of a sound file.
    const unsigned char first = inode[s * kSlotSize];
    if ((first < '1' || first > '9') &&
        text::parse_field(std::span(inode + s * kSlotSize, kSlotSize)) == 0) {
      return s;
    }
  }
  return kSlotsPerInode;
}

}  // namespace

Status walk_chain(DiskImage& image, int first, Chain& chain) {
  return walk(first, chain, [&image](int inode, int& next) {
    return text::read_field(image, layout::link_offset(inode), layout::kLinkSize, next);
  });
}

void walk_chain(Metadata metadata, int first, Chain& chain) {
  (void)walk(first, chain, [metadata](int inode, int& next) {
    next = text::parse_field(metadata.subspan(layout::link_offset(inode), layout::kLinkSize));
    return Status::ok();
  });
}

int count_listed_slots(Metadata metadata, const Chain& chain) {
  int count = 0;
  for (int i = 0; i < chain.length; ++i) {
    const int in_inode = listed_in_inode(metadata.data() + chain.inodes[i]);
    count += in_inode;
    if (in_inode < kSlotsPerInode) {
      break;
    }
  }
  return count;
}

Status count_listed_slots(DiskImage& image, const Chain& chain, int& count) {
  count = 0;
  for (int i = 0; i < chain.length; ++i) {
    std::array<unsigned char, kInodeSize> inode;
    VDISK_TRY(image.read(static_cast<std::size_t>(chain.inodes[i]), inode));
    const int in_inode = listed_in_inode(inode.data());
    count += in_inode;
    if (in_inode < kSlotsPerInode) {
      return Status::ok();
    }
  }
  return Status::ok();
}

Status walk_entry_chain(DiskImage& image, int entry, Chain& chain) {
  return walk_chain(image, layout::entry_ufid(entry), chain);
}

namespace {

// True when the 18 bytes of the inode at `raw` are all zero.
bool is_blank(const unsigned char* raw) {
  std::uint64_t first;
  std::uint64_t second;
  std::uint16_t last;
  std::memcpy(&first, raw, sizeof first);
  std::memcpy(&second, raw + 8, sizeof second);
  std::memcpy(&last, raw + 16, sizeof last);
  static_assert(sizeof first + sizeof second + sizeof last == kInodeSize);
  return (first | second | last) == 0;
}

}  // namespace

Status find_free_further_inodes(DiskImage& image, InodeSet& free) {
  std::array<unsigned char, layout::kMetadataSize> metadata;
  VDISK_TRY(image.read(0, metadata));
  InodeSet reached;
  find_reached_inodes(metadata, reached);
  for (int k = 0; k < layout::kInodeCount; ++k) {
    free[k] = is_free_further_inode(metadata, reached, k);
  }
  return Status::ok();
}

void find_reached_inodes(Metadata metadata, InodeSet& reached) {
  reached.fill(false);
  Chain chain;  // one for all the walks: each starts it afresh
  for (int entry = 0; entry < layout::kEntryCount; ++entry) {
    walk_chain(metadata, layout::entry_ufid(entry), chain);
    for (int i = 0; i < chain.length; ++i) {
      reached[layout::inode_index(chain.inodes[i])] = true;
    }
  }
}

bool is_free_further_inode(Metadata metadata, const InodeSet& reached, int k) {
  return k >= layout::inode_index(layout::kFirstFurtherInode) && !reached[k] &&
         is_blank(metadata.data() + layout::inode_at(k));
}

Status find_free_further_inode(DiskImage& image, int& inode) {
  InodeSet free;
  VDISK_TRY(find_free_further_inodes(image, free));
  const auto* const lowest = std::find(free.begin(), free.end(), true);
  inode = lowest == free.end() ? -1 : layout::inode_at(static_cast<int>(lowest - free.begin()));
  return Status::ok();
}

Status clear_inode(DiskImage& image, int inode, Lines lines) {
  Chain chain;
  VDISK_TRY(walk_chain(image, inode, chain));
  for (int i = 0; i < chain.length; ++i) {
    std::array<unsigned char, kInodeSize> raw;
    VDISK_TRY(image.read(static_cast<std::size_t>(chain.inodes[i]), raw));
    // The write-back sends the blank inode before the bits it frees,
    // whichever comes first here.
    const std::array<unsigned char, kInodeSize> zeros{};
    VDISK_TRY(image.write(static_cast<std::size_t>(chain.inodes[i]), zeros));
    std::array<int, kSlotsPerInode> blocks;
    for (int slot = 0; slot < kSlotsPerInode; ++slot) {
      blocks[slot] = text::parse_field(std::span(raw).subspan(slot * kSlotSize, kSlotSize));
    }
    VDISK_TRY(disallocate_blocks(image, blocks, lines));
  }
  return Status::ok();
}

Status get_the_ufid(DiskImage& image, int entry, int position, int& inode) {
  inode = -1;
  if (!layout::is_entry(entry)) {
    return Status::ok();
  }
  int ufid;
  VDISK_TRY(text::read_field(image, layout::entry_offset(entry) + layout::kUfidFieldOffset,
                             layout::kUfidFieldSize, ufid));
  if (ufid == layout::entry_ufid(entry)) {
    Chain chain;
    VDISK_TRY(walk_chain(image, ufid, chain));
    const std::int64_t wanted = position < 1 ? 1 : position;
    if (wanted <= chain.length) {
      inode = chain.inodes[wanted - 1];
      return Status::ok();
    }
  }
  return get_free_ufid(image, inode);
}

Status get_free_ufid(DiskImage& image, int& inode) {
  inode = -1;
  for (int k = 0; k < layout::kInodeCount; ++k) {
    const int candidate = layout::inode_at(k);
    int block;
    VDISK_TRY(text::read_field(image, layout::slot_offset(candidate, 0), kSlotSize, block));
    int state;
    VDISK_TRY(check_for_allocation(image, block, state));
    if (state == 0) {
      inode = candidate;
      return Status::ok();
    }
  }
  return Status::ok();
}

Status go_to_next_ufid(DiskImage& image, int inode, int& next) {
  next = 0;
  const std::int64_t link = std::int64_t{inode} + layout::kLinkOffset;
  if (link < 0 || link + layout::kLinkSize > static_cast<std::int64_t>(layout::kUsedSize)) {
    return Status::ok();
  }
  return text::read_field(image, static_cast<std::size_t>(link), layout::kLinkSize, next);
}

}  // namespace vdisk
