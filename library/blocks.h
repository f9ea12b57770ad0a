// Whole-block transfer: 64 bytes between a caller and one block.
#ifndef VDISK_LIBRARY_BLOCKS_H_
#define VDISK_LIBRARY_BLOCKS_H_

#include "disk_image.h"

namespace vdisk {

// Writes the 64 bytes at `data` into `block`, then sets the block's bit.
// Any block from 1 to 1023 is accepted, the metadata blocks included. A
// block outside that range prints "This number is not on the range of our
// disk"; a null `data` prints "There are no bytes to write". Either way
// nothing is written, and `refused`, when given, becomes true (else false).
// Reads exactly 64 bytes of `data`.
Status write_block(DiskImage& image, int block, const unsigned char* data, bool* refused = nullptr);

// Prints `block` as "read block N" and "string of that block=TEXT", TEXT
// being its bytes up to the first NUL and at most 64 of them. A block whose
// bit is clear prints "That block is empty" and is not read; a block outside
// 1 .. 1023 prints the range line. For either, `refused`, when given,
// becomes true (else false).
Status read_block(DiskImage& image, int block, bool* refused = nullptr);

// Prints the two lines of a block's contents, as read_block does.
void print_block(int block, const unsigned char* bytes);

}  // namespace vdisk

#endif  // VDISK_LIBRARY_BLOCKS_H_
