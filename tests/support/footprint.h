// The footprint oracle: which bits of the image a public operation may
// change, computed from the image before the call by the tests' model of
// the disk (disk_model.h), independent of the library.
//
// A footprint is a mask a byte: the bits that may differ afterwards. It is
// deliberately generous within what the operation owns (a whole slot, a
// whole inode) and strict outside it.
#ifndef VDISK_TESTS_SUPPORT_FOOTPRINT_H_
#define VDISK_TESTS_SUPPORT_FOOTPRINT_H_

#include <gtest/gtest.h>

#include <cstddef>

#include "disk_model.h"

namespace vdisk::testing {

class Footprint {
 public:
  Footprint() = default;

  // What each operation may change on `before`.
  static Footprint none() { return Footprint(); }
  static Footprint write_bitmap(int index);
  static Footprint block_bit(int block);  // allocate, disallocate
  static Footprint write_block(int block);
  static Footprint clear_inode(const Image& before, int inode);
  static Footprint create(const Image& before, const char* name);
  static Footprint remove(const Image& before, const char* name);  // my_delete
  static Footprint open(const Image& before, const char* name);
  static Footprint close(const Image& before, int ufid);
  static Footprint write(const Image& before, int ufid);

  Footprint& allow(std::size_t offset, std::size_t size);
  Footprint& allow_bits(std::size_t offset, unsigned char bits);

  // Passes when every changed bit lies in the footprint.
  ::testing::AssertionResult covers(const Image& before, const Image& after) const;
  // True when every bit of the place of `problem` lies in the footprint:
  // the operation owns what is wrong there.
  bool owns(const model::Problem& problem) const;

 private:
  Footprint& allow_chain(const Image& before, int first);
  // A data block's 64 bytes and its bit.
  void write_block_bytes(int block);

  Image mask_{};
};

}  // namespace vdisk::testing

#endif  // VDISK_TESTS_SUPPORT_FOOTPRINT_H_
