// The tests' own model of the disk: how its numbers read, what an entry,
// an inode, a chain and a file are, which further inodes a file may grow
// into, and what makes an image sound. Every oracle and fixture builder of
// the tests reads the format through it.
//
// It takes the sizes and offsets from layout.h, the one description of the
// format, and nothing else from the library: it calls no library function
// and shares no code with the library's readers, so an oracle built on it
// judges the library instead of agreeing with it by construction.
//
// Every function reads only the image it is given and never a byte outside
// the field it names; none of them asserts anything about the image.
#ifndef VDISK_TESTS_SUPPORT_DISK_MODEL_H_
#define VDISK_TESTS_SUPPORT_DISK_MODEL_H_

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "layout.h"

namespace vdisk::testing {

using Image = std::array<unsigned char, layout::kImageSize>;

namespace model {

// ------------------------------------------------------------ numbers

// The value of a decimal text field whose bytes are `field` (1 .. 9 of
// them): leading white space (space, \t, \n, \v, \f, \r), one optional '+'
// or '-', then decimal digits up to the first byte that is not one or the
// end of the field. No digit reads as 0; a '-' negates. This is atoi over
// the field's bytes followed by a NUL, so no byte after the field counts.
int field_value(std::span<const unsigned char> field);
// The field of `width` bytes at `offset` of the image.
int field(const Image& image, std::size_t offset, std::size_t width);

// The `width` bytes that store `value`: its decimal text (a '-' for a
// negative value, no leading zeros), then NUL bytes up to the width; a
// text of exactly `width` characters has no NUL. Nothing when the text is
// longer than the field.
std::optional<std::string> stored(int value, std::size_t width);

// ------------------------------------------------------------ the records

// The bitmap bit of `block` (1 .. 1023; any other number gives false).
bool allocated(const Image& image, int block);

// Entry `entry` (0 .. 9): its name (the name field up to its first NUL, at
// most 12 bytes), the numbers of its ufid field and open flag, in use when
// the ufid field reads other than 0, open when the flag reads 1.
std::string name(const Image& image, int entry);
int ufid_field(const Image& image, int entry);
int open_flag(const Image& image, int entry);
bool in_use(const Image& image, int entry);
bool is_open(const Image& image, int entry);

// Slot `slot` (0 .. 6) and the next-inode link of the inode at `inode`,
// which must lie inside the image.
int slot(const Image& image, int inode, int slot);
int link(const Image& image, int inode);
// True when the 18 bytes of the inode at `inode` are all zero.
bool blank(const Image& image, int inode);

// ------------------------------------------------------------ chains and files

// The chain from `first`: nothing when `first` is no inode position
// (308 + 18 * k, k = 0 .. 109); else `first` and then the inode each link
// names, until a link reads 0, names no further inode (488 .. 2270) or
// names an inode already on this walk.
std::vector<int> chain(const Image& image, int first);
// The chain of entry `entry`: the chain from its own first inode
// 308 + 18 * entry, whatever its ufid field reads and whether it is in use
// or free (create clears the chain there, delete frees it there).
std::vector<int> entry_chain(const Image& image, int entry);

// The numbers the slots of the chain from `first` hold, in chain order, up
// to the first slot that reads 0. A number that names no block is listed
// as it reads.
std::vector<int> blocks(const Image& image, int first);
// The bytes of those blocks, 64 a block; nothing when one of them is no
// block of the disk (1 .. 1023).
std::optional<std::string> contents(const Image& image, int first);

// One flag for each inode position, by its index k.
using InodeSet = std::array<bool, layout::kInodeCount>;

// The inodes on the chain of any of the ten entries.
InodeSet reached(const Image& image);
// The further inodes a file may grow into, lowest first: all 18 bytes
// zero and on no entry's chain (of all ten: in use, free or damaged), so
// that no later create or delete in any entry can blank one.
std::vector<int> free_further_inodes(const Image& image);

// The first entry in use whose name is exactly `name` (a name longer than
// 12 bytes is no entry's), or -1.
int entry_named(const Image& image, std::string_view name);
// The entry a create of `name` takes: the first that is free or whose name
// equals `name` cut to 12 bytes; -1 when there is none.
int entry_to_create(const Image& image, std::string_view name);

// A file in use: its entry, its name and its chain's blocks.
struct File {
  int entry = -1;
  std::string name;
  std::vector<int> blocks;
  std::optional<std::string> contents;
};
// The files in use, in entry order.
std::vector<File> files(const Image& image);

// The bytes of a file of bytes `file` (whole blocks) after a write of
// `data` at `position`: blocks the write adds are zero outside it.
std::string after_write(std::string file, std::string_view data, std::size_t position);

// ------------------------------------------------------------ soundness

// What can be wrong with an image, by the codes diskcheck prints.
enum class Code {
  kT01,  // an entry in use whose ufid field is neither 0 nor its own
  kT02,  // an entry in use whose open flag is neither 0 nor 1
  kT03,  // an entry in use named as an earlier entry in use is (not empty)
  kT04,  // an entry in use whose name is empty
  kL01,  // a link that is neither 0 nor a further inode
  kL02,  // a link back to an inode of the same chain
  kL03,  // a link to an inode of an earlier entry's chain
  kS01,  // a slot before the end that names no block 37 .. 99
  kS02,  // a slot that names a block listed before, in this file or another
  kS03,  // a slot after the file's first empty slot that does not read 0
  kB01,  // a block a file lists whose bit is clear
  kB03,  // a data block whose bit is set but that no file and no orphan lists
  kB04,  // a bit set for one of the blocks 1 .. 36
  kB05,  // mask 0x80 of bitmap byte 127, which is no block
  kI01,  // an orphan chain (see orphan_chains), at its first inode
  kI02,  // the first inode of a free entry whose bytes are not all zero
};

// "T01", "B03", ...
const char* code_name(Code code);
// True for B03 and I01, the only problems that a process killed between
// two of the library's writes may leave.
bool left_by_a_crash(Code code);

// A problem and where it lies: the field it reads wrong (the bitmap byte
// and the block's bit, for a problem of the bitmap).
struct Problem {
  Code code;
  std::size_t offset;
  std::size_t size;
  unsigned char bits = 0xFF;  // the bits of a one-byte place that are wrong
};

// Every problem of the image, in the order of the passes: the entries
// (T), the links of each in-use entry's chain (L), its slots (S), the
// bitmap by block (B), the inodes by offset (I). A sound image has none.
//
// An entry's name problem (T03, T04) lies on its name field.
// An in-use entry's chain is walked from its own first inode and ends at
// its first bad link (L01, L02, or L03, when the inode linked to lies on
// the chain of an earlier entry, or when the file has ended and the inode
// is held by another entry's chain: the first whose file has not ended
// before it, of the entries in use and then of the free entries whose
// first inode is not blank). Its slots up to the first that reads 0
// list the blocks they name, but for S01 and S02 slots, which list
// nothing; every slot after that must read 0. A free entry's first inode
// must be blank (I02); a further inode on a free entry's leftover chain is
// on a chain, not an orphan (I01), since the next create in that entry
// clears it.
std::vector<Problem> problems(const Image& image);
// The codes of `problems`, in order.
std::vector<std::string> codes(const std::vector<Problem>& problems);

// What a sound image is said to hold: the entries in use, and the blocks
// the files list (each once, as problems() counts them).
int files_in_use(const Image& image);
int blocks_in_use(const Image& image);

// ------------------------------------------------------------ orphans and what a repair keeps

// The orphans are the further inodes on no entry's chain (of all ten)
// whose bytes are not all zero. Their chains, each as its inodes in order,
// lowest first inode first: a chain starts at an orphan that no other
// orphan links to (taken lowest first) and follows links to orphans that
// no chain has taken yet; then each cycle of orphans left starts at its
// lowest inode.
std::vector<std::vector<int>> orphan_chains(const Image& image);
// The numbers the slots of `inodes` hold, in order, up to the first that
// reads 0, that name a block a slot can hold (37 .. 99).
std::vector<int> listed(const Image& image, const std::vector<int>& inodes);

// The data blocks that the image holds, lowest first: each block 37 .. 99
// that the chain of an entry in use lists (as blocks() reads it), and each
// allocated one that an orphan chain or the leftover chain of a free entry
// lists. A repair that has room keeps the bytes of each of them in a file.
std::vector<int> held_blocks(const Image& image);

// True when the image has room for every copy and found file a repair may
// make: free blocks a slot can name (bit clear, named by no slot of any
// inode) for each slot of a chain (of an entry, or an orphan chain) before
// its end that names no block or a block a chain before it listed, blank
// further inodes on no chain for each inode that a chain shares with one
// before it, and free entries with a blank first inode for every orphan
// chain.
bool has_room_to_keep(const Image& image);

}  // namespace model
}  // namespace vdisk::testing

#endif  // VDISK_TESTS_SUPPORT_DISK_MODEL_H_
