// The picture of the whole disk: one character a block, from the findings of
// the consistency check.
#ifndef VDISK_DISKSHELL_MAP_H_
#define VDISK_DISKSHELL_MAP_H_

#include "check.h"

namespace diskshell {

// Prints the map of `image` on standard output, 32 blocks a row in groups of
// 8 (one bitmap byte each), the first block of each row at its left, then a
// key and a legend of the files. With `colour`, ANSI colours.
void print_map(const vdisk::check::ImageBytes& image, bool colour);

}  // namespace diskshell

#endif  // VDISK_DISKSHELL_MAP_H_
