// Inode chains: the inodes that record a file's blocks, seven slots each,
// linked from the file's first inode through next-inode links.
#ifndef VDISK_LIBRARY_INODES_H_
#define VDISK_LIBRARY_INODES_H_

#include <array>

#include "disk_image.h"
#include "layout.h"

namespace vdisk {

// The inodes of one chain in order. No chain is longer than the first
// inode and the 100 further inodes.
struct Chain {
  static constexpr int kMaxLength = layout::kInodeCount - layout::kEntryCount + 1;
  std::array<int, kMaxLength> inodes{};
  int length = 0;
};

// 308 + 18 * entry, the ufid of an entry; -1 when that is no int.
int get_ufid(int entry);

// The inodes of the chain that starts at `first`: nothing when `first` is
// not an inode position; else `first`, then the inode each link names. A
// link of 0, a link that is not a further inode (488 .. 2270) and a link
// back to an inode of this walk all end the chain.
Status walk_chain(DiskImage& image, int first, Chain& chain);

// Frees the blocks the chain from `inode` records and blanks its inodes.
// For each inode in turn: its 18 bytes become NUL bytes, then each of its
// seven slots goes to disallocate_block, which prints "This number is not
// on the range of our disk" for each slot outside 1 .. 1023, empty ones
// included. An `inode` that is not an inode position does nothing.
Status clear_inode(DiskImage& image, int inode);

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
