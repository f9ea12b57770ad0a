// Views of the disk: the answers to the questions the tools ask of an
// image. How much can still be stored, which inodes and blocks an entry's
// chain records, which files list a block, what an inode holds, and what a
// byte of the image is. Each view only reads, through the layers below it,
// and none prints anything but the free-space report.
#ifndef VDISK_LIBRARY_VIEWS_H_
#define VDISK_LIBRARY_VIEWS_H_

#include <array>
#include <cstddef>
#include <span>

#include "disk_image.h"
#include "file_table.h"
#include "inodes.h"
#include "layout.h"

namespace vdisk {

// ------------------------------------------------------------ the space left

struct SpaceReport {
  int free_blocks = 0;          // free blocks of the data region, 37 .. 1023
  int free_entries = 0;         // entries whose ufid field reads 0, of 10
  int free_further_inodes = 0;  // further inodes a file may grow into, of 100
  int free_slot_blocks = 0;     // free blocks that a slot can record, 37 .. 99
};

// What the image can still store: the free further inodes are those of
// find_free_further_inodes. Reads the metadata only; prints nothing.
Status space_report(DiskImage& image, SpaceReport& report);

// Prints the free-space report on standard output, four lines: a rule of
// 54 hyphens, "--> The total number of blocks of our system is 1024",
// "    from which the N are free" for `free_blocks`, and the rule again.
void print_space_report(int free_blocks);

// ------------------------------------------------------------- the table

// The ten entries as they read, in entry order.
Status read_table(DiskImage& image, std::array<Entry, layout::kEntryCount>& entries);

// -------------------------------------------------------------- one entry

struct EntryView {
  std::array<unsigned char, layout::kEntrySize> raw{};  // its 18 bytes
  Entry entry;                                          // the fields as they read
};

// Entry `index`. Requires layout::is_entry(index). Whether it is in use,
// open, or damaged (in use with a ufid field that is not its own) is the
// Entry's: in_use(), open_flag == 1, has_own_ufid().
Status view_entry(DiskImage& image, int index, EntryView& view);

// -------------------------------------------------------------- one inode

struct InodeView {
  std::array<unsigned char, layout::kInodeSize> raw{};  // its 18 bytes
  std::array<int, layout::kSlotsPerInode> slots{};      // each slot as it reads
  int link = 0;                                         // the link as it reads
};

// The inode at `inode`. Requires layout::is_inode(inode).
Status view_inode(DiskImage& image, int inode, InodeView& view);

// ------------------------------------------------------- an entry's chain

struct ChainView {
  Entry entry;  // the entry as it reads
  Chain chain;  // walk_entry_chain: from the entry's own first inode
  // The slots and the link of each inode of the chain, as they read.
  std::array<InodeView, Chain::kMaxLength> inodes{};
  // The file's blocks: the slots of the chain before its first empty one.
  int blocks = 0;
};

// The chain of entry `index`, free or in use, with every slot and link.
// Requires layout::is_entry(index).
Status view_chain(DiskImage& image, int index, ChainView& view);

// ------------------------------------------------------ a file's bytes

class ContentsSink {
 public:
  // One block of the file, in order: its number and its 64 bytes.
  virtual void block(int number, std::span<const unsigned char> bytes) = 0;

 protected:
  ~ContentsSink() = default;
};

// The bytes of entry `index`'s file, 64 a block: each block its chain's
// slots name before the first empty one, in order, to `sink`, as the block
// holds them (a file holds whole blocks, so the zeros past what was
// written come along). A slot that names no block of the data region
// (37 .. 1023) gives 64 zero bytes. Requires layout::is_entry(index).
Status read_contents(DiskImage& image, int index, ContentsSink& sink);

// ------------------------------------------------- a file's name on the host

// Room for the longest host name of a file: twelve bytes, each escaped.
inline constexpr std::size_t kHostNameSize = layout::kNameSize * 4 + 1;

// The name a file named `raw` (its name field up to its first NUL) has as
// a host file, as the mount shows it and unpack writes it: its bytes as
// they are, but '/', '\' and every byte that is not printable ASCII
// written \xHH, the empty name written \x00, and "." and ".." written
// wholly escaped, so that every name is a host file name of its own. Into
// `out`, NUL-terminated; true when any byte was escaped.
bool host_name(std::span<const unsigned char> raw, std::span<char, kHostNameSize> out);

// ------------------------------------------------------ a block's listings

// One slot of a file's chain that names a block.
struct Listing {
  int entry = 0;           // the file's entry, 0 .. 9
  Entry file;              // and that entry as it reads
  int inode = 0;           // the inode that holds the slot
  int slot = 0;            // the slot, 0 .. 6
  int position = 0;        // the slot's place in the chain from 0: bytes 64 * position on
  bool after_end = false;  // the slot lies after the file's first empty slot
};

class ListingSink {
 public:
  virtual void listing(const Listing& listing) = 0;

 protected:
  ~ListingSink() = default;
};

// Gives `sink` every slot that names `block` in the chain of a file in use,
// entry by entry and in chain order, and sets `allocated` to the block's
// bit (1 or 0). A free entry lists nothing. Requires layout::is_block(block).
Status find_listings(DiskImage& image, int block, int& allocated, ListingSink& sink);

// ------------------------------------------------------ what a byte is

// The smallest named part of the image that holds a byte: one bitmap byte,
// one field of an entry or an inode, the spare bytes, a block of the data
// region, or the unused last 64 bytes.
struct Place {
  enum class Kind { kBitmap, kName, kUfid, kOpenFlag, kSlot, kLink, kSpare, kBlock, kUnused };
  Kind kind = Kind::kUnused;
  std::size_t begin = 0;  // the part's first byte
  std::size_t size = 0;   // and its length
  int number = 0;         // bitmap index, entry index, inode offset or block number
  int slot = 0;           // the slot of a kSlot, else 0
  // "bitmap byte 4 (blocks 33-40)", "entry 0 ufid field", "inode 308 slot 2".
  std::array<char, 48> name{};
};

// The place of byte `offset`, 0 .. 65,535.
Place place_of(std::size_t offset);

// A name for the bytes [offset, offset + length) of the image, which must
// lie within its 65,536 bytes: the place's name when they are exactly one
// place ("inode 488 link"), the place and the bytes within it when they lie
// inside one ("block 40 bytes 0-9"), the record when they are one whole
// entry or inode ("entry 0"), the block when they are one aligned block
// ("block 3 (metadata)"), else the byte range and the places at its two
// ends. "no bytes" for a length of 0.
using Description = std::array<char, 128>;
Description describe(std::size_t offset, std::size_t length);

}  // namespace vdisk

#endif  // VDISK_LIBRARY_VIEWS_H_
