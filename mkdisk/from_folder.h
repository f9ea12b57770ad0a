// mkdisk -d: the files of a folder, read and checked for a new image
// before anything is made.
#ifndef VDISK_MKDISK_FROM_FOLDER_H_
#define VDISK_MKDISK_FROM_FOLDER_H_

#include <array>
#include <cstddef>

#include "layout.h"
#include "make_image.h"

namespace mkdisk {

// The files of a folder as an image holds them: at most ten, each its name
// and bytes. Large: a program keeps one, not on its stack.
struct Folder {
  std::array<vdisk::FileToPut, vdisk::layout::kEntryCount> files{};
  int count = 0;
  std::array<std::array<char, vdisk::layout::kNameSize + 1>, vdisk::layout::kEntryCount> names{};
  std::array<std::array<unsigned char, vdisk::layout::kLargestFileSize>, vdisk::layout::kEntryCount>
      bytes{};
};

// Reads every entry of the folder `dir` but . and .., in the byte order of
// their names (not the locale's), into `folder`. True when they all fit an
// empty image: each a regular file that can be read, its name of at most
// 12 bytes, no more than ten of them, and all their blocks (64 bytes each,
// rounded up a file) and further inodes within what the disk holds.
// Otherwise prints one line on standard error for each problem, "PROGRAM:
// DIR/NAME: REASON" or "PROGRAM: DIR: REASON", all of them, and gives
// false. `program` names the lines.
bool read_folder(const char* program, const char* dir, Folder& folder);

}  // namespace mkdisk

#endif  // VDISK_MKDISK_FROM_FOLDER_H_
