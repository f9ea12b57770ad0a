// Inode chains: the inodes that record a file's blocks, seven slots each,
// linked from the file's first inode through next-inode links.
#ifndef VDISK_LIBRARY_INODES_H_
#define VDISK_LIBRARY_INODES_H_

#include <array>
#include <span>

#include "disk_image.h"
#include "layout.h"
#include "messages.h"

namespace vdisk {

// The inodes of one chain in order. No chain is longer than the first
// inode and the 100 further inodes.
// How a walk of a chain ended.
enum class ChainEnd {
  kZero,     // a link that reads 0: the chain's own end
  kBadLink,  // a link that names no further inode (488 .. 2270)
  kLoop,     // a link back to an inode already on the walk
};

struct Chain {
  static constexpr int kMaxLength = layout::kInodeCount - layout::kEntryCount + 1;
  std::array<int, kMaxLength> inodes{};
  int length = 0;
  ChainEnd end = ChainEnd::kZero;
  int next = 0;  // what the last inode's link reads
};

// 308 + 18 * entry, the ufid of an entry; -1 when that is no int.
int get_ufid(int entry);

// The inodes of the chain that starts at `first`: nothing when `first` is
// not an inode position; else `first`, then the inode each link names. A
// link of 0, a link that is not a further inode (488 .. 2270) and a link
// back to an inode of this walk all end the chain; `end` says which, and
// `next` what that link read. Every walk of a chain, the check's too, is
// this one.
Status walk_chain(DiskImage& image, int first, Chain& chain);

// The metadata, bytes 0 .. 2,303, as an operation's own copy holds them:
// what walk_chain, count_listed_slots and find_free_further_inodes read
// without a transfer a field, for the write, which works on such a copy.
using Metadata = std::span<const unsigned char, layout::kMetadataSize>;

// walk_chain over a copy of the metadata.
void walk_chain(Metadata metadata, int first, Chain& chain);

// The number of a file's blocks on `chain`: its slots, in chain order, up
// to the first one that reads 0 (a slot that names no block counts, as it
// reads). Every count of a file's blocks is this one: on the image, or on
// a copy of the metadata.
Status count_listed_slots(DiskImage& image, const Chain& chain, int& count);
int count_listed_slots(Metadata metadata, const Chain& chain);

// The chain of entry `entry` (0 .. 9): the chain from the entry's own
// first inode, 308 + 18 * entry, whatever its ufid field reads and whether
// it is in use or free. Create clears the chain there and delete frees it
// there, so this is the chain that the entry's next create or delete
// changes: an entry whose ufid field is damaged still owns it, and a free
// entry's leftover chain is cleared by the next create in that entry.
// Every view of an entry's blocks walks this chain. Requires
// layout::is_entry(entry).
Status walk_entry_chain(DiskImage& image, int entry, Chain& chain);

// One flag for each inode of the inode area, by its index (inode_index).
using InodeSet = std::array<bool, layout::kInodeCount>;

// The further inodes that a file may grow into: all 18 bytes zero, and
// reached by no entry's chain (walk_entry_chain, of all ten entries: in
// use, free or damaged), so that no later create or delete can blank one
// that a file grew into. First inodes are never in the set.
Status find_free_further_inodes(DiskImage& image, InodeSet& free);

// That test an inode at a time, over a copy of the metadata: the inodes
// the ten entries' chains reach, then whether the inode of index `k`
// (0 .. 109) is a free further inode, given them.
void find_reached_inodes(Metadata metadata, InodeSet& reached);
bool is_free_further_inode(Metadata metadata, const InodeSet& reached, int k);

// The lowest inode of find_free_further_inodes, or -1 when there is none.
Status find_free_further_inode(DiskImage& image, int& inode);

// Frees the blocks the chain from `inode` records and blanks its inodes.
// For each inode in turn: its 18 bytes become NUL bytes, then each of its
// seven slots goes to disallocate_block, which prints "This number is not
// on the range of our disk" for each slot outside 1 .. 1023, empty ones
// included. An `inode` that is not an inode position does nothing.
Status clear_inode(DiskImage& image, int inode, Lines lines = Lines::kPrinted);

// The inode at chain `position` of entry `entry`'s file, position 1 (or
// less) being its first inode. A free entry, an entry whose ufid field is
// not its own ufid, or a chain shorter than `position` gives what
// get_free_ufid gives. An entry index outside 0 .. 9 gives -1 and reads
// nothing.
Status get_the_ufid(DiskImage& image, int entry, int position, int& inode);

// The first inode of the inode area whose first slot names a block in
// 1 .. 1023 whose bit is clear, or -1. Each first slot outside that range
// prints the range line once.
Status get_free_ufid(DiskImage& image, int& inode);

// The number in the next-inode link of the inode at `inode`, taken as it
// reads. An offset whose link bytes lie outside the disk gives 0 and reads
// nothing.
Status go_to_next_ufid(DiskImage& image, int inode, int& next);

}  // namespace vdisk

#endif  // VDISK_LIBRARY_INODES_H_
