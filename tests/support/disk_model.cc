/*
 * Reads a disk image as plain bytes and derives its files, chains, blocks and soundness problems
 * without changing it. Numbers come out of the image through field(), which parses text fields;
 * chain() follows the links between inodes, and the block, content and orphan functions build on
 * it. Soundness runs ordered passes, each relying on arrays that earlier ones filled, and collects
 * problems as it goes. held_blocks() and has_room_to_keep() work apart from it, on the same
 * chains, and tell what a repair must preserve and whether it has the space.
 */
#include "disk_model.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdlib>

namespace vdisk::testing::model {

using namespace layout;

namespace {

std::size_t ufid_offset(int entry) { return entry_offset(entry) + kUfidFieldOffset; }
std::size_t flag_offset(int entry) { return entry_offset(entry) + kOpenFlagOffset; }

}  // namespace

// Parsing stops at the first byte that cannot continue the number: "12" and a NUL give 12, "7x"
// gives 7, and a field with no leading number gives 0. Nine digits at most keep the result within
// a 32-bit int.
int field_value(std::span<const unsigned char> field) {
  assert(!field.empty() && field.size() <= 9);
  // The value is what atoi makes of the field's bytes and one NUL after
  // them: no byte past the field takes part.
  std::array<char, 10> text{};
  std::copy(field.begin(), field.end(), text.begin());
  return std::atoi(text.data());
}

int field(const Image& image, std::size_t offset, std::size_t width) {
  // Comparing width with the bytes left, rather than adding it to offset, keeps the check from
  // wrapping around.
  assert(offset <= image.size() && width <= image.size() - offset);
  return field_value(std::span(image).subspan(offset, width));
}

// The inverse of field_value for a field of this width: 64 at width 4 becomes "64" and two NULs. A
// text that fills the width exactly has no NUL, and a longer one gives no value instead of being
// cut.
std::optional<std::string> stored(int value, std::size_t width) {
  std::string text = std::to_string(value);
  if (text.size() > width) {
    return std::nullopt;
  }
  text.resize(width, '\0');
  return text;
}

bool allocated(const Image& image, int block) {
  // is_block goes first so that a number outside the bitmap never becomes an index.
  return is_block(block) &&
         (image[static_cast<std::size_t>(bitmap_index(block))] & bitmap_mask(block)) != 0;
}

std::string name(const Image& image, int entry) {
  const auto* field = reinterpret_cast<const char*>(image.data() + entry_offset(entry));
  const std::string_view all(field, kNameSize);
  // A name that fills the field has no NUL; find then returns npos and substr keeps all kNameSize
  // bytes.
  return std::string(all.substr(0, all.find('\0')));
}

int ufid_field(const Image& image, int entry) {
  return field(image, ufid_offset(entry), kUfidFieldSize);
}

int open_flag(const Image& image, int entry) {
  return field(image, flag_offset(entry), kOpenFlagSize);
}

// A damaged ufid field that parses as 0 makes the entry count as free, while any other value, even
// a wrong one, counts as in use.
bool in_use(const Image& image, int entry) { return ufid_field(image, entry) != 0; }

bool is_open(const Image& image, int entry) { return open_flag(image, entry) == 1; }

int slot(const Image& image, int inode, int slot) {
  return field(image, slot_offset(inode, slot), kSlotSize);
}

int link(const Image& image, int inode) { return field(image, link_offset(inode), kLinkSize); }

// Looks at raw bytes, not parsed values, so an inode whose fields hold the character '0' is not
// blank. An inode's number is also its byte offset in the image.
bool blank(const Image& image, int inode) {
  const std::span<const unsigned char> bytes =
      std::span(image).subspan(static_cast<std::size_t>(inode), kInodeSize);
  return std::all_of(bytes.begin(), bytes.end(), [](unsigned char c) { return c == 0; });
}

// Gives each inode once, in link order, and stops quietly at a bad link or at one leading back
// into the chain, so it ends on any image. A first that is no inode gives an empty chain.
std::vector<int> chain(const Image& image, int first) {
  std::vector<int> inodes;
  InodeSet seen{};
  for (int inode = first; is_inode(inode) && !seen[inode_index(inode)];) {
    seen[inode_index(inode)] = true;
    inodes.push_back(inode);
    const int next = link(image, inode);
    if (!is_further_inode(next)) {
      break;
    }
    inode = next;
  }
  return inodes;
}

std::vector<int> entry_chain(const Image& image, int entry) {
  return chain(image, entry_ufid(entry));
}

// The first zero slot ends the file, even when more inodes follow: slots 70, 71, 0, 72 give 70 and
// 71. Numbers are returned unchecked, so callers must test them before using them as blocks.
std::vector<int> blocks(const Image& image, int first) {
  std::vector<int> numbers;
  for (int inode : chain(image, first)) {
    for (int s = 0; s < kSlotsPerInode; ++s) {
      const int number = slot(image, inode, s);
      if (number == 0) {
        return numbers;
      }
      numbers.push_back(number);
    }
  }
  return numbers;
}

// One number that is no block makes the whole contents unknown, whereas a file without blocks
// gives an empty string. The length is a multiple of kBlockSize, since the image holds no finer
// size here.
std::optional<std::string> contents(const Image& image, int first) {
  std::string bytes;
  for (int block : blocks(image, first)) {
    if (!is_block(block)) {
      return std::nullopt;
    }
    const auto* data = reinterpret_cast<const char*>(image.data() + block_offset(block));
    bytes.append(data, kBlockSize);
  }
  return bytes;
}

// Entries are not asked whether they are in use, so inodes still linked from a free entry's first
// inode count as reached and are not orphans.
InodeSet reached(const Image& image) {
  InodeSet on_a_chain{};
  for (int entry = 0; entry < kEntryCount; ++entry) {
    for (int inode : entry_chain(image, entry)) {
      on_a_chain[inode_index(inode)] = true;
    }
  }
  return on_a_chain;
}

std::vector<int> free_further_inodes(const Image& image) {
  const InodeSet on_a_chain = reached(image);
  std::vector<int> free;
  for (int inode = kFirstFurtherInode; inode <= kLastInode; inode += kInodeSize) {
    // Both tests are needed: a chain may run through a blank inode, and a non-blank one off every
    // chain is an orphan.
    if (blank(image, inode) && !on_a_chain[inode_index(inode)]) {
      free.push_back(inode);
    }
  }
  return free;
}

// A name too long for the field matches nothing, unlike in entry_to_create, which cuts it first.
int entry_named(const Image& image, std::string_view name) {
  if (name.size() > kNameSize) {
    return -1;
  }
  for (int entry = 0; entry < kEntryCount; ++entry) {
    // The parameter hides the function called name, hence the qualified call.
    if (in_use(image, entry) && model::name(image, entry) == name) {
      return entry;
    }
  }
  return -1;
}

// Takes the lowest entry that is either free or already bears the cut name. With entry 0 free and
// the name at entry 1, the answer is 0; -1 means that no entry will do.
int entry_to_create(const Image& image, std::string_view name) {
  const std::string_view cut = name.substr(0, kNameSize);
  for (int entry = 0; entry < kEntryCount; ++entry) {
    if (!in_use(image, entry) || model::name(image, entry) == cut) {
      return entry;
    }
  }
  return -1;
}

std::vector<File> files(const Image& image) {
  std::vector<File> found;
  for (int entry = 0; entry < kEntryCount; ++entry) {
    if (in_use(image, entry)) {
      // The chain starts at the ufid that the entry's position gives, not at the stored one, so a
      // wrong stored ufid does not change which blocks are read.
      found.push_back({entry, name(image, entry), blocks(image, entry_ufid(entry)),
                       contents(image, entry_ufid(entry))});
    }
  }
  return found;
}

// Grows the file with zeros to the end of the block in which the write ends, and never shrinks it.
// A write ending one byte into a block thus adds that whole block. The growth also brings position
// within the string, which replace requires.
std::string after_write(std::string file, std::string_view data, std::size_t position) {
  const std::size_t end = position + data.size();
  const std::size_t whole = (end + kBlockSize - 1) / kBlockSize * kBlockSize;
  if (file.size() < whole) {
    file.resize(whole, '\0');
  }
  return file.replace(position, data.size(), data);
}

// ------------------------------------------------------------ soundness

const char* code_name(Code code) {
  switch (code) {
    case Code::kT01:
      return "T01";
    case Code::kT02:
      return "T02";
    case Code::kT03:
      return "T03";
    case Code::kT04:
      return "T04";
    case Code::kL01:
      return "L01";
    case Code::kL02:
      return "L02";
    case Code::kL03:
      return "L03";
    case Code::kS01:
      return "S01";
    case Code::kS02:
      return "S02";
    case Code::kS03:
      return "S03";
    case Code::kB01:
      return "B01";
    case Code::kB03:
      return "B03";
    case Code::kB04:
      return "B04";
    case Code::kB05:
      return "B05";
    case Code::kI01:
      return "I01";
    case Code::kI02:
      return "I02";
  }
  return "?";
}

// I02, leftover data behind a free entry, is not among these: only set bits that nothing lists or
// holds, and orphan chains, are.
bool left_by_a_crash(Code code) { return code == Code::kB03 || code == Code::kI01; }

namespace {

// What the passes learn of the image as they go.
class Soundness {
 public:
  explicit Soundness(const Image& image) : image_(image) {}

  // Call once per object, as the result is moved out. find_holders() must precede links(), which
  // consults holder_, and both listed_ and held_ must be complete before bitmap() judges a set
  // bit. Links of all entries are checked before any slots, so link problems come first in the
  // result.
  std::vector<Problem> run() {
    entries();
    find_holders();
    std::array<std::vector<int>, kEntryCount> chains;
    for (int entry = 0; entry < kEntryCount; ++entry) {
      if (in_use(image_, entry)) {
        chains[static_cast<std::size_t>(entry)] = links(entry);
      }
    }
    for (int entry = 0; entry < kEntryCount; ++entry) {
      slots(chains[static_cast<std::size_t>(entry)]);
    }
    orphans_ = orphan_chains(image_);
    for (const std::vector<int>& orphans : orphans_) {
      for (int block : listed(image_, orphans)) {
        held_[static_cast<std::size_t>(block)] = true;
      }
    }
    // Blocks listed behind free entries are held as well, so their set bits are not reported as
    // B03; inodes() reports the leftover inode itself.
    for (int entry = 0; entry < kEntryCount; ++entry) {
      if (!in_use(image_, entry)) {
        for (int block : listed(image_, entry_chain(image_, entry))) {
          held_[static_cast<std::size_t>(block)] = true;
        }
      }
    }
    bitmap();
    inodes();
    return std::move(found_);
  }

  // Meaningful only after run(). A block listed by several slots counts once.
  int listed_blocks() const {
    return static_cast<int>(std::count(listed_.begin(), listed_.end(), true));
  }

 private:
  // bits narrows a problem to part of a byte; the default covers whole bytes.
  void add(Code code, std::size_t offset, std::size_t size, unsigned char bits = 0xFF) {
    found_.push_back({code, offset, size, bits});
  }

  void entries() {
    for (int entry = 0; entry < kEntryCount; ++entry) {
      const int ufid = ufid_field(image_, entry);
      if (ufid == 0) {
        continue;
      }
      // An entry's position fixes its ufid, so any other nonzero value is a problem, though the
      // entry still takes part in the later passes.
      if (ufid != entry_ufid(entry)) {
        add(Code::kT01, ufid_offset(entry), kUfidFieldSize);
      }
      const int flag = open_flag(image_, entry);
      if (flag != 0 && flag != 1) {
        add(Code::kT02, flag_offset(entry), kOpenFlagSize);
      }
      const std::string own = name(image_, entry);
      bool earlier = false;
      // The later entry gets the blame: if entries 2 and 5 share a name, only 5 is reported. Empty
      // names skip the search, so two nameless entries give T04 twice and no T03.
      for (int before = 0; before < entry && !own.empty(); ++before) {
        earlier = earlier || (in_use(image_, before) && name(image_, before) == own);
      }
      if (own.empty()) {
        add(Code::kT04, entry_offset(entry), kNameSize);
      } else if (earlier) {
        add(Code::kT03, entry_offset(entry), kNameSize);
      }
    }
  }

  // Which entry's chain holds each inode: the first whose file has not
  // ended before it, of the entries in use and then of the free entries
  // whose first inode is not blank; -1 for none.
  void find_holders() {
    holder_.fill(-1);
    // Entries in use claim inodes first, so a leftover chain can hold only what they leave.
    for (const bool used : {true, false}) {
      for (int entry = 0; entry < kEntryCount; ++entry) {
        if (in_use(image_, entry) != used || (!used && blank(image_, entry_ufid(entry)))) {
          continue;
        }
        bool ended = false;
        for (int inode : entry_chain(image_, entry)) {
          // ended is tested before this inode's own slots are read, so the inode in which the file
          // ends is still held. With the zero slot in the second of three inodes, the third is not
          // held by this entry.
          if (!ended && holder_[static_cast<std::size_t>(inode_index(inode))] < 0) {
            holder_[static_cast<std::size_t>(inode_index(inode))] = entry;
          }
          for (int s = 0; s < kSlotsPerInode; ++s) {
            ended = ended || slot(image_, inode, s) == 0;
          }
        }
      }
    }
  }

  // The chain of an entry in use, cut at its first bad link: L03 also when
  // its file has ended and the inode linked to is held by another chain.
  std::vector<int> links(int entry) {
    std::vector<int> inodes;
    InodeSet mine{};
    bool ended = false;
    for (int inode = entry_ufid(entry);;) {
      mine[inode_index(inode)] = true;
      on_a_chain_[inode_index(inode)] = true;
      inodes.push_back(inode);
      for (int s = 0; s < kSlotsPerInode; ++s) {
        ended = ended || slot(image_, inode, s) == 0;
      }
      const int next = link(image_, inode);
      if (next == 0) {
        break;
      }
      const std::size_t at = link_offset(inode);
      if (!is_further_inode(next)) {
        add(Code::kL01, at, kLinkSize);
        break;
      }
      // This must come before the L03 test: the chain's own inodes are in on_a_chain_ too, and a
      // loop would otherwise be reported as L03.
      if (mine[inode_index(next)]) {
        add(Code::kL02, at, kLinkSize);
        break;
      }
      const int holder = holder_[static_cast<std::size_t>(inode_index(next))];
      // Suppose entry 0's file has ended but its chain links to an inode that entry 3's file uses.
      // The holder is 3, so entry 0 is cut with L03 and entry 3 keeps the inode; without the
      // holder test, entry 0 would claim it first and entry 3 be blamed. An inode already on a
      // walked chain is refused whether or not the file has ended.
      if ((ended && holder >= 0 && holder != entry) || on_a_chain_[inode_index(next)]) {
        add(Code::kL03, at, kLinkSize);
        break;
      }
      inode = next;
    }
    return inodes;
  }

  // ended carries over from inode to inode, so a nonzero slot anywhere past the first zero is S03.
  // Bad and repeated numbers do not end the file. The first slot to name a block owns it, and
  // later ones get S02.
  void slots(const std::vector<int>& inodes) {
    bool ended = false;
    for (int inode : inodes) {
      for (int s = 0; s < kSlotsPerInode; ++s) {
        const int number = slot(image_, inode, s);
        const std::size_t at = slot_offset(inode, s);
        if (ended) {
          if (number != 0) {
            add(Code::kS03, at, kSlotSize);
          }
        } else if (number == 0) {
          // A zero slot has to be caught before the range test, and is_slot_block has to pass
          // before the number indexes listed_.
          ended = true;
        } else if (!is_slot_block(number)) {
          add(Code::kS01, at, kSlotSize);
        } else if (listed_[static_cast<std::size_t>(number)]) {
          add(Code::kS02, at, kSlotSize);
        } else {
          listed_[static_cast<std::size_t>(number)] = true;
        }
      }
    }
  }

  // Each block yields at most one problem, and its mask tells apart two wrong bits in the same
  // byte. Blocks before kFirstDataBlock must have clear bits, whether or not anything lists them.
  void bitmap() {
    for (int block = kFirstBlock; block <= kLastBlock; ++block) {
      const bool set = allocated(image_, block);
      const bool listed = listed_[static_cast<std::size_t>(block)];
      const auto byte = static_cast<std::size_t>(bitmap_index(block));
      if (block < kFirstDataBlock) {
        if (set) {
          add(Code::kB04, byte, 1, bitmap_mask(block));
        }
      } else if (listed && !set) {
        add(Code::kB01, byte, 1, bitmap_mask(block));
      } else if (!listed && set && !held_[static_cast<std::size_t>(block)]) {
        add(Code::kB03, byte, 1, bitmap_mask(block));
      }
    }
    if ((image_[kBitmapSize - 1] & 0x80) != 0) {
      add(Code::kB05, kBitmapSize - 1, 1, 0x80);
    }
  }

  void inodes() {
    for (int entry = 0; entry < kEntryCount; ++entry) {
      if (!in_use(image_, entry) && !blank(image_, entry_ufid(entry))) {
        add(Code::kI02, static_cast<std::size_t>(entry_ufid(entry)), kInodeSize);
      }
    }
    // One problem per orphan chain, placed at its first inode; orphan_chains() never gives an
    // empty chain, so front() is valid.
    for (const std::vector<int>& orphans : orphans_) {
      add(Code::kI01, static_cast<std::size_t>(orphans.front()), kInodeSize);
    }
  }

  const Image& image_;
  std::vector<Problem> found_;
  std::array<bool, kLastBlock + 1> listed_{};
  std::array<bool, kLastBlock + 1> held_{};  // listed by an orphan or a leftover chain
  std::vector<std::vector<int>> orphans_;
  // Unlike reached(), this holds only the chains of entries in use, as cut by links().
  InodeSet on_a_chain_{};
  // Zero would mean entry 0, so find_holders() fills this with -1 before use.
  std::array<int, kInodeCount> holder_{};
};

}  // namespace

std::vector<Problem> problems(const Image& image) { return Soundness(image).run(); }

std::vector<std::string> codes(const std::vector<Problem>& problems) {
  std::vector<std::string> names;
  names.reserve(problems.size());
  for (const Problem& problem : problems) {
    names.emplace_back(code_name(problem.code));
  }
  return names;
}

int files_in_use(const Image& image) {
  int count = 0;
  for (int entry = 0; entry < kEntryCount; ++entry) {
    count += in_use(image, entry) ? 1 : 0;
  }
  return count;
}

// The problems are dropped; the run is needed because it fills listed_. The count comes from
// slots, not from bitmap bits.
int blocks_in_use(const Image& image) {
  Soundness soundness(image);
  soundness.run();
  return soundness.listed_blocks();
}

// ------------------------------------------------------------ orphans and what a repair keeps

std::vector<std::vector<int>> orphan_chains(const Image& image) {
  const InodeSet on_a_chain = reached(image);
  InodeSet orphan{};
  for (int inode = kFirstFurtherInode; inode <= kLastInode; inode += kInodeSize) {
    // Blank inodes are never orphans, so an orphan chain also ends where a link leads to a blank
    // one.
    orphan[inode_index(inode)] = !on_a_chain[inode_index(inode)] && !blank(image, inode);
  }
  const auto is_orphan = [&](int inode) {
    return is_further_inode(inode) && orphan[inode_index(inode)];
  };
  InodeSet linked{};
  for (int inode = kFirstFurtherInode; inode <= kLastInode; inode += kInodeSize) {
    const int next = link(image, inode);
    // A link to itself does not count, so a self-linked inode can still head a chain.
    if (is_orphan(inode) && is_orphan(next) && next != inode) {
      linked[inode_index(next)] = true;
    }
  }
  std::vector<std::vector<int>> chains;
  InodeSet taken{};
  // Stops at an inode already taken, so the chains share none. If A and B both link to C and A is
  // lower, the chains are A, C and then B alone.
  const auto take_from = [&](int first) {
    std::vector<int> inodes;
    for (int inode = first; is_orphan(inode) && !taken[inode_index(inode)];
         inode = link(image, inode)) {
      taken[inode_index(inode)] = true;
      inodes.push_back(inode);
    }
    chains.push_back(inodes);
  };
  for (int inode = kFirstFurtherInode; inode <= kLastInode; inode += kInodeSize) {
    if (is_orphan(inode) && !linked[inode_index(inode)]) {
      take_from(inode);
    }
  }
  // What is left has no head because it lies on a cycle; each cycle is opened at its lowest inode.
  // Running this before the pass above could split a chain in its middle.
  for (int inode = kFirstFurtherInode; inode <= kLastInode; inode += kInodeSize) {
    if (is_orphan(inode) && !taken[inode_index(inode)]) {
      take_from(inode);
    }
  }
  // Cycles were added after the headed chains; sorting puts all in order of their first inodes,
  // which are distinct.
  std::sort(chains.begin(), chains.end());
  return chains;
}

// Ends at the first zero slot as blocks() does, but skips numbers that no slot may name, so
// results can index block arrays. Repeated numbers stay in.
std::vector<int> listed(const Image& image, const std::vector<int>& inodes) {
  std::vector<int> numbers;
  for (int inode : inodes) {
    for (int s = 0; s < kSlotsPerInode; ++s) {
      const int number = slot(image, inode, s);
      if (number == 0) {
        return numbers;
      }
      if (is_slot_block(number)) {
        numbers.push_back(number);
      }
    }
  }
  return numbers;
}

// A block listed by an entry in use is held whatever its bit says; one listed only by a leftover
// or orphan chain is held only if its bit is set. The result is ascending, without duplicates.
std::vector<int> held_blocks(const Image& image) {
  std::array<bool, kLastBlock + 1> held{};
  for (int entry = 0; entry < kEntryCount; ++entry) {
    const bool used = in_use(image, entry);
    if (!used && blank(image, entry_ufid(entry))) {
      continue;
    }
    for (int block : listed(image, entry_chain(image, entry))) {
      held[static_cast<std::size_t>(block)] =
          held[static_cast<std::size_t>(block)] || used || allocated(image, block);
    }
  }
  for (const std::vector<int>& orphans : orphan_chains(image)) {
    for (int block : listed(image, orphans)) {
      held[static_cast<std::size_t>(block)] =
          held[static_cast<std::size_t>(block)] || allocated(image, block);
    }
  }
  std::vector<int> blocks;
  for (int block = kFirstDataBlock; block <= kLastSlotBlock; ++block) {
    if (held[static_cast<std::size_t>(block)]) {
      blocks.push_back(block);
    }
  }
  return blocks;
}

bool has_room_to_keep(const Image& image) {
  // Every slot of every inode counts here, even past a file's end, so a block is free only if no
  // slot names it and its bit is clear.
  std::array<bool, kLastBlock + 1> named{};
  for (int inode = kFirstInode; inode <= kLastInode; inode += kInodeSize) {
    for (int s = 0; s < kSlotsPerInode; ++s) {
      const int number = slot(image, inode, s);
      if (is_slot_block(number)) {
        named[static_cast<std::size_t>(number)] = true;
      }
    }
  }
  int free_blocks = 0;
  for (int block = kFirstDataBlock; block <= kLastSlotBlock; ++block) {
    free_blocks += !named[static_cast<std::size_t>(block)] && !allocated(image, block) ? 1 : 0;
  }
  // The chains that are files or may become ones: those of the entries
  // (free ones whose first inode holds data too) and the orphan chains.
  std::vector<std::vector<int>> chains = orphan_chains(image);
  // Taken before the entries' chains are added, because only orphan chains need a new entry.
  const std::size_t orphans = chains.size();
  for (int entry = 0; entry < kEntryCount; ++entry) {
    if (in_use(image, entry) || !blank(image, entry_ufid(entry))) {
      chains.push_back(entry_chain(image, entry));
    }
  }
  // A block for each slot before a chain's end that names a block listed
  // before (a copy) or no block at all (a zeroed block in its place); a
  // further inode for each inode that a chain shares with one before.
  std::array<bool, kLastBlock + 1> listed_before{};
  InodeSet reached_before{};
  int blocks_wanted = 0;
  int inodes_wanted = 0;
  for (const std::vector<int>& chain : chains) {
    bool ended = false;
    for (int inode : chain) {
      // Shared inodes count even after the file has ended; chain() gives an inode once, so a
      // repeat always comes from an earlier chain.
      inodes_wanted += reached_before[inode_index(inode)] ? 1 : 0;
      reached_before[inode_index(inode)] = true;
      for (int s = 0; s < kSlotsPerInode && !ended; ++s) {
        const int number = slot(image, inode, s);
        ended = number == 0;
        if (ended) {
          break;
        }
        const bool block = is_slot_block(number);
        // If one chain lists 70, 71 and the next 71, then a bad number, then 0, two blocks are
        // wanted: a copy of 71 and a zeroed block. Testing block first keeps a bad number from
        // being used as an index.
        blocks_wanted += !block || listed_before[static_cast<std::size_t>(number)] ? 1 : 0;
        if (block) {
          listed_before[static_cast<std::size_t>(number)] = true;
        }
      }
    }
  }
  int free_entries = 0;
  for (int entry = 0; entry < kEntryCount; ++entry) {
    // A free entry with data in its first inode is not spare, since its own chain was counted
    // above as a possible file.
    free_entries += !in_use(image, entry) && blank(image, entry_ufid(entry)) ? 1 : 0;
  }
  return free_blocks >= blocks_wanted &&
         static_cast<int>(free_further_inodes(image).size()) >= inodes_wanted &&
         free_entries >= static_cast<int>(orphans);
}

}  // namespace vdisk::testing::model
