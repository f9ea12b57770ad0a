// File contents: a file's size, and writing and printing its bytes. A file
// is the blocks its chain's slots name, in order, up to the first empty
// slot; its size is 64 bytes a block.
#ifndef VDISK_LIBRARY_CONTENTS_H_
#define VDISK_LIBRARY_CONTENTS_H_

#include "disk_image.h"
#include "messages.h"

namespace vdisk {

// 64 times the number of blocks of the file in use whose ufid field is
// `ufid` (a full last inode included), or -1 when no file in use has that
// ufid. An entry whose ufid field is not its own prints "The file table
// entry of this file is damaged" and gives -1.
Status file_size(DiskImage& image, int ufid, int& size);

// Writes bytes 0 .. length - 1 of `data` to bytes position .. position +
// length - 1 of the open file whose ufid field is `ufid`, reading no more
// than `length` bytes of `data`. Existing blocks keep their bytes outside
// that range; empty slots up to the end of the range receive the lowest
// free blocks, zero outside the range; the chain grows by the lowest free
// further inode when its last inode is full.
//
// Each entry whose ufid field is `ufid` but that is free or not open prints
// "The file that you are trying to write is not opened"; one with a
// damaged ufid field prints the damaged-entry line. A negative position, a
// null `data` with a positive length, a slot that names no data block, and
// a disk with no block a slot can record (37 .. 99) or no free further
// inode each print one line; so does a position at or past byte 4,032,
// the end of the largest file, which no slot can reach: that write is
// refused before anything changes. A full disk stops the write there and
// keeps what was written before it.
//
// `written`, when given, receives the number of the caller's bytes that
// landed in the file: `length` for a whole write, fewer when the disk was
// full or a slot named no data block, and -1 when the write was refused
// before it began (not open, damaged entry, negative position or one past
// the largest file, no data).
Status write_file(DiskImage& image, int ufid, const unsigned char* data, int length, int position,
                  int* written = nullptr);

// write_file for the file in use at entry `index` (0 .. 9), whatever its
// open flag reads: for a caller that keeps its own handles on files (the
// mount), and so must neither need nor touch the flag that other users of
// the image set. A free entry or one whose ufid field is not its own is
// refused (`written` -1) without a line; every other line and result is
// write_file's, and with kSilent it prints none.
Status write_entry_file(DiskImage& image, int index, const unsigned char* data, int length,
                        int position, int* written = nullptr, Lines lines = Lines::kPrinted);

// Cuts the file in use whose ufid field is `ufid` to the blocks that hold
// its bytes 0 .. size - 1, size / 64 of them rounded up; the bytes of the
// last block kept past `size` become zero, so that the file reads as zeros
// there as a cut file does. The file need not be open. Its blocks wholly
// past the end are freed: first the chain ends before the inodes that hold
// none of the kept blocks, then the slots past the end in the last kept
// inode are emptied, then the dropped inodes are blanked, then the blocks'
// bits are cleared in one write, so that a crash between leaves at worst
// blocks marked allocated that no file lists and further inodes that no
// chain reaches.
// A size at or past the file's end changes nothing: growing is a write of
// zeros. `result` is 0, or -1 when no file in use has that ufid, its entry
// is damaged or `size` is negative; nothing is printed.
Status truncate_file(DiskImage& image, int ufid, int size, int& result);

// truncate_file for the file in use at entry `index` (0 .. 9): a free
// entry, or one whose ufid field is not its own, gives -1.
Status truncate_entry_file(DiskImage& image, int index, int size, int& result);

// Prints, whole, every block of the open file `ufid` that holds a byte of
// position .. position + length - 1, up to the end of the file. The not-open
// line reads "The file that you are trying to read is not opened". Nothing
// is written. `refused`, when given, becomes true when the read was refused
// (not open, damaged entry, negative position), else false.
Status read_file(DiskImage& image, int ufid, int length, int position, bool* refused = nullptr);

}  // namespace vdisk

#endif  // VDISK_LIBRARY_CONTENTS_H_
