// The allocation bitmap: one bit a block, set when the block is allocated.
#ifndef VDISK_LIBRARY_BITMAP_H_
#define VDISK_LIBRARY_BITMAP_H_

#include <span>

#include "disk_image.h"
#include "messages.h"

namespace vdisk {

// The bitmap byte at `index` (0 .. 127) into `value`. An index outside the
// bitmap prints "This is out of the range of bitmap", reads nothing and
// gives 0.
Status read_bitmap(DiskImage& image, int index, unsigned char& value);
// Stores `value` as the bitmap byte at `index`. An index outside 0 .. 127
// prints "This is out of the range of bitmap" and writes nothing.
Status write_bitmap(DiskImage& image, int index, unsigned char value);

// Sets or clears the bit of `block`, leaving the other seven bits of its
// byte as they are. A byte that keeps its value is left as it is.
// A block outside 1 .. 1023 prints "This number is not on the range of our
// disk" and touches nothing. `refused`, when given, becomes true for such a
// block and false otherwise.
Status allocate_block(DiskImage& image, int block, bool* refused = nullptr);
Status disallocate_block(DiskImage& image, int block, bool* refused = nullptr);

// Clears the bits of `blocks` in order, printing (with kPrinted) the range
// line for each one outside 1 .. 1023, and writes the changed bitmap bytes
// in one write.
Status disallocate_blocks(DiskImage& image, std::span<const int> blocks,
                          Lines lines = Lines::kPrinted);

// `state` becomes 1 when `block` is allocated and 0 when it is free; a block
// outside 1 .. 1023 prints the range line above and gives -1.
Status check_for_allocation(DiskImage& image, int block, int& state);

// The lowest free block of the data region (37 .. 1023), or -1.
Status find_free_block(DiskImage& image, int& block);
// The same from block `from` (37 .. 1023) on: a search that goes on where
// the last one stopped, for an operation that only takes blocks.
Status find_free_block_from(DiskImage& image, int from, int& block);
// Keeps, at the front of `blocks` and in their order, those that are
// blocks of the disk marked allocated; `count` is their number. Reads the
// bitmap once and prints nothing.
Status keep_allocated(DiskImage& image, std::span<int> blocks, std::size_t& count);
// The number of free blocks of the data region, 0 .. 987.
Status find_number_of_free_blocks(DiskImage& image, int& count);

}  // namespace vdisk

#endif  // VDISK_LIBRARY_BITMAP_H_
