// Builds disk images byte by byte for tests: each setter is one line of a
// test, so a damaged image is one row of a table. Numbers are stored as
// the tests' model of the disk stores them (disk_model.h).
#ifndef VDISK_TESTS_SUPPORT_IMAGE_BUILDER_H_
#define VDISK_TESTS_SUPPORT_IMAGE_BUILDER_H_

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "disk_model.h"
#include "layout.h"

namespace vdisk::testing {

class ImageBuilder {
 public:
  ImageBuilder() : image_{} {}
  explicit ImageBuilder(const Image& image) : image_(image) {}

  // Raw bytes at an offset, exactly as given (embedded NULs included).
  ImageBuilder& bytes(std::size_t offset, std::string_view raw);
  ImageBuilder& bitmap_byte(int index, unsigned char value);
  // Sets, or clears, the bit of each block.
  ImageBuilder& allocated(std::initializer_list<int> blocks);
  ImageBuilder& freed(std::initializer_list<int> blocks);
  ImageBuilder& allocated_range(int first, int last);
  // Entry `index` with raw fields: each text is padded with NUL bytes to
  // its field's width (a 12-byte name gets no NUL).
  ImageBuilder& entry(int index, std::string_view name, std::string_view ufid_field,
                      std::string_view open_flag);
  // A sound file in entry `index`: its name, its own ufid, closed or open.
  ImageBuilder& file(int index, std::string_view name, bool open = false);
  // Slot `slot` of the inode at `inode`, raw (two bytes, NUL-padded).
  ImageBuilder& slot(int inode, int slot, std::string_view raw);
  // The slots of the inode from slot 0 on, as numbers that fit a slot
  // (-9 .. 99); also sets the bits of those that are blocks.
  ImageBuilder& blocks(int inode, std::initializer_list<int> numbers);
  // The inode's 18 bytes as NUL bytes.
  ImageBuilder& blank(int inode);
  // The next-inode link of the inode, raw (four bytes, NUL-padded).
  ImageBuilder& link(int inode, std::string_view raw);
  // The link as a number that fits it (-999 .. 9999).
  ImageBuilder& link(int inode, int next);
  // The contents of block n, from its first byte.
  ImageBuilder& block(int n, std::string_view contents);

  const Image& image() const { return image_; }
  Image& image() { return image_; }

 private:
  ImageBuilder& field(std::size_t offset, std::size_t width, std::string_view raw);

  Image image_;
};

// Four sound files of 8 blocks each, as the library writes them one after
// another: alpha, beta, gamma and delta in entries 0 to 3, file i in
// blocks 37 + 8i .. 44 + 8i, its first seven in its first inode and the
// eighth in further inode 488 + 18i. Block n holds the text "NAME k" for
// its place k in the file (and zeros after it).
ImageBuilder four_files();

// The bytes of a region of an image, for comparing one record.
std::string region(const Image& image, std::size_t offset, std::size_t size);

}  // namespace vdisk::testing

#endif  // VDISK_TESTS_SUPPORT_IMAGE_BUILDER_H_
