// The consistency check of a whole image, for diskcheck, diskshell's map
// and the tests. It works on a copy of the image in memory and never
// touches the disk itself.
//
// The check runs in passes named after the structures: the file table
// (T), the chains (L), the block slots (S), the bitmap (B) and the inodes
// (I). Each problem has a stable code, a sentence that names the place and
// what is wrong, a phrase that says what a repair changes, and that repair
// as one change of bytes. Repairs are applied to the copy and the copy is
// checked again, until no repairable problem is left.
#ifndef VDISK_LIBRARY_CHECK_H_
#define VDISK_LIBRARY_CHECK_H_

#include <array>
#include <cstddef>

#include "layout.h"

namespace vdisk::check {

using ImageBytes = std::array<unsigned char, layout::kImageSize>;

enum class Code {
  kBadUfid,          // T01 an entry's ufid field is neither 0 nor its own ufid
  kBadOpenFlag,      // T02 an open flag that is neither 0 nor 1
  kBadLink,          // L01 a link that is neither 0 nor a further inode
  kCycle,            // L02 a link back to an inode of the same chain
  kSharedInode,      // L03 a link to an inode of another file's chain
  kBadSlot,          // S01 a slot that names no block a slot can hold (37 .. 99)
  kListedTwice,      // S02 a block listed a second time, in one file or two
  kSlotAfterEnd,     // S03 a slot that names a block after the file's first empty slot
  kListedButFree,    // B01 a block a file lists whose bit is clear
  kUnlistedBlock,    // B03 an allocated data block that no file lists
  kMetadataBit,      // B04 a bit set for one of blocks 1 .. 36
  kSpareBit,         // B05 mask 0x80 of bitmap byte 127, which is no block
  kOrphanInode,      // I01 a further inode that holds data but is in no chain
  kStaleFirstInode,  // I02 the first inode of a free entry holds data
};

// "T01", "B03", ...
const char* code_name(Code code);
// True for the problems that are safe to repair without a person (-p):
// B03, I01 and T02.
bool is_preen_safe(Code code);

struct Problem {
  Code code;
  // The place and what is wrong, as one sentence without the code and
  // without the repair: "block 45 is marked allocated but no file lists
  // it". NUL-terminated.
  std::array<char, 160> text;
  // What the repair changes, as a phrase: "mark it free". NUL-terminated.
  // diskcheck prints the two as "B03 TEXT (repair: REPAIR)".
  std::array<char, 32> repair;
  // The repair: `size` bytes at `offset` become `bytes`.
  std::size_t offset;
  std::size_t size;
  std::array<unsigned char, layout::kInodeSize> bytes;
};

class Sink {
 public:
  virtual void problem(const Problem& problem) = 0;
  // True once the sink needs no more problems: the check then only counts
  // the rest, without putting their sentences together.
  virtual bool satisfied() const { return false; }
  // False for a sink that uses only the codes and repairs: `text` and
  // `repair` are then left empty, which spares the check putting sentences
  // together.
  virtual bool wants_text() const { return true; }

 protected:
  ~Sink() = default;
};

// What the check learned about each block and file, for a picture of the
// disk. Index 0 of `blocks` is unused.
struct BlockUse {
  signed char owner = -1;      // the entry whose file lists it first, or -1
  unsigned char listings = 0;  // how many slots list it
  bool allocated = false;      // its bitmap bit
};

struct Analysis {
  std::array<BlockUse, layout::kLastBlock + 1> blocks{};
  int files = 0;          // entries in use
  int blocks_in_use = 0;  // blocks that files list
  int problems = 0;
};

// What a picture of the disk shows of one block, from what the check found.
enum class BlockKind {
  kMetadata,       // one of blocks 1 .. 36
  kFree,           // free, and a slot can record it (37 .. 99)
  kBeyondSlots,    // free, and no slot can record it (100 up)
  kFile,           // listed by one slot of a file and allocated
  kUnlisted,       // allocated, listed by no file
  kListedButFree,  // listed by one slot of a file, bit clear
  kListedTwice,    // listed by more than one slot
};

// The picture of the whole disk that a map draws: each block's kind and
// owner, and each entry's file, as data. Index 0 of the block arrays is
// unused.
struct Picture {
  struct File {
    bool in_use = false;                                  // its ufid field reads other than 0
    std::array<unsigned char, layout::kNameSize> name{};  // the raw name field
    std::size_t name_length = 0;                          // up to its first NUL, or 12
    int blocks = 0;                                       // the blocks it is the first to list
  };
  std::array<BlockKind, layout::kLastBlock + 1> kinds{};
  std::array<signed char, layout::kLastBlock + 1> owners{};  // the first lister's entry, or -1
  std::array<File, layout::kEntryCount> files{};
  int files_in_use = 0;
  int blocks_in_use = 0;  // blocks that files list
  int problems = 0;       // what the check counts
};

// Checks `image`, reporting each problem to `sink` (which may be null) in
// pass order, and returns what it learned.
Analysis check_image(const ImageBytes& image, Sink* sink);

// The picture of `image`, from check_image.
Picture picture_of(const ImageBytes& image);

// Repairs a copy: applies the repair of every problem (only the preen-safe
// ones when `preen_only`), checks again, and repeats until no repairable
// problem is left or a round changes nothing. Each problem found in the
// first round goes to `sink`. Returns the analysis of the repaired copy.
Analysis repair_image(ImageBytes& image, bool preen_only, Sink* sink);

}  // namespace vdisk::check

#endif  // VDISK_LIBRARY_CHECK_H_
