// Consistency check: the whole image in memory, checked in passes named
// after its structures. It reads the format through layout.h and the text
// layer and calls nothing that reaches the disk.
#include "check.h"

#include <algorithm>
#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <span>

#include "text_field.h"

namespace vdisk::check {

namespace {

using layout::kInodeSize;
using layout::kSlotsPerInode;

struct CodeInfo {
  Code code;
  const char* name;
  bool preen_safe;
};

// In the order of Code, so that each code indexes its own row.
constexpr std::array<CodeInfo, 14> kCodes = {{
    {Code::kBadUfid, "T01", false},
    {Code::kBadOpenFlag, "T02", true},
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

class Checker {
 public:
  Checker(const ImageBytes& image, Sink* sink) : image_(image), sink_(sink) {
    inode_owner_.fill(-1);
  }

  Analysis run() {
    check_table();
    check_chains();
    check_slots();
    check_bitmap();
    check_inodes();
    return analysis_;
  }

 private:
  int field(std::size_t offset, std::size_t width) const {
    return text::parse_field(std::span(image_).subspan(offset, width));
  }
  bool holds_data(int inode) const {
    static constexpr std::array<unsigned char, kInodeSize> kBlank{};
    return std::memcmp(image_.data() + inode, kBlank.data(), kInodeSize) != 0;
  }
  bool bit(int block) const {
    return (image_[static_cast<std::size_t>(layout::bitmap_index(block))] &
            layout::bitmap_mask(block)) != 0;
  }

  // Reports a problem whose repair writes `size` zero bytes at `offset`
  // (or `bytes` when given) and does what `repair` says, with a
  // printf-style sentence.
  void report(Code code, std::size_t offset, std::size_t size, const unsigned char* bytes,
              const char* repair, const char* format, ...) __attribute__((format(printf, 7, 8))) {
    va_list arguments;
    va_start(arguments, format);
    emit(code, offset, size, bytes, repair, format, arguments);
    va_end(arguments);
  }

  // Reports a problem whose repair sets (or clears) the bit of `block`.
  void report_bit(Code code, int block, bool set, const char* repair, const char* format, ...)
      __attribute__((format(printf, 6, 7))) {
    const std::size_t index = static_cast<std::size_t>(layout::bitmap_index(block));
    const unsigned char mask = layout::bitmap_mask(block);
    const unsigned char byte =
        static_cast<unsigned char>(set ? image_[index] | mask : image_[index] & ~mask);
    va_list arguments;
    va_start(arguments, format);
    emit(code, index, 1, &byte, repair, format, arguments);
    va_end(arguments);
  }

  void emit(Code code, std::size_t offset, std::size_t size, const unsigned char* bytes,
            const char* repair, const char* format, va_list arguments)
      __attribute__((format(printf, 7, 0))) {
    ++analysis_.problems;
    if (sink_ == nullptr || sink_->satisfied()) {
      return;
    }
    Problem problem{};
    problem.code = code;
    problem.offset = offset;
    problem.size = size;
    if (bytes != nullptr) {
      std::copy(bytes, bytes + size, problem.bytes.begin());
    }
    if (sink_->wants_text()) {
      std::vsnprintf(problem.text.data(), problem.text.size(), format, arguments);
      std::snprintf(problem.repair.data(), problem.repair.size(), "%s", repair);
    }
    sink_->problem(problem);
  }

  void check_table() {
    for (int i = 0; i < layout::kEntryCount; ++i) {
      const std::size_t offset = layout::entry_offset(i);
      const int ufid = field(offset + layout::kUfidFieldOffset, layout::kUfidFieldSize);
      const int flag = field(offset + layout::kOpenFlagOffset, layout::kOpenFlagSize);
      in_use_[i] = ufid != 0;
      if (!in_use_[i]) {
        continue;
      }
      ++analysis_.files;
      const int own = layout::entry_ufid(i);
      if (ufid != own) {
        unsigned char bytes[layout::kUfidFieldSize];
        (void)text::format_field(own, bytes);
        char repair[16];
        std::snprintf(repair, sizeof repair, "write %d", own);
        report(Code::kBadUfid, offset + layout::kUfidFieldOffset, layout::kUfidFieldSize, bytes,
               repair, "entry %d holds the ufid %d, not its own %d", i, ufid, own);
      }
      if (flag != 0 && flag != 1) {
        const unsigned char closed[layout::kOpenFlagSize] = {'0', 0};
        report(Code::kBadOpenFlag, offset + layout::kOpenFlagOffset, layout::kOpenFlagSize, closed,
               "mark it closed", "entry %d has the open flag %d, neither 0 nor 1", i, flag);
      }
    }
  }

  // The chain of each file in use starts at the entry's own first inode,
  // where the library creates and deletes it, even when its ufid field is
  // damaged: the chain walk_entry_chain walks. The first chain to reach an
  // inode owns it.
  void check_chains() {
    for (int i = 0; i < layout::kEntryCount; ++i) {
      if (!in_use_[i]) {
        continue;
      }
      int inode = layout::entry_ufid(i);
      inode_owner_[layout::inode_index(inode)] = static_cast<signed char>(i);
      chains_[i][0] = inode;
      chain_length_[i] = 1;
      while (true) {
        const int next = field(layout::link_offset(inode), layout::kLinkSize);
        if (next == 0) {
          break;
        }
        const std::size_t link = layout::link_offset(inode);
        if (!layout::is_further_inode(next)) {
          report(Code::kBadLink, link, layout::kLinkSize, nullptr, "end the chain there",
                 "inode %d of entry %d links to %d, which is no further inode", inode, i, next);
          break;
        }
        const int owner = inode_owner_[layout::inode_index(next)];
        if (owner == i) {
          report(Code::kCycle, link, layout::kLinkSize, nullptr, "end the chain there",
                 "inode %d of entry %d links back to inode %d of its own chain", inode, i, next);
          break;
        }
        if (owner >= 0) {
          report(Code::kSharedInode, link, layout::kLinkSize, nullptr, "end the chain there",
                 "inode %d of entry %d links to inode %d of entry %d's chain", inode, i, next,
                 owner);
          break;
        }
        inode_owner_[layout::inode_index(next)] = static_cast<signed char>(i);
        chains_[i][chain_length_[i]++] = next;
        inode = next;
      }
    }
  }

  void check_slots() {
    for (int i = 0; i < layout::kEntryCount; ++i) {
      bool ended = false;
      for (int c = 0; c < chain_length_[i]; ++c) {
        const int inode = chains_[i][c];
        for (int s = 0; s < kSlotsPerInode; ++s) {
          const std::size_t offset = layout::slot_offset(inode, s);
          const int block = field(offset, layout::kSlotSize);
          if (ended) {
            if (block != 0) {
              report(Code::kSlotAfterEnd, offset, layout::kSlotSize, nullptr, "empty the slot",
                     "inode %d slot %d of entry %d names %d after the end of the file", inode, s, i,
                     block);
            }
          } else if (block == 0) {
            ended = true;
          } else if (!layout::is_slot_block(block)) {
            report(Code::kBadSlot, offset, layout::kSlotSize, nullptr, "empty the slot",
                   "inode %d slot %d of entry %d reads %d, which is no block a file can hold",
                   inode, s, i, block);
          } else if (BlockUse& use = analysis_.blocks[block]; use.listings > 0) {
            use.listings++;
            report(Code::kListedTwice, offset, layout::kSlotSize, nullptr, "empty the second slot",
                   "block %d is listed by entry %d and again by inode %d slot %d of entry %d",
                   block, use.owner, inode, s, i);
          } else {
            use.owner = static_cast<signed char>(i);
            use.listings = 1;
            ++analysis_.blocks_in_use;
          }
        }
      }
    }
  }

  void check_bitmap() {
    for (int n = layout::kFirstBlock; n <= layout::kLastBlock; ++n) {
      // No slot names a block above 99, so from there a clear byte of the
      // bitmap holds nothing to report: its eight blocks are skipped.
      if (n > layout::kLastSlotBlock && layout::bitmap_mask(n) == 1 &&
          image_[static_cast<std::size_t>(layout::bitmap_index(n))] == 0) {
        n += 7;
        continue;
      }
      BlockUse& use = analysis_.blocks[n];
      use.allocated = bit(n);
      if (n < layout::kFirstDataBlock) {
        if (use.allocated) {
          report_bit(Code::kMetadataBit, n, false, "mark it free",
                     "block %d of the metadata region is marked allocated", n);
        }
      } else if (use.listings > 0 && !use.allocated) {
        report_bit(Code::kListedButFree, n, true, "mark it allocated",
                   "block %d is listed by entry %d but marked free", n, use.owner);
      } else if (use.listings == 0 && use.allocated) {
        report_bit(Code::kUnlistedBlock, n, false, "mark it free",
                   "block %d is marked allocated but no file lists it", n);
      }
    }
    constexpr std::size_t kLastByte = layout::kBitmapSize - 1;
    if ((image_[kLastByte] & 0x80) != 0) {
      const unsigned char byte = static_cast<unsigned char>(image_[kLastByte] & 0x7F);
      report(Code::kSpareBit, kLastByte, 1, &byte, "clear it",
             "bitmap byte 127 has mask 0x80 set, which is no block");
    }
  }

  void check_inodes() {
    for (int k = 0; k < layout::kInodeCount; ++k) {
      const int inode = layout::inode_at(k);
      if (!holds_data(inode)) {
        continue;
      }
      if (layout::is_further_inode(inode) && inode_owner_[k] < 0) {
        report(Code::kOrphanInode, static_cast<std::size_t>(inode), kInodeSize, nullptr, "blank it",
               "inode %d holds data but is in no chain", inode);
      } else if (!layout::is_further_inode(inode) && !in_use_[k]) {
        report(Code::kStaleFirstInode, static_cast<std::size_t>(inode), kInodeSize, nullptr,
               "blank it", "the first inode %d of free entry %d holds data", inode, k);
      }
    }
  }

  const ImageBytes& image_;
  Sink* sink_;
  Analysis analysis_;
  std::array<bool, layout::kEntryCount> in_use_{};
  std::array<std::array<int, layout::kInodeCount>, layout::kEntryCount> chains_{};
  std::array<int, layout::kEntryCount> chain_length_{};
  std::array<signed char, layout::kInodeCount> inode_owner_{};
};

// Gathers the repairs of one round: each repairable problem whose bytes no
// repair taken before it in the round touches. Repairs of disjoint bytes
// are computed from the same copy and cannot undo each other; so are two
// repairs of one byte that change different bits of it (the bits of two
// blocks), which are merged. Any other that shares a byte with an earlier
// one waits for the next round, which computes it afresh. Every problem
// also goes on to `also`, when given.
class RoundOfRepairs final : public Sink {
 public:
  RoundOfRepairs(const ImageBytes& image, bool preen_only, Sink* also)
      : image_(image), preen_only_(preen_only), also_(also) {
    holder_.fill(-1);
  }
  ~RoundOfRepairs() = default;
  void problem(const Problem& problem) override {
    if (also_ != nullptr) {
      also_->problem(problem);
    }
    if (full() || (preen_only_ && !is_preen_safe(problem.code))) {
      return;
    }
    // Every repair lies in the metadata.
    assert(problem.offset + problem.size <= holder_.size());
    const auto bytes = std::span(holder_).subspan(problem.offset, problem.size);
    const auto shared =
        std::find_if(bytes.begin(), bytes.end(), [](signed char i) { return i >= 0; });
    if (shared != bytes.end()) {
      merge_bits(problem, taken_[static_cast<std::size_t>(*shared)]);
      return;
    }
    std::fill(bytes.begin(), bytes.end(), static_cast<signed char>(count_));
    taken_[static_cast<std::size_t>(count_++)] = problem;
  }
  bool satisfied() const override { return full() && (also_ == nullptr || also_->satisfied()); }
  bool wants_text() const override { return also_ != nullptr && also_->wants_text(); }
  void apply(ImageBytes& image) const {
    for (int i = 0; i < count_; ++i) {
      const Problem& repair = taken_[static_cast<std::size_t>(i)];
      std::copy(repair.bytes.begin(), repair.bytes.begin() + static_cast<long>(repair.size),
                image.begin() + static_cast<long>(repair.offset));
    }
  }
  bool empty() const { return count_ == 0; }

 private:
  bool full() const { return count_ == static_cast<int>(taken_.size()); }

  // Two repairs of one byte that change different bits both land.
  void merge_bits(const Problem& problem, Problem& taken) const {
    if (problem.size != 1 || taken.size != 1) {
      return;
    }
    const unsigned char old = image_[problem.offset];
    const auto mine = static_cast<unsigned char>(old ^ problem.bytes[0]);
    const auto theirs = static_cast<unsigned char>(old ^ taken.bytes[0]);
    if ((mine & theirs) == 0) {
      taken.bytes[0] = static_cast<unsigned char>(old ^ mine ^ theirs);
    }
  }

  const ImageBytes& image_;
  bool preen_only_;
  Sink* also_;
  int count_ = 0;
  std::array<Problem, 64> taken_;
  // The repair in `taken_` that changes each byte of the metadata, or -1.
  std::array<signed char, layout::kMetadataSize> holder_;
};

// Each repair mends its own problem and can only lower what later checks
// count (slots, links and inodes become zero; bits follow the slots), so a
// bound far above any image's problem count is never reached.
constexpr int kMaxRepairs = 8192;

}  // namespace

const char* code_name(Code code) { return info(code).name; }

bool is_preen_safe(Code code) { return info(code).preen_safe; }

Analysis check_image(const ImageBytes& image, Sink* sink) { return Checker(image, sink).run(); }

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
  Analysis analysis;
  for (int round = 0; round < kMaxRepairs; ++round) {
    RoundOfRepairs repairs(image, preen_only, round == 0 ? sink : nullptr);
    analysis = check_image(image, &repairs);
    if (repairs.empty()) {
      break;
    }
    repairs.apply(image);
  }
  return analysis;
}

}  // namespace vdisk::check
