// The file table: ten entries of a name, a ufid and an open flag.
#ifndef VDISK_LIBRARY_FILE_TABLE_H_
#define VDISK_LIBRARY_FILE_TABLE_H_

#include <array>
#include <cstddef>

#include "disk_image.h"
#include "layout.h"
#include "messages.h"

namespace vdisk {

// One entry as it reads: the raw name field and the two numbers.
struct Entry {
  std::array<unsigned char, layout::kNameSize> name{};
  int ufid = 0;
  int open_flag = 0;

  bool in_use() const { return ufid != 0; }
  // The name: the field up to its first NUL, or all 12 bytes.
  std::size_t name_length() const;
};

Status read_entry(DiskImage& image, int index, Entry& entry);

// True when entry `index` holds the only ufid it may hold, 308 + 18 * index.
// An entry in use with any other ufid is damaged: the operations that find
// a file by its ufid refuse it, though its chain is still the one from its
// own first inode (walk_entry_chain), which create and delete clear.
inline bool has_own_ufid(int index, const Entry& entry) {
  return entry.ufid == layout::entry_ufid(index);
}

// The first entry in use named exactly `name` (the same test as open and
// delete make: a `name` longer than 12 bytes, or null, names none) into
// `index`, or -1. Prints nothing. Reads at most 13 bytes of `name`.
Status find_file(DiskImage& image, const char* name, int& index);

// Takes the first entry that is free or whose name equals `name` cut to 12
// bytes, clears the chain at that entry's ufid, and writes the entry as a
// closed file. `result` is 0, or -1 when no entry can be taken (nothing is
// written) or `name` is null. Reads at most 12 bytes of `name`.
Status create_file(DiskImage& image, const char* name, int& result, Lines lines = Lines::kPrinted);

// Clears the chain of the first file in use named exactly `name` and frees
// its entry; `result` is 0. Otherwise prints "There isn't any file with such
// a name" and gives -1. Reads at most 13 bytes of `name`.
Status delete_file(DiskImage& image, const char* name, int& result, Lines lines = Lines::kPrinted);

// The number of entries in use, 0 .. 10. Prints nothing.
Status count_files(DiskImage& image, int& count);

// Prints the listing: a rule, "N) NAME" for each file in use, and a footer
// with their number, which `count` receives.
Status list_files(DiskImage& image, int& count);

// Gives the first file in use named exactly `name` the name `new_name`, in
// one write of its name field (the new name padded with NUL bytes); its
// ufid, open flag and chain stay. `result` is 0, or -1 when no file has
// that name or `new_name` is null, empty or longer than 12 bytes (nothing
// is written). Prints nothing. Another file named `new_name` is left as it
// is: a caller that must replace it deletes it first. Reads at most 13
// bytes of each name.
Status rename_file(DiskImage& image, const char* name, const char* new_name, int& result);

// Sets the open flag of the first file in use named exactly `name`; `ufid`
// gets its ufid field. Otherwise prints "There isn't any file with such a
// name" and gives 0.
Status open_file(DiskImage& image, const char* name, int& ufid);

// Clears the open flag of the first file in use whose ufid field is `ufid`;
// `result` is 0. Otherwise prints "There isn't any file with such a ufid"
// and gives -1.
Status close_file(DiskImage& image, int ufid, int& result);

}  // namespace vdisk

#endif  // VDISK_LIBRARY_FILE_TABLE_H_
