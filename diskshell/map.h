// The map of the whole disk: one character a block, drawn from the picture
// the check makes of it.
#ifndef VDISK_DISKSHELL_MAP_H_
#define VDISK_DISKSHELL_MAP_H_

#include "check.h"

namespace diskshell {

// The map's character for `block` (1 .. 1023): '#' metadata, '.' free,
// '-' free where no slot can record it, 'A' .. 'J' a block of entry 0 ..
// 9's file, '+' allocated and listed by no file, '!' listed but free, '*'
// listed twice.
char map_symbol(const vdisk::check::Picture& picture, int block);

// Prints the map of a picture of the disk on standard output, 32 blocks a
// row in groups of 8 (one bitmap byte each), the first block of each row at
// its left, then a key, a legend of the files and the check's counts. Each
// run of rows whose blocks are all free and beyond what a slot can record
// (the rows from block 129 on, unless a block there is in use or in
// trouble) is one line, so that the map of a sound disk fits 80 x 24. With
// `colour`, ANSI colours.
void print_map(const vdisk::check::Picture& picture, bool colour);

}  // namespace diskshell

#endif  // VDISK_DISKSHELL_MAP_H_
