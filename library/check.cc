// Consistency check: the whole image in memory, checked in passes named
// after its structures. It reads the format through layout.h and the text
// layer, walks chains and counts a file's blocks as the inode layer does,
// over its copy, and calls nothing that reaches the disk.
#include "check.h"

#include <algorithm>
#include <bitset>
#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <span>

#include "disk_image.h"
#include "inodes.h"
#include "text_field.h"

namespace vdisk::check {

namespace {

using layout::kEntryCount;
using layout::kInodeCount;
using layout::kInodeSize;
using layout::kLastSlotBlock;
using layout::kSlotsPerInode;

// What a check reads: the metadata and the blocks a slot can name.
using Bytes = std::span<const unsigned char, kRepairableSize>;

struct CodeInfo {
  Code code;
  const char* name;
  bool preen_safe;
};

// In the order of Code, so that each code indexes its own row.
constexpr std::array<CodeInfo, 16> kCodes = {{
    {Code::kBadUfid, "T01", false},
    {Code::kBadOpenFlag, "T02", true},
    {Code::kSameName, "T03", false},
    {Code::kEmptyName, "T04", false},
    {Code::kBadLink, "L01", false},
    {Code::kCycle, "L02", false},
    {Code::kSharedInode, "L03", false},
    {Code::kBadSlot, "S01", false},
    {Code::kListedTwice, "S02", false},
    {Code::kSlotAfterEnd, "S03", false},
    {Code::kListedButFree, "B01", false},
    {Code::kUnlistedBlock, "B03", true},
    {Code::kMetadataBit, "B04", false},
    {Code::kSpareBit, "B05", false},
    {Code::kOrphanInode, "I01", true},
    {Code::kStaleFirstInode, "I02", false},
}};

constexpr bool in_code_order() {
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    if (kCodes[i].code != static_cast<Code>(i)) {
      return false;
    }
  }
  return true;
}
static_assert(in_code_order() && kCodes.back().code == Code::kStaleFirstInode);

const CodeInfo& info(Code code) { return kCodes[static_cast<std::size_t>(code)]; }

// The largest place of any problem (B05's) and the room for one past it.
constexpr int kPlaces = layout::kLastBlock + 2;

// A block of zeros: the bytes of a blanked inode, an emptied slot or link,
// and a zeroed block.
constexpr std::array<unsigned char, layout::kBlockSize> kZeros{};

// A name field as raw bytes.
using Name = std::array<unsigned char, layout::kNameSize>;

// The bytes of a name field before its first NUL.
std::size_t name_length(const Name& name) {
  return static_cast<std::size_t>(std::find(name.begin(), name.end(), 0) - name.begin());
}

bool same_name(const Name& a, const Name& b) {
  const std::size_t length = name_length(a);
  return length == name_length(b) && std::equal(a.begin(), a.begin() + length, b.begin());
}

// The name of a found file: "found-" and `number`, padded with NUL bytes.
Name found_name(int number) {
  char text[layout::kNameSize + 1];
  const int length = std::snprintf(text, sizeof text, "found-%d", number);
  assert(length > 0 && static_cast<std::size_t>(length) < layout::kNameSize);
  Name name{};
  std::memcpy(name.data(), text, static_cast<std::size_t>(length));
  return name;
}

// The check's copy as an image that the inode layer can walk: it reads
// the copy and writes nothing.
class HeldImage final : public DiskImage {
 public:
  explicit HeldImage(Bytes bytes) : bytes_(bytes) {}
  ~HeldImage() = default;
  Status read(std::size_t offset, std::span<unsigned char> out) override {
    // The walks read links and slots, all within the metadata.
    assert(offset + out.size() <= bytes_.size());
    std::copy_n(bytes_.begin() + static_cast<long>(offset), out.size(), out.begin());
    return Status::ok();
  }
  Status write(std::size_t, std::span<const unsigned char>) override {
    assert(false && "the check writes nothing");
    return Status::short_image();
  }

 private:
  Bytes bytes_;
};

// The walk of the chain from `first` over the check's copy, which cannot
// fail in memory.
Chain chain_from(HeldImage& image, int first) {
  Chain chain;
  [[maybe_unused]] const Status walked = walk_chain(image, first, chain);
  assert(walked.is_ok());
  return chain;
}

class Checker {
 public:
  Checker(Bytes image, Sink* sink, Policy policy)
      : image_(image),
        copy_(image),
        sink_(sink),
        policy_(policy),
        wants_text_(sink != nullptr && sink->wants_text()) {
    owner_.fill(-1);
    orphan_next_.fill(-1);
    first_listing_.fill(-1);
  }

  Analysis run() {
    read_table();
    find_holders();
    walk_chains();
    walk_leftover_chains();
    list_blocks();
    find_orphans();
    find_room();
    check_table();
    check_chains();
    check_slots();
    check_bitmap();
    check_inodes();
    return analysis_;
  }

 private:
  // ------------------------------------------------------------ reading

  int field(std::size_t offset, std::size_t width) const {
    return text::parse_field(image_.subspan(offset, width));
  }
  int slot_of(int inode, int slot) const {
    return field(layout::slot_offset(inode, slot), layout::kSlotSize);
  }
  int link_of(int inode) const { return field(layout::link_offset(inode), layout::kLinkSize); }
  bool blank(int inode) const {
    return std::memcmp(image_.data() + inode, kZeros.data(), kInodeSize) == 0;
  }
  bool bit(int block) const {
    return (image_[static_cast<std::size_t>(layout::bitmap_index(block))] &
            layout::bitmap_mask(block)) != 0;
  }
  static int index_of(int inode) { return layout::inode_index(inode); }

  // Calls `visit` with each inode of the chain from `first` as a reader of
  // the format follows it: each link to a further inode not yet on the walk,
  // up to a link that names none. `seen` holds the inodes already on the
  // walk and receives the rest; `visit` returns false to stop.
  template <typename Visit>
  void follow(int first, std::array<bool, kInodeCount>& seen, Visit&& visit) {
    const Chain chain = chain_from(copy_, first);
    for (int c = 0; c < chain.length; ++c) {
      const int inode = chain.inodes[static_cast<std::size_t>(c)];
      if (c > 0 && seen[index_of(inode)]) {
        return;
      }
      seen[index_of(inode)] = true;
      if (!visit(inode)) {
        return;
      }
    }
  }

  // ------------------------------------------------ what the check learns first

  void read_table() {
    for (int i = 0; i < kEntryCount; ++i) {
      const std::size_t offset = layout::entry_offset(i);
      in_use_[i] = field(offset + layout::kUfidFieldOffset, layout::kUfidFieldSize) != 0;
      std::copy_n(image_.begin() + static_cast<long>(offset), layout::kNameSize, names_[i].begin());
      if (in_use_[i]) {
        ++analysis_.files;
        taken_names_[i] = names_[i];
        name_taken_[i] = true;
      }
    }
  }

  // Which chain holds each inode: the first whose file has not ended
  // before it, as a reader of the format follows the chain, of the files
  // in use in entry order and then of the free entries whose first inode
  // holds data (a deletion that did not finish). -1 when none does.
  void find_holders() {
    holder_.fill(-1);
    for (const bool used : {true, false}) {
      for (int i = 0; i < kEntryCount; ++i) {
        const int first = layout::entry_ufid(i);
        if (in_use_[i] != used || (!used && blank(first))) {
          continue;
        }
        bool ended = false;
        std::array<bool, kInodeCount> seen{};
        follow(first, seen, [&](int inode) {
          if (!ended && holder_[index_of(inode)] < 0) {
            holder_[index_of(inode)] = static_cast<signed char>(i);
          }
          for (int s = 0; s < kSlotsPerInode; ++s) {
            ended = ended || slot_of(inode, s) == 0;
          }
          return true;
        });
      }
    }
  }

  // The chain of each file in use starts at the entry's own first inode,
  // where the library creates and deletes it, even when its ufid field is
  // damaged: the chain walk_entry_chain walks. The first chain to reach an
  // inode owns it; a later one that links to it ends there (L03). So does
  // a chain whose file has ended when it links to an inode that another
  // chain holds, which then owns it: the file loses nothing, and the other
  // keeps its blocks.
  void walk_chains() {
    for (int i = 0; i < kEntryCount; ++i) {
      if (!in_use_[i]) {
        continue;
      }
      Walk& walk = walks_[i];
      const Chain chain = chain_from(copy_, layout::entry_ufid(i));
      // Where the file's blocks end: before slot `listed` of the chain.
      int listed = 0;
      [[maybe_unused]] const Status counted = count_listed_slots(copy_, chain, listed);
      assert(counted.is_ok());
      walk.end = chain.end == ChainEnd::kZero      ? End::kLinkZero
                 : chain.end == ChainEnd::kBadLink ? End::kBadLink
                                                   : End::kCycle;
      walk.next = chain.next;
      for (int c = 0; c < chain.length; ++c) {
        const int inode = chain.inodes[static_cast<std::size_t>(c)];
        if (c > 0) {
          // The file has ended when a slot of the inodes before reads 0.
          const bool ended = listed < c * kSlotsPerInode;
          const int owner = owner_[index_of(inode)];
          const int holder = holder_[index_of(inode)];
          const int other = ended && holder >= 0 && holder != i ? holder : owner;
          if (other >= 0) {
            walk.end = End::kShared;
            walk.next = inode;
            walk.other = other;
            break;
          }
        }
        owner_[index_of(inode)] = static_cast<signed char>(i);
        on_chain_[index_of(inode)] = true;
        walk.inodes[static_cast<std::size_t>(walk.length++)] = static_cast<short>(inode);
      }
      walk.ended = listed < walk.length * kSlotsPerInode;
    }
  }

  // The chain a free entry left reaches inodes too: the next create in the
  // entry clears them, so none of them is an orphan.
  void walk_leftover_chains() {
    for (int i = 0; i < kEntryCount; ++i) {
      if (!in_use_[i]) {
        std::array<bool, kInodeCount> seen{};
        follow(layout::entry_ufid(i), seen, [this](int inode) {
          on_chain_[index_of(inode)] = true;
          return true;
        });
      }
    }
  }

  // Which blocks the files list (the first lister owns each), and which
  // blocks any slot at all names, so that no copy ever lands on them.
  void list_blocks() {
    for (int k = 0; k < kInodeCount; ++k) {
      for (int s = 0; s < kSlotsPerInode; ++s) {
        const int block = slot_of(layout::inode_at(k), s);
        if (layout::is_slot_block(block)) {
          named_[block] = true;
        }
      }
    }
    for (int i = 0; i < kEntryCount; ++i) {
      const Walk& walk = walks_[i];
      bool ended = false;
      for (int c = 0; c < walk.length && !ended; ++c) {
        const int inode = walk.inodes[static_cast<std::size_t>(c)];
        for (int s = 0; s < kSlotsPerInode && !ended; ++s) {
          const int block = slot_of(inode, s);
          ended = block == 0;
          if (!layout::is_slot_block(block)) {
            continue;
          }
          BlockUse& use = analysis_.blocks[block];
          if (use.listings == 0) {
            use.owner = static_cast<signed char>(i);
            first_listing_[block] = static_cast<int>(layout::slot_offset(inode, s));
            ++analysis_.blocks_in_use;
          }
          // A block may be listed by hundreds of slots; two is what counts.
          use.listings = static_cast<unsigned char>(std::min(use.listings + 1, 2));
        }
      }
    }
  }

  // Notes the blocks that a chain of no file lists, up to its first empty
  // slot, as held; true when one of them is allocated and no file lists it,
  // which is data that only this chain keeps.
  bool hold_blocks(int inode, bool& ended) {
    bool keeps = false;
    for (int s = 0; s < kSlotsPerInode && !ended; ++s) {
      const int block = slot_of(inode, s);
      ended = block == 0;
      if (layout::is_slot_block(block)) {
        held_[block] = true;
        keeps = keeps || (bit(block) && analysis_.blocks[block].listings == 0);
      }
    }
    return keeps;
  }

  // The orphans: further inodes that hold data and lie on no chain. Their
  // links make chains of them: each starts at an orphan that no other
  // orphan links to, taken lowest first, and goes on over orphans not yet
  // taken; then each cycle of orphans that none of those reached starts at
  // its lowest inode.
  void find_orphans() {
    for (int k = layout::kEntryCount; k < kInodeCount; ++k) {
      orphan_[k] = !on_chain_[k] && !blank(layout::inode_at(k));
    }
    std::array<bool, kInodeCount> linked{};
    for (int k = 0; k < kInodeCount; ++k) {
      const int next = link_of(layout::inode_at(k));
      if (orphan_[k] && layout::is_further_inode(next) && orphan_[index_of(next)] &&
          index_of(next) != k) {
        linked[index_of(next)] = true;
      }
    }
    std::array<bool, kInodeCount> taken{};
    for (const bool cycles : {false, true}) {
      for (int k = 0; k < kInodeCount; ++k) {
        if (orphan_[k] && !taken[k] && (cycles || !linked[k])) {
          take_orphan_chain(k, taken);
        }
      }
    }
    for (int i = 0; i < kEntryCount; ++i) {
      const int first = layout::entry_ufid(i);
      if (in_use_[i] || blank(first)) {
        continue;
      }
      bool ended = false;
      std::array<bool, kInodeCount> seen{};
      follow(first, seen, [&](int inode) {
        leftover_keeps_[i] = hold_blocks(inode, ended) || leftover_keeps_[i];
        return !ended;
      });
    }
  }

  void take_orphan_chain(int head, std::array<bool, kInodeCount>& taken) {
    head_[head] = true;
    bool ended = false;
    for (int k = head;;) {
      taken[k] = true;
      ++chain_size_[head];
      keeps_[head] = hold_blocks(layout::inode_at(k), ended) || keeps_[head];
      const int next = link_of(layout::inode_at(k));
      if (!layout::is_further_inode(next) || !orphan_[index_of(next)] || taken[index_of(next)]) {
        return;
      }
      orphan_next_[k] = static_cast<signed char>(index_of(next));
      k = index_of(next);
    }
  }

  // What the repairs may take, lowest first: blocks that a slot can name,
  // whose bit is clear and that no slot names, then blocks that no slot
  // names but that are marked allocated (whose bytes nothing reaches);
  // further inodes that are blank and on no chain; free entries whose
  // first inode is blank.
  void find_room() {
    for (const bool allocated : {false, true}) {
      for (int n = layout::kFirstDataBlock; n <= kLastSlotBlock; ++n) {
        if (!named_[n] && bit(n) == allocated) {
          free_blocks_[static_cast<std::size_t>(free_block_count_++)] =
              static_cast<unsigned char>(n);
        }
      }
    }
    for (int k = layout::kEntryCount; k < kInodeCount; ++k) {
      if (!on_chain_[k] && blank(layout::inode_at(k))) {
        free_inodes_[static_cast<std::size_t>(free_inode_count_++)] = static_cast<short>(k);
      }
    }
    for (int i = 0; i < kEntryCount; ++i) {
      if (!in_use_[i] && blank(layout::entry_ufid(i))) {
        free_entries_[static_cast<std::size_t>(free_entry_count_++)] = static_cast<signed char>(i);
      }
    }
  }

  // A free block for a repair, or 0 when none is left.
  int take_block() {
    return next_block_ < free_block_count_ ? free_blocks_[static_cast<std::size_t>(next_block_++)]
                                           : 0;
  }
  // A free further inode, or 0.
  int take_inode() {
    return next_inode_ < free_inode_count_
               ? layout::inode_at(free_inodes_[static_cast<std::size_t>(next_inode_++)])
               : 0;
  }
  // A free entry, or -1.
  int take_entry() {
    return next_entry_ < free_entry_count_ ? free_entries_[static_cast<std::size_t>(next_entry_++)]
                                           : -1;
  }

  bool name_is_taken(const Name& name) const {
    for (int i = 0; i < kEntryCount; ++i) {
      if (name_taken_[i] && same_name(taken_names_[i], name)) {
        return true;
      }
    }
    return false;
  }
  // A found name no entry in use bears, for entry `entry`: "found-" and
  // `preferred` when it is free and not negative, else "found-" and the
  // lowest number free. Ten entries bear at most ten names.
  Name take_found_name(int entry, int preferred) {
    Name name = found_name(preferred);
    for (int number = 0; preferred < 0 || name_is_taken(name); ++number) {
      name = found_name(number);
      preferred = 0;
    }
    taken_names_[entry] = name;
    name_taken_[entry] = true;
    return name;
  }

  // ------------------------------------------------------------ repairs

  // Starts the changes of the next problem's repair.
  void start_repair() {
    change_count_ = 0;
    scratch_used_ = 0;
    repair_[0] = '\0';
  }
  // Room in the check's memory for `bytes` more bytes of changes.
  std::span<unsigned char> scratch(std::size_t bytes) {
    assert(scratch_used_ + bytes <= scratch_.size());
    const auto room = std::span(scratch_).subspan(scratch_used_, bytes);
    scratch_used_ += bytes;
    return room;
  }
  void change(std::size_t offset, std::span<const unsigned char> bytes, unsigned char mask = 0xFF) {
    assert(change_count_ < changes_.size() && offset + bytes.size() <= kRepairableSize);
    changes_[change_count_++] = Change{offset, bytes, mask};
  }
  void change_to_zeros(std::size_t offset, std::size_t size) {
    change(offset, std::span(kZeros).first(size));
  }
  void change_field(std::size_t offset, std::size_t width, int value) {
    const std::span<unsigned char> bytes = scratch(width);
    const bool fits = text::format_field(value, bytes);
    assert(fits);
    (void)fits;
    change(offset, bytes);
  }
  void change_bit(int block, bool set) {
    static constexpr unsigned char kAllSet = 0xFF;
    change(static_cast<std::size_t>(layout::bitmap_index(block)),
           set ? std::span(&kAllSet, 1) : std::span(kZeros).first(1), layout::bitmap_mask(block));
  }
  // Block `to` gets the bytes of block `from` and is marked allocated.
  void change_to_copy(int to, int from) {
    change(layout::block_offset(to), image_.subspan(layout::block_offset(from),
                                                    static_cast<std::size_t>(layout::kBlockSize)));
    change_bit(to, true);
  }
  // Entry `entry` becomes a closed file in use named `name`.
  void change_to_file(int entry, const Name& name) {
    const std::span<unsigned char> bytes = scratch(layout::kEntrySize);
    std::copy(name.begin(), name.end(), bytes.begin());
    (void)text::format_field(layout::entry_ufid(entry),
                             bytes.subspan(layout::kUfidFieldOffset, layout::kUfidFieldSize));
    (void)text::format_field(0, bytes.subspan(layout::kOpenFlagOffset, layout::kOpenFlagSize));
    change(layout::entry_offset(entry), bytes);
  }
  void blank_orphan_chain(int head) {
    for (int k = head; k >= 0; k = orphan_next_[k]) {
      change_to_zeros(static_cast<std::size_t>(layout::inode_at(k)), kInodeSize);
    }
  }

  // Sets the repair phrase with printf-style words.
  void say(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (!wants_text_) {
      return;
    }
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(repair_.data(), repair_.size(), format, arguments);
    va_end(arguments);
  }

  // Reports a problem with the repair started last and a printf-style
  // sentence.
  void report(Code code, int place, const char* format, ...) __attribute__((format(printf, 4, 5))) {
    assert(change_count_ > 0 && place >= 0 && place < kPlaces);
    ++analysis_.problems;
    if (sink_ == nullptr || sink_->satisfied()) {
      return;
    }
    Problem problem{};
    problem.code = code;
    problem.place = place;
    problem.changes = std::span(changes_).first(change_count_);
    if (wants_text_) {
      va_list arguments;
      va_start(arguments, format);
      std::vsnprintf(problem.text.data(), problem.text.size(), format, arguments);
      va_end(arguments);
      problem.repair = repair_;
    }
    sink_->problem(problem);
  }

  // ------------------------------------------------------------ the passes

  void check_table() {
    for (int i = 0; i < kEntryCount; ++i) {
      if (!in_use_[i]) {
        continue;
      }
      const std::size_t offset = layout::entry_offset(i);
      const int ufid = field(offset + layout::kUfidFieldOffset, layout::kUfidFieldSize);
      const int flag = field(offset + layout::kOpenFlagOffset, layout::kOpenFlagSize);
      const int own = layout::entry_ufid(i);
      if (ufid != own) {
        start_repair();
        change_field(offset + layout::kUfidFieldOffset, layout::kUfidFieldSize, own);
        say("write %d", own);
        report(Code::kBadUfid, i, "entry %d holds the ufid %d, not its own %d", i, ufid, own);
      }
      if (flag != 0 && flag != 1) {
        start_repair();
        change_field(offset + layout::kOpenFlagOffset, layout::kOpenFlagSize, 0);
        say("mark it closed");
        report(Code::kBadOpenFlag, i, "entry %d has the open flag %d, neither 0 nor 1", i, flag);
      }
      check_name(i);
    }
  }

  // A name no file can be opened by: empty, or that of an earlier file,
  // which every lookup by name finds first.
  void check_name(int i) {
    const bool empty = name_length(names_[i]) == 0;
    int earlier = -1;
    for (int j = 0; j < i && !empty && earlier < 0; ++j) {
      earlier = in_use_[j] && same_name(names_[j], names_[i]) ? j : -1;
    }
    if (!empty && earlier < 0) {
      return;
    }
    const Name name = take_found_name(i, -1);
    start_repair();
    change(layout::entry_offset(i), std::span(name));
    say("rename it %s", reinterpret_cast<const char*>(found_text(name).data()));
    if (empty) {
      report(Code::kEmptyName, i, "entry %d is in use but its name is empty", i);
    } else {
      report(Code::kSameName, i, "entry %d is named \"%s\", as entry %d is", i,
             printable(names_[i]).data(), earlier);
    }
  }

  // A found name as a C string.
  static std::array<unsigned char, layout::kNameSize + 1> found_text(const Name& name) {
    std::array<unsigned char, layout::kNameSize + 1> text{};
    std::copy(name.begin(), name.end(), text.begin());
    return text;
  }
  // A name as a sentence can show it: bytes other than printable ASCII, a
  // quote and a backslash as \xHH.
  static std::array<char, 4 * layout::kNameSize + 1> printable(const Name& name) {
    std::array<char, 4 * layout::kNameSize + 1> text{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < name_length(name); ++i) {
      const unsigned char c = name[i];
      if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
        text[at++] = static_cast<char>(c);
      } else {
        std::snprintf(text.data() + at, text.size() - at, "\\x%02X", c);
        at += 4;
      }
    }
    return text;
  }

  void check_chains() {
    for (int i = 0; i < kEntryCount; ++i) {
      const Walk& walk = walks_[i];
      if (!in_use_[i] || walk.end == End::kLinkZero) {
        continue;
      }
      const int last = walk.inodes[static_cast<std::size_t>(walk.length - 1)];
      const int place = index_of(last);
      if (walk.end == End::kShared) {
        share_tail(i, last);
        continue;
      }
      start_repair();
      change_to_zeros(layout::link_offset(last), layout::kLinkSize);
      say("end the chain there");
      if (walk.end == End::kBadLink) {
        report(Code::kBadLink, place, "inode %d of entry %d links to %d, which is no further inode",
               last, i, walk.next);
      } else {
        report(Code::kCycle, place, "inode %d of entry %d links back to inode %d of its own chain",
               last, i, walk.next);
      }
    }
  }

  // The chain of entry `i` links from inode `last` into a chain an earlier
  // file owns. The file still holds the blocks of that tail, as a reader
  // follows it, when its own slots have not ended before: it gets a copy of
  // the tail in free inodes and blocks, as far as they go, and its link
  // names the copy. Slots that name no block are copied as they are, for
  // the copy's own check. Otherwise, or with no room at all, the chain ends
  // there.
  void share_tail(int i, int last) {
    const Walk& walk = walks_[i];
    const int next = walk.next;
    const int owner = walk.other;
    start_repair();
    struct Copied {
      int from = 0;  // the inode of the tail
      int to = 0;    // its copy
      std::span<unsigned char> bytes;
    };
    std::array<Copied, kInodeCount> inodes{};
    int inode_count = 0;
    std::array<int, kLastSlotBlock + 1> block_from{};
    std::array<int, kLastSlotBlock + 1> block_to{};
    int block_count = 0;
    bool whole = true;  // the copy holds every block of the tail
    if (!walk.ended) {
      std::array<bool, kInodeCount> seen{};
      for (int c = 0; c < walk.length; ++c) {
        seen[index_of(walk.inodes[static_cast<std::size_t>(c)])] = true;
      }
      bool ended = false;
      follow(next, seen, [&](int from) {
        std::array<unsigned char, kInodeSize> bytes{};
        const int blocks_before = block_count;
        const int next_block_before = next_block_;
        int slots = 0;
        for (int s = 0; s < kSlotsPerInode && !ended; ++s) {
          const std::size_t offset = layout::slot_offset(from, s);
          const int block = field(offset, layout::kSlotSize);
          ended = block == 0;
          if (ended) {
            break;
          }
          const auto slot = std::span(bytes).subspan(static_cast<std::size_t>(s) * 2, 2);
          if (layout::is_slot_block(block)) {
            const int to = take_block();
            if (to == 0) {
              whole = false;
              break;
            }
            block_from[static_cast<std::size_t>(block_count)] = block;
            block_to[static_cast<std::size_t>(block_count++)] = to;
            (void)text::format_field(to, slot);
          } else {
            std::copy_n(image_.begin() + static_cast<long>(offset), 2, slot.begin());
          }
          ++slots;
        }
        const int to = slots > 0 ? take_inode() : 0;
        if (to == 0) {
          // Nothing of this inode is copied: either the file ends at its
          // first slot, or no block or inode is left.
          whole = whole && slots == 0;
          block_count = blocks_before;
          next_block_ = next_block_before;
          return false;
        }
        const std::span<unsigned char> copy = scratch(kInodeSize);
        std::copy(bytes.begin(), bytes.end(), copy.begin());
        inodes[static_cast<std::size_t>(inode_count++)] = {from, to, copy};
        return whole && !ended;
      });
    }
    if (inode_count == 0) {
      change_to_zeros(layout::link_offset(last), layout::kLinkSize);
      if (whole) {
        say("end the chain there");
      } else {
        say("end the chain there; no free block or inode is left for a copy of its tail");
      }
      report(Code::kSharedInode, index_of(last),
             "inode %d of entry %d links to inode %d of entry %d's chain", last, i, next, owner);
      return;
    }
    for (int b = 0; b < block_count; ++b) {
      change_to_copy(block_to[static_cast<std::size_t>(b)],
                     block_from[static_cast<std::size_t>(b)]);
    }
    for (int c = 0; c < inode_count; ++c) {
      const Copied& copy = inodes[static_cast<std::size_t>(c)];
      if (c + 1 < inode_count) {
        (void)text::format_field(inodes[static_cast<std::size_t>(c + 1)].to,
                                 copy.bytes.subspan(layout::kLinkOffset, layout::kLinkSize));
      }
      change(static_cast<std::size_t>(copy.to), copy.bytes);
    }
    change_field(layout::link_offset(last), layout::kLinkSize, inodes[0].to);
    const char* rest = whole ? "" : "; no room is left for the rest";
    if (inode_count == 1 && block_count == 1) {
      say("copy inode %d and block %d to inode %d and block %d for entry %d%s", inodes[0].from,
          block_from[0], inodes[0].to, block_to[0], i, rest);
    } else {
      say("copy the %d inode%s from %d and their %d block%s to inodes from %d and blocks from %d "
          "for entry %d%s",
          inode_count, inode_count == 1 ? "" : "s", inodes[0].from, block_count,
          block_count == 1 ? "" : "s", inodes[0].to, block_count > 0 ? block_to[0] : 0, i, rest);
    }
    report(Code::kSharedInode, index_of(last),
           "inode %d of entry %d links to inode %d of entry %d's chain", last, i, next, owner);
  }

  // True when the file of entry `i` lists a block after slot `slot` of the
  // inode at place `c` of its walk, as a reader of the format follows it
  // (into a tail it shares, too).
  bool lists_more_after(int i, int c, int slot) {
    const Walk& walk = walks_[i];
    std::array<bool, kInodeCount> seen{};
    for (int d = 0; d < c; ++d) {
      seen[index_of(walk.inodes[static_cast<std::size_t>(d)])] = true;
    }
    bool more = false;
    int from = slot + 1;
    follow(walk.inodes[static_cast<std::size_t>(c)], seen, [&](int inode) {
      for (int s = from; s < kSlotsPerInode; ++s) {
        const int block = slot_of(inode, s);
        if (block == 0 || layout::is_slot_block(block)) {
          more = block != 0;
          return false;
        }
      }
      from = 0;
      return true;
    });
    return more;
  }

  void check_slots() {
    for (int i = 0; i < kEntryCount; ++i) {
      const Walk& walk = walks_[i];
      bool ended = false;
      for (int c = 0; c < walk.length; ++c) {
        const int inode = walk.inodes[static_cast<std::size_t>(c)];
        for (int s = 0; s < kSlotsPerInode; ++s) {
          const std::size_t offset = layout::slot_offset(inode, s);
          const int block = field(offset, layout::kSlotSize);
          const int place = index_of(inode) * kSlotsPerInode + s;
          if (ended) {
            if (block != 0) {
              start_repair();
              change_to_zeros(offset, layout::kSlotSize);
              say("empty the slot");
              report(Code::kSlotAfterEnd, place,
                     "inode %d slot %d of entry %d names %d after the end of the file", inode, s, i,
                     block);
            }
          } else if (block == 0) {
            ended = true;
          } else if (!layout::is_slot_block(block)) {
            bad_slot(i, c, s, block);
          } else if (first_listing_[block] != static_cast<int>(offset)) {
            listed_again(i, inode, s, block);
          }
        }
      }
    }
  }

  // A slot that names no block. When the file lists blocks after it, a
  // zeroed free block takes its place, so they keep their place in the
  // file; the last slot of a file is emptied.
  void bad_slot(int i, int c, int s, int block) {
    const int inode = walks_[i].inodes[static_cast<std::size_t>(c)];
    const std::size_t offset = layout::slot_offset(inode, s);
    start_repair();
    const int zeroed = lists_more_after(i, c, s) ? take_block() : -1;
    if (zeroed > 0) {
      change_to_zeros(layout::block_offset(zeroed), static_cast<std::size_t>(layout::kBlockSize));
      change_bit(zeroed, true);
      change_field(offset, layout::kSlotSize, zeroed);
      say("put block %d, zeroed, in its place", zeroed);
    } else {
      change_to_zeros(offset, layout::kSlotSize);
      if (zeroed == 0) {
        say("empty the slot; no free block is left to put in its place");
      } else {
        say("empty the slot");
      }
    }
    report(Code::kBadSlot, index_of(inode) * kSlotsPerInode + s,
           "inode %d slot %d of entry %d reads %d, which is no block a file can hold", inode, s, i,
           block);
  }

  // A block listed before: the second slot gets a copy of it in a free block.
  void listed_again(int i, int inode, int s, int block) {
    const std::size_t offset = layout::slot_offset(inode, s);
    start_repair();
    const int copy = take_block();
    if (copy > 0) {
      change_to_copy(copy, block);
      change_field(offset, layout::kSlotSize, copy);
      say("copy block %d to block %d for entry %d", block, copy, i);
    } else {
      change_to_zeros(offset, layout::kSlotSize);
      say("empty the second slot; no free block is left for a copy");
    }
    report(Code::kListedTwice, index_of(inode) * kSlotsPerInode + s,
           "block %d is listed by entry %d and again by inode %d slot %d of entry %d", block,
           analysis_.blocks[block].owner, inode, s, i);
  }

  void check_bitmap() {
    for (int n = layout::kFirstBlock; n <= layout::kLastBlock; ++n) {
      // No slot names a block above 99, so from there a clear byte of the
      // bitmap holds nothing to report: its eight blocks are skipped.
      if (n > kLastSlotBlock && layout::bitmap_mask(n) == 1 &&
          image_[static_cast<std::size_t>(layout::bitmap_index(n))] == 0) {
        n += 7;
        continue;
      }
      BlockUse& use = analysis_.blocks[n];
      use.allocated = bit(n);
      const bool held = n <= kLastSlotBlock && held_[n];
      if (n < layout::kFirstDataBlock) {
        if (use.allocated) {
          start_repair();
          change_bit(n, false);
          say("mark it free");
          report(Code::kMetadataBit, n, "block %d of the metadata region is marked allocated", n);
        }
      } else if (use.listings > 0 && !use.allocated) {
        start_repair();
        change_bit(n, true);
        say("mark it allocated");
        report(Code::kListedButFree, n, "block %d is listed by entry %d but marked free", n,
               use.owner);
      } else if (use.listings == 0 && use.allocated && !held) {
        start_repair();
        change_bit(n, false);
        say("mark it free");
        report(Code::kUnlistedBlock, n, "block %d is marked allocated but no file lists it", n);
      }
    }
    constexpr std::size_t kLastByte = layout::kBitmapSize - 1;
    if ((image_[kLastByte] & 0x80) != 0) {
      start_repair();
      change(kLastByte, std::span(kZeros).first(1), 0x80);
      say("clear it");
      report(Code::kSpareBit, layout::kLastBlock + 1,
             "bitmap byte 127 has mask 0x80 set, which is no block");
    }
  }

  void check_inodes() {
    for (int k = 0; k < kInodeCount; ++k) {
      const int inode = layout::inode_at(k);
      if (k < kEntryCount && !in_use_[k] && !blank(inode)) {
        stale_first_inode(k);
      } else if (head_[k]) {
        orphan_chain(k);
      }
    }
  }

  // A free entry whose first inode holds data: a file whose deletion did
  // not finish. When its chain keeps data, the entry is in use again as a
  // found file; otherwise the inode is blanked.
  void stale_first_inode(int k) {
    const int inode = layout::inode_at(k);
    start_repair();
    if (leftover_keeps_[k]) {
      const Name name = take_found_name(k, inode);
      change_to_file(k, name);
      say("gather it into entry %d as %s", k,
          reinterpret_cast<const char*>(found_text(name).data()));
    } else {
      change_to_zeros(static_cast<std::size_t>(inode), kInodeSize);
      say("blank it");
    }
    report(Code::kStaleFirstInode, k, "the first inode %d of free entry %d holds data", inode, k);
  }

  // An orphan chain from `head`. To keep its data, it becomes the chain of
  // a found file in a free entry: the head moves into the entry's first
  // inode, where a file's chain must start, and the chain ends at its last
  // orphan.
  void orphan_chain(int head) {
    const int inode = layout::inode_at(head);
    const int size = chain_size_[head];
    const char* them = size == 1 ? "it" : "them";
    start_repair();
    const int entry = policy_ == Policy::kKeep && keeps_[head] ? take_entry() : -1;
    if (entry >= 0) {
      const Name name = take_found_name(entry, inode);
      change_to_file(entry, name);
      const std::span<unsigned char> moved = scratch(kInodeSize);
      std::copy_n(image_.begin() + inode, kInodeSize, moved.begin());
      int last = head;
      while (orphan_next_[last] >= 0) {
        last = orphan_next_[last];
      }
      if (last == head) {
        std::fill_n(moved.begin() + layout::kLinkOffset, layout::kLinkSize, 0);
      } else if (link_of(layout::inode_at(last)) != 0) {
        change_to_zeros(layout::link_offset(layout::inode_at(last)), layout::kLinkSize);
      }
      change(static_cast<std::size_t>(layout::entry_ufid(entry)), moved);
      change_to_zeros(static_cast<std::size_t>(inode), kInodeSize);
      say("gather %s into entry %d as %s", them, entry,
          reinterpret_cast<const char*>(found_text(name).data()));
    } else {
      blank_orphan_chain(head);
      if (policy_ == Policy::kKeep && keeps_[head]) {
        say("blank %s; no free entry is left for a found file", them);
      } else {
        say("blank %s", them);
      }
    }
    if (size == 1) {
      report(Code::kOrphanInode, head, "inode %d holds data but is in no chain", inode);
    } else {
      report(Code::kOrphanInode, head,
             "inode %d and the %d further inode%s it links to hold data but are in no chain", inode,
             size - 1, size == 2 ? "" : "s");
    }
  }

  enum class End { kLinkZero, kBadLink, kCycle, kShared };
  // An in-use file's chain as the check walks it.
  struct Walk {
    std::array<short, kInodeCount> inodes{};
    int length = 0;
    End end = End::kLinkZero;
    int next = 0;        // what the last inode's link names
    int other = -1;      // for kShared: the entry whose chain holds or owns `next`
    bool ended = false;  // a slot of the walk reads 0: the file ends within it
  };

  Bytes image_;
  HeldImage copy_;  // the same bytes, for the inode layer
  Sink* sink_;
  Policy policy_;
  bool wants_text_;
  Analysis analysis_;

  std::array<bool, kEntryCount> in_use_{};
  std::array<Name, kEntryCount> names_{};
  // The names the entries bear once this check's renames and found files
  // are made.
  std::array<Name, kEntryCount> taken_names_{};
  std::array<bool, kEntryCount> name_taken_{};

  std::array<Walk, kEntryCount> walks_{};
  std::array<signed char, kInodeCount> holder_{};  // the chain that holds it, or -1
  std::array<signed char, kInodeCount> owner_{};   // the in-use walk that reached it first
  std::array<bool, kInodeCount> on_chain_{};       // on the chain of any entry

  std::array<int, kLastSlotBlock + 1> first_listing_{};  // the slot's offset, or -1
  std::array<bool, kLastSlotBlock + 1> named_{};         // named by some slot of some inode
  std::array<bool, kLastSlotBlock + 1> held_{};  // listed by an orphan chain or a leftover chain

  std::array<bool, kInodeCount> orphan_{};
  std::array<bool, kInodeCount> head_{};                // the first inode of an orphan chain
  std::array<signed char, kInodeCount> orphan_next_{};  // the next orphan of its chain, or -1
  std::array<int, kInodeCount> chain_size_{};           // the orphans of a head's chain
  std::array<bool, kInodeCount> keeps_{};               // a head's chain keeps data
  std::array<bool, kEntryCount> leftover_keeps_{};      // a free entry's chain keeps data

  std::array<unsigned char, kLastSlotBlock + 1> free_blocks_{};
  int free_block_count_ = 0;
  int next_block_ = 0;
  std::array<short, kInodeCount> free_inodes_{};
  int free_inode_count_ = 0;
  int next_inode_ = 0;
  std::array<signed char, kEntryCount> free_entries_{};
  int free_entry_count_ = 0;
  int next_entry_ = 0;

  // The repair of the problem being reported. A copy of a tail takes the
  // most: a change for each block copied, its bit and its inode, and the
  // link.
  std::array<Change, 2 * (kLastSlotBlock + 1) + kInodeCount + 2> changes_{};
  std::size_t change_count_ = 0;
  std::array<unsigned char, (kInodeCount + 2) * kInodeSize> scratch_{};
  std::size_t scratch_used_ = 0;
  std::array<char, 160> repair_{};
};

// The problems a repair has passed on as left, by code and place.
using Seen = std::array<std::bitset<kPlaces>, kCodes.size()>;

// One round of repair_image: makes each repair it may as the check reports
// it, unless a repair of the round has changed one of its bytes or bits,
// and passes it on as made; passes on once each problem the mode leaves.
class Round final : public Sink {
 public:
  Round(ImageBytes& image, bool preen_only, Sink* report, Seen& seen)
      : image_(image), preen_only_(preen_only), report_(report), seen_(seen) {}
  ~Round() = default;

  void problem(const Problem& problem) override {
    if (preen_only_ && !is_preen_safe(problem.code)) {
      auto seen =
          seen_[static_cast<std::size_t>(problem.code)][static_cast<std::size_t>(problem.place)];
      if (!seen && report_ != nullptr) {
        report_->problem(problem);
      }
      seen = true;
      return;
    }
    for (const Change& change : problem.changes) {
      for (std::size_t i = 0; i < change.bytes.size(); ++i) {
        if ((changed_[change.offset + i] & change.mask) != 0) {
          return;  // for the next round, which finds it afresh
        }
      }
    }
    apply_repair(image_, problem);
    for (const Change& change : problem.changes) {
      for (std::size_t i = 0; i < change.bytes.size(); ++i) {
        changed_[change.offset + i] |= change.mask;
      }
    }
    ++made_;
    if (report_ != nullptr) {
      Problem made = problem;
      made.repaired = true;
      report_->problem(made);
    }
  }
  bool wants_text() const override { return report_ != nullptr && report_->wants_text(); }
  int made() const { return made_; }

 private:
  ImageBytes& image_;
  bool preen_only_;
  Sink* report_;
  Seen& seen_;
  int made_ = 0;
  // The bits of each byte that a repair of this round has changed.
  std::array<unsigned char, kRepairableSize> changed_{};
};

// Every round repairs at least one problem. Most repairs lower what later
// checks count; those that add (copies, found files) take from the free
// blocks, inodes and entries, which are few. So a bound far above any
// image's rounds is never reached.
constexpr int kMaxRounds = 8192;

}  // namespace

const char* code_name(Code code) { return info(code).name; }

bool is_preen_safe(Code code) { return info(code).preen_safe; }

void apply_repair(ImageBytes& image, const Problem& problem) {
  for (const Change& change : problem.changes) {
    for (std::size_t i = 0; i < change.bytes.size(); ++i) {
      unsigned char& byte = image[change.offset + i];
      byte = static_cast<unsigned char>((byte & ~change.mask) | (change.bytes[i] & change.mask));
    }
  }
}

Analysis check_image(const ImageBytes& image, Sink* sink, Policy policy) {
  return Checker(std::span(image).first<kRepairableSize>(), sink, policy).run();
}

namespace {

BlockKind kind_of(const BlockUse& use, int block) {
  if (block < layout::kFirstDataBlock) {
    return BlockKind::kMetadata;
  }
  if (use.listings > 1) {
    return BlockKind::kListedTwice;
  }
  if (use.listings == 1) {
    return use.allocated ? BlockKind::kFile : BlockKind::kListedButFree;
  }
  if (use.allocated) {
    return BlockKind::kUnlisted;
  }
  return block <= layout::kLastSlotBlock ? BlockKind::kFree : BlockKind::kBeyondSlots;
}

}  // namespace

Picture picture_of(const ImageBytes& image) {
  const Analysis analysis = check_image(image, nullptr);
  Picture picture;
  picture.files_in_use = analysis.files;
  picture.blocks_in_use = analysis.blocks_in_use;
  picture.problems = analysis.problems;
  picture.owners.fill(-1);
  for (int block = layout::kFirstBlock; block <= layout::kLastBlock; ++block) {
    const BlockUse& use = analysis.blocks[block];
    picture.kinds[block] = kind_of(use, block);
    if (block >= layout::kFirstDataBlock && use.listings > 0) {
      picture.owners[block] = use.owner;
      ++picture.files[use.owner].blocks;
    }
  }
  for (int i = 0; i < layout::kEntryCount; ++i) {
    Picture::File& file = picture.files[i];
    const unsigned char* entry = image.data() + layout::entry_offset(i);
    file.in_use =
        text::parse_field(std::span(image).subspan(
            layout::entry_offset(i) + layout::kUfidFieldOffset, layout::kUfidFieldSize)) != 0;
    std::copy(entry, entry + layout::kNameSize, file.name.begin());
    file.name_length = static_cast<std::size_t>(std::find(file.name.begin(), file.name.end(), 0) -
                                                file.name.begin());
  }
  return picture;
}

Analysis repair_image(ImageBytes& image, bool preen_only, Sink* sink) {
  const Policy policy = preen_only ? Policy::kRollBack : Policy::kKeep;
  Seen seen{};
  // The image as the round found it: the round's repairs land in `image`
  // while the check still reads the bytes it began with.
  std::array<unsigned char, kRepairableSize> found;
  for (int round = 0; round < kMaxRounds; ++round) {
    std::copy_n(image.begin(), kRepairableSize, found.begin());
    Round repairs(image, preen_only, sink, seen);
    const Analysis analysis = Checker(found, &repairs, policy).run();
    if (repairs.made() == 0) {
      return analysis;
    }
  }
  return check_image(image, nullptr, policy);
}

namespace {

// The first offset in [at, to) at which the images differ, or `to`.
// Repairs change a few fields of the metadata and a few blocks: equal
// stretches are skipped a kilobyte, then a block, then a byte at a time.
std::size_t next_difference(const ImageBytes& old, const ImageBytes& repaired, std::size_t at,
                            std::size_t to) {
  for (const std::size_t stride : {std::size_t{1024}, std::size_t{64}}) {
    while (at + stride <= to && std::memcmp(old.data() + at, repaired.data() + at, stride) == 0) {
      at += stride;
    }
  }
  while (at < to && old[at] == repaired[at]) {
    ++at;
  }
  return at;
}

}  // namespace

std::size_t repair_runs(const ImageBytes& old, const ImageBytes& repaired,
                        std::span<ByteRun, kMostRepairRuns> runs) {
  // A run of metadata ends at a byte that is the same, so there are at
  // most half as many as bytes; a block is one run.
  std::size_t count = 0;
  for (std::size_t at = next_difference(old, repaired, 0, layout::kUsedSize);
       at < layout::kUsedSize; at = next_difference(old, repaired, at, layout::kUsedSize)) {
    std::size_t end = at + 1;
    if (at >= layout::kMetadataSize) {
      at -= (at - layout::kMetadataSize) % layout::kBlockSize;
      end = at + layout::kBlockSize;
    } else {
      while (end < layout::kMetadataSize && old[end] != repaired[end]) {
        ++end;
      }
    }
    runs[count++] = {at, std::span(repaired).subspan(at, end - at)};
    at = end;
  }
  return count;
}

}  // namespace vdisk::check
