// The consistency check of a whole image, for diskcheck, diskshell's map
// and the tests. It works on a copy of the image in memory and never
// touches the disk itself.
//
// The check runs in passes named after the structures: the file table
// (T), the chains (L), the block slots (S), the bitmap (B) and the inodes
// (I). Each problem has a stable code, a sentence that names the place and
// what is wrong, a phrase that says what a repair changes, and that repair
// as a list of changes of bytes. A repair keeps every byte that a file or
// an orphan still holds while there is room for it: a block two files list
// is copied for the second, a tail of inodes two chains share is copied
// for the second, and a chain of inodes that no entry reaches becomes a
// found file in a free entry. Repairs are made in a copy, which is checked
// again until no problem that may be repaired is left.
#ifndef VDISK_LIBRARY_CHECK_H_
#define VDISK_LIBRARY_CHECK_H_

#include <array>
#include <cstddef>
#include <span>

#include "layout.h"
#include "write_back.h"

namespace vdisk::check {

using ImageBytes = std::array<unsigned char, layout::kImageSize>;

// The bytes that the check reads and a repair may change: the metadata and
// the blocks a slot can name, 37 .. 99 (bytes 0 .. 6,335). A repair never
// changes a byte past them.
inline constexpr std::size_t kRepairableSize = layout::block_offset(layout::kLastSlotBlock + 1);

enum class Code {
  kBadUfid,          // T01 an entry's ufid field is neither 0 nor its own ufid
  kBadOpenFlag,      // T02 an open flag that is neither 0 nor 1
  kSameName,         // T03 an entry in use named as an earlier entry in use is
  kEmptyName,        // T04 an entry in use whose name is empty
  kBadLink,          // L01 a link that is neither 0 nor a further inode
  kCycle,            // L02 a link back to an inode of the same chain
  kSharedInode,      // L03 a link to an inode of another file's chain
  kBadSlot,          // S01 a slot that names no block a slot can hold (37 .. 99)
  kListedTwice,      // S02 a block listed a second time, in one file or two
  kSlotAfterEnd,     // S03 a slot that names a block after the file's first empty slot
  kListedButFree,    // B01 a block a file lists whose bit is clear
  kUnlistedBlock,    // B03 an allocated data block that no file and no orphan lists
  kMetadataBit,      // B04 a bit set for one of blocks 1 .. 36
  kSpareBit,         // B05 mask 0x80 of bitmap byte 127, which is no block
  kOrphanInode,      // I01 a chain of further inodes that hold data but no entry reaches
  kStaleFirstInode,  // I02 the first inode of a free entry holds data
};

// "T01", "B03", ...
const char* code_name(Code code);
// True for the problems that are safe to repair without a person (-p):
// B03, I01 and T02.
bool is_preen_safe(Code code);

// What a repair does with the data that no file holds, the orphan chains
// of I01.
enum class Policy {
  // Keeps it: each orphan chain that lists an allocated block no file
  // lists becomes a found file in a free entry. What diskcheck -y does.
  kKeep,
  // Lets it go: the orphan chains are blanked, and the blocks only they
  // listed are then freed, as if the interrupted write that left them had
  // never begun. What diskcheck -p does.
  kRollBack,
};

// One change that a repair makes: the bytes at `offset` become `bytes`,
// or rather the bits of `mask` in each of them (0xFF: the whole byte; a
// change of one bitmap bit has the block's mask). `bytes` lies in the
// check's own memory or in the image checked, and holds only while the
// sink looks at the problem.
struct Change {
  std::size_t offset = 0;
  std::span<const unsigned char> bytes;
  unsigned char mask = 0xFF;
};

struct Problem {
  Code code;
  // Which one of its code's problems it is: the entry (T), the inode
  // index 0 .. 109 of the link (L) or of the first inode (I), inode index
  // * 7 + slot (S), the block (B01 .. B04), 1024 for B05. Two problems
  // with the same code and place are the same problem.
  int place;
  // The place and what is wrong, as one sentence without the code and
  // without the repair: "block 45 is marked allocated but no file lists
  // it". NUL-terminated.
  std::array<char, 160> text;
  // What the repair changes, as a phrase: "mark it free", "copy block 37
  // to block 52 for entry 1". NUL-terminated. diskcheck prints the two as
  // "B03 TEXT (repair: REPAIR)".
  std::array<char, 160> repair;
  // The repair, made in this order; within bytes 0 .. kRepairableSize - 1.
  // Holds only while the sink looks at the problem. A repair of I01 that
  // blanks its chain has one change of 18 bytes for each inode of it.
  std::span<const Change> changes;
  // Set by repair_image when it has made the repair; false for a problem
  // that is only found.
  bool repaired = false;
};

// Makes the changes of `problem`'s repair in `image`.
void apply_repair(ImageBytes& image, const Problem& problem);

class Sink {
 public:
  virtual void problem(const Problem& problem) = 0;
  // True once the sink needs no more problems: the check then only counts
  // the rest, without putting their sentences or repairs together.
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
  unsigned char listings = 0;  // how many slots list it: 0, 1, or 2 for more than one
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
// pass order with the repair that `policy` makes of it, and returns what
// it learned. The repairs of one check never take the same free block,
// inode, entry or found name twice. The policy changes only the repair of
// I01; what the check finds is the same under both.
Analysis check_image(const ImageBytes& image, Sink* sink, Policy policy = Policy::kKeep);

// The picture of `image`, from check_image.
Picture picture_of(const ImageBytes& image);

// Repairs `image` in place, in rounds: each round checks it and makes the
// repair of every problem it may (only the preen-safe ones, under
// kRollBack, when `preen_only`; every one, under kKeep, otherwise) whose
// changes touch no byte or bit that a repair of the same round changed;
// the others wait for a round that finds them afresh. It stops after a
// round that repairs nothing. Every repair it makes goes to `sink` (which
// may be null) as it is made, with `repaired` set, so that every byte it
// changes belongs to a problem the sink was given; every problem it may
// not repair goes to the sink once, in the round that first finds it.
// Returns the analysis of the repaired image.
Analysis repair_image(ImageBytes& image, bool preen_only, Sink* sink);

// The most runs repair_runs makes: a run of metadata ends at a byte that
// is the same, and a block is one run.
inline constexpr std::size_t kMostRepairRuns = layout::kMetadataSize / 2 + layout::kDataBlockCount;

// The runs of bytes in which `repaired` differs from `old`, for an
// opening's apply(), whose write-back sends them in its crash order: the
// blocks' contents, then the bits that come on with the file table and the
// inodes, then the bits that go. Metadata run by run, a block whole; bytes
// past 65,471 are not looked at. The runs point into `repaired`. Stopped
// after any of the write-back's transfers, they leave the problems not yet
// repaired and at worst blocks marked allocated that no file lists: a
// copied block is written before its bit and its slot, and a freed one
// loses its bit after every slot that named it is gone. Fills the first
// runs of `runs` and gives how many.
std::size_t repair_runs(const ImageBytes& old, const ImageBytes& repaired,
                        std::span<ByteRun, kMostRepairRuns> runs);

}  // namespace vdisk::check

#endif  // VDISK_LIBRARY_CHECK_H_
