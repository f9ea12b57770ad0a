// Images for the cases, built a field at a time with the format's own
// positions (library/layout.h): a line a bit, an entry, a slot, a link or
// a block's text.
#ifndef VDISK_CONFORM_IMAGE_H_
#define VDISK_CONFORM_IMAGE_H_

#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "kit.h"

namespace conform {

class ImageBuilder {
 public:
  // 65,536 zero bytes: the empty image.
  ImageBuilder();

  ImageBuilder& bit(int block, bool allocated = true);
  // The bits of blocks first .. last.
  ImageBuilder& bits(int first, int last, bool allocated = true);
  // A decimal text field of `width` bytes at `offset`, as the library
  // writes one: the digits, then NULs to the end of the field.
  ImageBuilder& field(std::size_t offset, std::size_t width, int value);
  // Entry `index`: its name field (the bytes of `name`, NULs after them),
  // its ufid field (-1 for its own, 308 + 18 * index) and its open flag.
  ImageBuilder& entry(int index, std::string_view name, int open = 0, int ufid = -1);
  ImageBuilder& slot(int inode, int slot, int block);
  ImageBuilder& link(int inode, int next);
  // Block `n` holds `text`, then zeros.
  ImageBuilder& block(int n, std::string_view text);
  ImageBuilder& bytes(std::size_t offset, std::string_view raw);

  // A whole file in entry `index`: its entry, its blocks in the slots of
  // its first inode and then of `further` inodes, linked in order, their
  // bits set, each block holding a line that names it.
  ImageBuilder& file(int index, std::string_view name, int open, std::initializer_list<int> blocks,
                     std::initializer_list<int> further = {});
  ImageBuilder& file(int index, std::string_view name, int open, const std::vector<int>& blocks,
                     const std::vector<int>& further);

  const Bytes& image() const { return bytes_; }
  operator Disk() const { return bytes_; }

 private:
  Bytes bytes_;
};

}  // namespace conform

#endif  // VDISK_CONFORM_IMAGE_H_
