// What each byte of the image is, by name, and a DiskImage that shows every
// transfer the layers make, field by field.
#ifndef VDISK_DISKSHELL_TRACE_H_
#define VDISK_DISKSHELL_TRACE_H_

#include <cstddef>
#include <span>
#include <string>

#include "disk_image.h"

namespace diskshell {

// The smallest named part of the image that holds a byte: one bitmap byte,
// one field of an entry or an inode, the spare bytes, a block of the data
// region, or the unused last 64 bytes.
struct Place {
  enum class Kind { kBitmap, kName, kUfid, kOpenFlag, kSlot, kLink, kSpare, kBlock, kUnused };
  Kind kind;
  std::size_t begin;  // the part's first byte
  std::size_t size;   // and its length
  int number;         // bitmap index, entry index, inode offset or block number
  int slot;           // the slot of a kSlot, else 0
  std::string name;   // "bitmap byte 4 (blocks 33-40)", "entry 0 ufid field", "inode 308 slot 2"
};

// The place of byte `offset`, 0 .. 65,535.
Place place_of(std::size_t offset);

// A name for the bytes [offset, offset + length): the place's name when they
// are exactly one place ("inode 488 link"), the record when they are one
// whole entry or inode ("entry 0"), the block when they are one aligned
// block ("block 37"), else the byte range and the places at its two ends.
std::string describe(std::size_t offset, std::size_t length);

// "33 30 38 00": the bytes in hex, at most the first 64 of them.
std::string hex(std::span<const unsigned char> bytes);

// Passes every transfer to `below` and, while `on`, prints one line for it
// on standard error: read or write, offset, length, the name of what it
// touches and its bytes.
class TracingImage final : public vdisk::DiskImage {
 public:
  TracingImage(vdisk::DiskImage& below, bool on) : below_(below), on_(on) {}
  ~TracingImage() = default;

  vdisk::Status read(std::size_t offset, std::span<unsigned char> out) override;
  vdisk::Status write(std::size_t offset, std::span<const unsigned char> data) override;

 private:
  void show(const char* what, std::size_t offset, std::span<const unsigned char> bytes,
            const vdisk::Status& status) const;

  vdisk::DiskImage& below_;
  bool on_;
};

}  // namespace diskshell

#endif  // VDISK_DISKSHELL_TRACE_H_
