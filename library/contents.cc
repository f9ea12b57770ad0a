// Contents layer: size, write and read of a file's bytes. It calls the
// file table to find the file, the inode layer to walk and grow its chain,
// the bitmap for new blocks and the block layer for their contents.
#include "contents.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bitmap.h"
#include "blocks.h"
#include "file_table.h"
#include "inodes.h"
#include "layout.h"
#include "messages.h"
#include "text_field.h"

namespace vdisk {

using layout::kBlockSize;
using layout::kSlotSize;
using layout::kSlotsPerInode;

namespace {

// The two digits of each number 0 .. 99, as a slot holds them: a block the
// write takes is written into its slot from here.
constexpr auto kTwoDigits = [] {
  std::array<unsigned char, 2 * 100> digits{};
  for (unsigned n = 0; n < 100; ++n) {
    digits[2 * n] = static_cast<unsigned char>('0' + n / 10);
    digits[2 * n + 1] = static_cast<unsigned char>('0' + n % 10);
  }
  return digits;
}();

// The place of the block with index `k` (0 for the file's first block).
std::size_t slot_of(const Chain& chain, std::int64_t k) {
  return layout::slot_offset(chain.inodes[k / kSlotsPerInode],
                             static_cast<int>(k % kSlotsPerInode));
}

Status read_slot(DiskImage& image, const Chain& chain, std::int64_t k, int& block) {
  return text::read_field(image, slot_of(chain, k), kSlotSize, block);
}

// Finds the entry of the open file `ufid`, printing `not_open` for each
// entry with that ufid field that is free or closed. `index` is -1 when
// there is none.
Status find_open_entry(DiskImage& image, int ufid, const char* not_open, int& index) {
  index = -1;
  for (int i = 0; i < layout::kEntryCount; ++i) {
    Entry entry;
    VDISK_TRY(read_entry(image, i, entry));
    if (entry.ufid != ufid) {
      continue;
    }
    if (!entry.in_use() || entry.open_flag != 1) {
      std::puts(not_open);
    } else if (!has_own_ufid(i, entry)) {
      std::puts(messages::kDamagedEntry);
    } else {
      index = i;
      return Status::ok();
    }
  }
  return Status::ok();
}

// The bytes a write puts into a file: data[0 .. end - begin) at file
// positions begin .. end - 1.
struct Range {
  std::int64_t begin;
  std::int64_t end;  // one past the last byte
  const unsigned char* data;
};

// What one write changes of the metadata, held here: a copy of it, read
// in one transfer, where the file's chain is walked and its fields parsed
// and formatted in place (the layers' field-by-field transfers would cost
// a call a field); at the end the changed bitmap bytes go in one write,
// then the changed inodes in one, the bits before the slots that name
// their blocks. It only takes blocks and inodes, so the search for a free
// block goes on from the last block it took, and the search for a free
// further inode from the last inode it took, over the inodes that the
// entries' chains reach, found once: the write costs one pass over the
// bitmap and one walk of the chains, however many blocks it takes.
class Edit {
 public:
  explicit Edit(Lines lines) : lines_(lines) {}

  Lines lines() const { return lines_; }
  const Chain& chain() const { return chain_; }

  // The metadata, and the chain of the file whose first inode is `ufid`.
  Status load(DiskImage& image, int ufid) {
    VDISK_TRY(image.read(0, metadata_));
    walk_chain(metadata_, ufid, chain_);
    return Status::ok();
  }

  // The number in slot `s` of the chain's inode `c`, which must lie on the
  // chain; and in the file's slot `k`, slot k % 7 of inode k / 7.
  int slot(int c, int s) const { return slot_number(slot_field(c, s)); }
  int slot(int k) const {
    const auto place = static_cast<unsigned>(k);
    return slot(static_cast<int>(place / kSlotsPerInode), static_cast<int>(place % kSlotsPerInode));
  }

  // The blocks of the file: its slots up to the first empty one.
  int listed() const { return count_listed_slots(metadata_, chain_); }

  void set_bit(int block) {
    const auto index = static_cast<std::size_t>(layout::bitmap_index(block));
    const auto byte = static_cast<unsigned char>(metadata_[index] | layout::bitmap_mask(block));
    if (byte != metadata_[index]) {
      metadata_[index] = byte;
      bits_from_ = std::min(bits_from_, index);
      bits_to_ = std::max(bits_to_, index + 1);
    }
  }

  // The lowest free block a slot can record from `next_block` on, or 0
  // when there is none (the free-block search would give one of 100 on,
  // or none, which no slot can record).
  int free_block() {
    for (; next_block_ <= layout::kLastSlotBlock; ++next_block_) {
      if ((metadata_[static_cast<std::size_t>(layout::bitmap_index(next_block_))] &
           layout::bitmap_mask(next_block_)) == 0) {
        return next_block_;
      }
    }
    return 0;
  }

  // Gives the empty slot `s` of the chain's inode `c` the lowest free
  // block, allocated, in two digits: its number, or 0 when none is free.
  int take_block(int c, int s) {
    const int block = free_block();
    if (block != 0) {
      take(block, slot_field(c, s));
      note_bits(block, block);
      note_changed(c);
      ++next_block_;
    }
    return block;
  }
  int take_block(int k) {
    const auto place = static_cast<unsigned>(k);
    return take_block(static_cast<int>(place / kSlotsPerInode),
                      static_cast<int>(place % kSlotsPerInode));
  }

  // Appends the lowest free further inode to the chain, its link written in
  // the chain's last inode; false when no inode is free.
  bool grow() {
    if (!reached_found_) {
      find_reached_inodes(metadata_, reached_);
      reached_found_ = true;
    }
    // The inodes before the last one taken are taken or in use already.
    while (next_inode_ < layout::kInodeCount &&
           !is_free_further_inode(metadata_, reached_, next_inode_)) {
      ++next_inode_;
    }
    if (next_inode_ == layout::kInodeCount || chain_.length == Chain::kMaxLength) {
      return false;
    }
    const int inode = layout::inode_at(next_inode_);
    const int last = chain_.length - 1;
    (void)text::format_field(
        inode,
        std::span(metadata_).subspan(layout::link_offset(chain_.inodes[last]), layout::kLinkSize));
    note_changed(last);
    reached_[static_cast<std::size_t>(next_inode_)] = true;  // taken
    chain_.inodes[chain_.length++] = inode;                  // a free one is blank
    return true;
  }

  // Gives the slots s .. s + count - 1 of the chain's inode `c` the free
  // blocks from the search's place on, one after another, when every one of
  // those slots is blank and every one of those blocks free: what
  // take_block would give them one by one, in one step. The first block,
  // or 0 when that is not so and no slot or bit was changed.
  int take_free_run(int c, int s, int count) {
    const unsigned char* const fields = slot_field(c, s);
    for (int i = 0; i < count * kSlotSize; ++i) {
      if (fields[i] != 0) {
        return 0;
      }
    }
    const int first = free_block();
    const int last = first + count - 1;
    if (first == 0 || last > layout::kLastSlotBlock) {
      return 0;
    }
    for (int block = first + 1; block <= last; ++block) {
      if ((metadata_[static_cast<std::size_t>(layout::bitmap_index(block))] &
           layout::bitmap_mask(block)) != 0) {
        return 0;
      }
    }
    unsigned char* field = slot_field(c, s);
    for (int block = first; block <= last; ++block, field += kSlotSize) {
      take(block, field);
    }
    note_bits(first, last);
    note_changed(c);
    next_block_ = last + 1;
    return first;
  }

  // When the slots s .. s + count - 1 of the chain's inode `c` name blocks
  // of the data region one after another, marks them allocated, as
  // set_bit would each, and gives the first; else 0, changing nothing.
  int listed_run(int c, int s, int count) {
    const int first = slot(c, s);
    if (!layout::is_data_block(first) || first + count - 1 > layout::kLastBlock) {
      return 0;
    }
    for (int i = 1; i < count; ++i) {
      if (slot(c, s + i) != first + i) {
        return 0;
      }
    }
    for (int block = first; block < first + count; ++block) {
      set_bit(block);
    }
    return first;
  }

  // A block's contents. Bytes `borrowed` from the caller's buffer as they
  // are gather into a run of consecutive blocks, which goes in one write
  // when the run ends; any other block goes at once, after the run.
  Status put_block(DiskImage& image, int block, const unsigned char* contents, bool borrowed) {
    if (borrowed && block == run_end_ && contents == run_bytes_end_) {
      ++run_end_;
      run_bytes_end_ += kBlockSize;
      return Status::ok();
    }
    VDISK_TRY(send_run(image));
    if (borrowed) {
      run_first_ = block;
      run_end_ = block + 1;
      run_bytes_ = contents;
      run_bytes_end_ = contents + kBlockSize;
      return Status::ok();
    }
    return image.write(layout::block_offset(block), std::span(contents, kBlockSize));
  }

  // The contents of `count` consecutive blocks from `first` on, `bytes`
  // from the caller's buffer: put_block of each in turn, in one step.
  Status put_blocks(DiskImage& image, int first, int count, const unsigned char* bytes) {
    VDISK_TRY(put_block(image, first, bytes, true));
    run_end_ += count - 1;
    run_bytes_end_ += std::ptrdiff_t{count - 1} * kBlockSize;
    return Status::ok();
  }

  // The run of blocks not sent yet, if any.
  Status send_run(DiskImage& image) {
    if (run_end_ == 0) {
      return Status::ok();
    }
    run_end_ = 0;
    return image.write(layout::block_offset(run_first_), std::span(run_bytes_, run_bytes_end_));
  }

  // The run of blocks, then the changed bits, then the changed inodes
  // with the inodes between them as they are, each in one write.
  Status commit(DiskImage& image) {
    VDISK_TRY(send_run(image));
    if (bits_from_ < bits_to_) {
      VDISK_TRY(image.write(layout::kBitmapOffset + bits_from_,
                            std::span(metadata_).subspan(bits_from_, bits_to_ - bits_from_)));
    }
    std::size_t from = layout::kMetadataSize;
    std::size_t to = 0;
    for (int c = 0; c < chain_.length; ++c) {
      if (changed_[static_cast<std::size_t>(c)]) {
        const auto inode = static_cast<std::size_t>(chain_.inodes[c]);
        from = std::min(from, inode);
        to = std::max(to, inode + layout::kInodeSize);
      }
    }
    if (from < to) {
      VDISK_TRY(image.write(from, std::span(metadata_).subspan(from, to - from)));
    }
    return Status::ok();
  }

 private:
  void note_changed(int c) { changed_[static_cast<std::size_t>(c)] = true; }

  // A free block taken for the slot at `field`: its bit, clear until now,
  // is set, and its number goes into the slot in two digits. The caller
  // widens the bitmap bytes changed.
  void take(int block, unsigned char* field) {
    metadata_[static_cast<std::size_t>(layout::bitmap_index(block))] |= layout::bitmap_mask(block);
    std::memcpy(field, kTwoDigits.data() + 2 * block, kSlotSize);
  }

  void note_bits(int first, int last) {
    bits_from_ = std::min(bits_from_, static_cast<std::size_t>(layout::bitmap_index(first)));
    bits_to_ = std::max(bits_to_, static_cast<std::size_t>(layout::bitmap_index(last)) + 1);
  }

  // A slot's number: two digits in a sound file.
  static int slot_number(const unsigned char* field) {
    const unsigned char high = field[0];
    const unsigned char low = field[1];
    if (high >= '1' && high <= '9' && low >= '0' && low <= '9') {
      return (high - '0') * 10 + (low - '0');
    }
    if (high == 0) {
      return 0;  // an empty slot
    }
    return text::parse_field(std::span(field, kSlotSize));
  }

  unsigned char* slot_field(int c, int s) {
    return metadata_.data() + layout::slot_offset(chain_.inodes[c], s);
  }
  const unsigned char* slot_field(int c, int s) const {
    return metadata_.data() + layout::slot_offset(chain_.inodes[c], s);
  }

  Lines lines_;
  std::array<unsigned char, layout::kMetadataSize> metadata_;
  Chain chain_;
  std::size_t bits_from_ = layout::kBitmapSize;  // the bitmap bytes changed, [from, to)
  std::size_t bits_to_ = 0;
  std::array<bool, Chain::kMaxLength> changed_{};  // the chain's inodes changed
  int next_block_ = layout::kFirstDataBlock;
  bool reached_found_ = false;
  InodeSet reached_;  // the inodes on the entries' chains, and those taken
  // Where the search for a free further inode goes on.
  int next_inode_ = layout::inode_index(layout::kFirstFurtherInode);
  // The run of blocks not sent yet, [first, end), 0 when there is none,
  // and its bytes.
  int run_first_ = 0;
  int run_end_ = 0;
  const unsigned char* run_bytes_ = nullptr;
  const unsigned char* run_bytes_end_ = nullptr;
};

// Grows the chain by further inodes until it has one for the file's block
// `k`. False when the disk has no block a slot can record or no free
// further inode left: a new inode is there for a new block, and without
// one to put in it, linking it would leave an empty inode in the chain.
bool grow_to_slot(Edit& edit, int k) {
  while (k / kSlotsPerInode >= edit.chain().length) {
    if (edit.free_block() == 0 || !edit.grow()) {
      return false;
    }
  }
  return true;
}
bool reach_slot(Edit& edit, int k) {
  return k / kSlotsPerInode < edit.chain().length || grow_to_slot(edit, k);
}

// Only a damaged image has a slot that names a block outside the data
// region. File data never goes there, where it would overwrite the
// metadata.
void refuse_outside_block(const Edit& edit) {
  if (edit.lines() == Lines::kPrinted) {
    std::puts(messages::kNotOnDisk);
  }
}

// Writes the file's blocks k .. k + n - 1, each wholly in the range, with
// 64 bytes each of the caller's buffer from `bytes` on, as they are: the
// most of any write. An empty slot receives a new block; an existing block
// is marked allocated, as every block written is. `stored` grows by the
// bytes that landed; `full` is true when no new block or inode was free.
Status write_whole_blocks(DiskImage& image, Edit& edit, int k, int n, const unsigned char* bytes,
                          int& stored, bool& full) {
  full = false;
  for (const int end = k + n; k < end;) {
    if (!reach_slot(edit, k)) {
      full = true;
      return Status::ok();
    }
    // The slots of the inode that holds slot k, as far as the blocks go:
    // as a rule blank slots and free blocks one after another, taken in one
    // step, or slots that name blocks one after another; else one by one.
    const int c = k / kSlotsPerInode;
    const int count = std::min(kSlotsPerInode - k % kSlotsPerInode, end - k);
    int first = edit.take_free_run(c, k % kSlotsPerInode, count);
    if (first == 0) {
      first = edit.listed_run(c, k % kSlotsPerInode, count);
    }
    if (first != 0) {
      VDISK_TRY(edit.put_blocks(image, first, count, bytes));
      stored += count * kBlockSize;
      k += count;
      bytes += std::ptrdiff_t{count} * kBlockSize;
      continue;
    }
    for (int s = k % kSlotsPerInode; s < kSlotsPerInode && k < end; ++s, ++k, bytes += kBlockSize) {
      int block = edit.slot(c, s);
      if (block == 0) {
        block = edit.take_block(c, s);
        if (block == 0) {
          full = true;
          return Status::ok();
        }
      } else if (!layout::is_data_block(block)) {
        refuse_outside_block(edit);
        continue;
      } else {
        edit.set_bit(block);
      }
      VDISK_TRY(edit.put_block(image, block, bytes, true));
      stored += kBlockSize;
    }
  }
  return Status::ok();
}

// Writes the file's block `k`, which holds only part of the range or lies
// before it: an empty slot receives a new block holding the range's bytes
// there and zeros elsewhere (all zeros before the range); an existing
// block in the range takes the range's bytes and keeps its others. As
// write_whole_blocks otherwise.
Status write_block_in_part(DiskImage& image, Edit& edit, int k, const Range& range, int& stored,
                           bool& full) {
  full = false;
  if (!reach_slot(edit, k)) {
    full = true;
    return Status::ok();
  }
  const int block = edit.slot(k);
  const std::int64_t block_begin = std::int64_t{k} * kBlockSize;
  const std::int64_t from = std::max(range.begin, block_begin);
  const std::int64_t to = std::min(range.end, block_begin + kBlockSize);
  const bool in_range = from < to;
  std::array<unsigned char, kBlockSize> bytes;
  const auto put_range = [&] {
    if (in_range) {
      std::memcpy(bytes.data() + (from - block_begin), range.data + (from - range.begin),
                  static_cast<std::size_t>(to - from));
    }
  };
  int written = block;
  if (block == 0) {
    written = edit.take_block(k);
    if (written == 0) {
      full = true;
      return Status::ok();
    }
    bytes.fill(0);
    put_range();
  } else if (!in_range) {
    return Status::ok();  // a block the file already has, before the range
  } else if (!layout::is_data_block(block)) {
    refuse_outside_block(edit);
    return Status::ok();
  } else {
    VDISK_TRY(edit.send_run(image));  // a damaged chain may list the block twice
    VDISK_TRY(image.read(layout::block_offset(block), bytes));
    put_range();
    edit.set_bit(block);
  }
  VDISK_TRY(edit.put_block(image, written, bytes.data(), false));
  stored += in_range ? static_cast<int>(to - from) : 0;
  return Status::ok();
}

}  // namespace

Status file_size(DiskImage& image, int ufid, int& size) {
  size = -1;
  for (int i = 0; i < layout::kEntryCount; ++i) {
    Entry entry;
    VDISK_TRY(read_entry(image, i, entry));
    if (!entry.in_use() || entry.ufid != ufid) {
      continue;
    }
    if (!has_own_ufid(i, entry)) {
      std::puts(messages::kDamagedEntry);
      return Status::ok();
    }
    Chain chain;
    VDISK_TRY(walk_chain(image, ufid, chain));
    int count;
    VDISK_TRY(count_listed_slots(image, chain, count));
    size = count * kBlockSize;
    return Status::ok();
  }
  return Status::ok();
}

namespace {

// The blocks that a write keeps in part, its first and its last, are read
// before they are changed: both in one transfer where the image allows.
Status read_ahead_partial_blocks(DiskImage& image, const Edit& edit, int count,
                                 const Range& range) {
  std::array<int, 2> blocks;
  std::size_t listed = 0;
  const auto list = [&](std::int64_t k, bool partial) {
    if (!partial || k >= count) {
      return;
    }
    const int block = edit.slot(static_cast<int>(k));
    if (layout::is_data_block(block) && (listed == 0 || blocks[0] != block)) {
      blocks[listed++] = block;
    }
  };
  list(range.begin / kBlockSize, range.begin % kBlockSize != 0);
  list((range.end - 1) / kBlockSize, range.end % kBlockSize != 0);
  return listed == 0 ? Status::ok() : image.read_ahead(std::span(blocks).first(listed));
}

// The write of the file at entry `index`, found and open, with the count
// of bytes that landed in `stored`.
Status write_at_entry(DiskImage& image, int index, const unsigned char* data, int length,
                      int position, Lines lines, int& stored) {
  stored = -1;
  const auto say = [lines](const char* line) {
    if (lines == Lines::kPrinted) {
      std::puts(line);
    }
  };
  if (position < 0) {
    say(messages::kNegativePosition);
    return Status::ok();
  }
  if (length <= 0) {
    stored = 0;
    return Status::ok();
  }
  // No slot can hold a block past the largest file: such a write would
  // only fill the gap before it with zeros and store none of its bytes.
  if (position >= layout::kLargestFileSize) {
    say(messages::kPastLargestFile);
    return Status::ok();
  }
  if (data == nullptr) {
    say(messages::kNoData);
    return Status::ok();
  }
  stored = 0;
  Edit edit(lines);
  VDISK_TRY(edit.load(image, layout::entry_ufid(index)));
  const int count = edit.listed();

  // 64-bit, so that position + length cannot overflow. The file's blocks
  // `first` .. `last` hold the range; the last is below 2^31 / 64.
  const Range range{position, std::int64_t{position} + length, data};
  const int first = position / kBlockSize;
  const auto last = static_cast<int>((range.end - 1) / kBlockSize);
  VDISK_TRY(read_ahead_partial_blocks(image, edit, count, range));
  // Blocks before `first` that the file does not have yet fill the gap with
  // zeros. Every step below either meets a slot of the chain or takes a new
  // block or inode, so the loop is bounded by the disk, not by `position`.
  // The blocks between the range's first and last bytes are whole.
  const int first_whole = range.begin % kBlockSize == 0 ? first : first + 1;
  const int last_whole = range.end % kBlockSize == 0 ? last : last - 1;
  bool full = false;
  for (int k = std::min(first, count); k <= last && !full;) {
    if (k == first_whole && first_whole <= last_whole) {
      VDISK_TRY(write_whole_blocks(image, edit, k, last_whole - k + 1,
                                   range.data + (std::int64_t{k} * kBlockSize - range.begin),
                                   stored, full));
      k = last_whole + 1;
    } else {
      VDISK_TRY(write_block_in_part(image, edit, k, range, stored, full));
      ++k;
    }
  }
  if (full) {
    say(messages::kDiskFull);
  }
  return edit.commit(image);
}

}  // namespace

Status write_file(DiskImage& image, int ufid, const unsigned char* data, int length, int position,
                  int* written) {
  int stored = -1;
  int index;
  Status status = find_open_entry(image, ufid, messages::kWriteNotOpen, index);
  if (status.is_ok() && index >= 0) {
    status = write_at_entry(image, index, data, length, position, Lines::kPrinted, stored);
  }
  if (written != nullptr) {
    *written = stored;
  }
  return status;
}

Status write_entry_file(DiskImage& image, int index, const unsigned char* data, int length,
                        int position, int* written, Lines lines) {
  int stored = -1;
  Entry entry;
  Status status = read_entry(image, index, entry);
  if (status.is_ok() && entry.in_use() && has_own_ufid(index, entry)) {
    status = write_at_entry(image, index, data, length, position, lines, stored);
  }
  if (written != nullptr) {
    *written = stored;
  }
  return status;
}

namespace {

// The index of the first file in use whose ufid field is `ufid`, or -1;
// prints nothing. Its entry may be damaged (a ufid not its own), which
// truncate_entry_file refuses.
Status find_file_of_ufid(DiskImage& image, int ufid, int& index) {
  index = -1;
  for (int i = 0; i < layout::kEntryCount; ++i) {
    Entry entry;
    VDISK_TRY(read_entry(image, i, entry));
    if (entry.in_use() && entry.ufid == ufid) {
      index = i;
      return Status::ok();
    }
  }
  return Status::ok();
}

// Zero bytes from `from` (0 .. 63) to the end of the file's block `k`, when
// its slot names a block of the data region.
Status zero_tail(DiskImage& image, const Chain& chain, std::int64_t k, int from) {
  int block;
  VDISK_TRY(read_slot(image, chain, k, block));
  if (!layout::is_data_block(block)) {
    return Status::ok();
  }
  std::array<unsigned char, kBlockSize> bytes;
  VDISK_TRY(image.read(layout::block_offset(block), bytes));
  std::fill(bytes.begin() + from, bytes.end(), 0);
  return write_block(image, block, bytes.data());
}

}  // namespace

Status truncate_file(DiskImage& image, int ufid, int size, int& result) {
  result = -1;
  int index;
  VDISK_TRY(find_file_of_ufid(image, ufid, index));
  if (index < 0) {
    return Status::ok();
  }
  return truncate_entry_file(image, index, size, result);
}

Status truncate_entry_file(DiskImage& image, int index, int size, int& result) {
  result = -1;
  Entry entry;
  VDISK_TRY(read_entry(image, index, entry));
  if (!entry.in_use() || !has_own_ufid(index, entry) || size < 0) {
    return Status::ok();
  }
  result = 0;
  Chain chain;
  VDISK_TRY(walk_chain(image, entry.ufid, chain));
  int count;
  VDISK_TRY(count_listed_slots(image, chain, count));
  const int keep = static_cast<int>((std::int64_t{size} + kBlockSize - 1) / kBlockSize);
  if (keep > count) {
    return Status::ok();
  }
  if (size % kBlockSize != 0) {
    VDISK_TRY(zero_tail(image, chain, keep - 1, size % kBlockSize));
  }
  if (keep == count) {
    return Status::ok();
  }
  std::array<int, Chain::kMaxLength * kSlotsPerInode> freed;
  std::size_t frees = 0;
  for (int k = keep; k < count; ++k) {
    int block;
    VDISK_TRY(read_slot(image, chain, k, block));
    if (layout::is_block(block)) {
      freed[frees++] = block;
    }
  }
  // The first inode always stays; so does every inode that holds a kept
  // block. The chain ends first, so that no inode past the end is left on
  // it behind an empty slot; then the slots past the end in the last kept
  // inode are emptied, in one write; then the dropped inodes are blanked.
  const int kept_inodes = keep == 0 ? 1 : (keep - 1) / kSlotsPerInode + 1;
  const int last_kept = chain.inodes[kept_inodes - 1];
  if (chain.length > kept_inodes) {
    const std::array<unsigned char, layout::kLinkSize> end{};
    VDISK_TRY(image.write(layout::link_offset(last_kept), end));
  }
  const int first_slot = keep - (kept_inodes - 1) * kSlotsPerInode;
  if (first_slot < kSlotsPerInode) {
    const std::array<unsigned char, kSlotsPerInode * kSlotSize> empty{};
    VDISK_TRY(image.write(layout::slot_offset(last_kept, first_slot),
                          std::span(empty).first(static_cast<std::size_t>(
                              (kSlotsPerInode - first_slot) * kSlotSize))));
  }
  for (int i = kept_inodes; i < chain.length; ++i) {
    const std::array<unsigned char, layout::kInodeSize> blank{};
    VDISK_TRY(image.write(static_cast<std::size_t>(chain.inodes[i]), blank));
  }
  return disallocate_blocks(image, std::span(freed).first(frees));
}

Status read_file(DiskImage& image, int ufid, int length, int position, bool* refused) {
  if (refused != nullptr) {
    *refused = true;
  }
  int index;
  VDISK_TRY(find_open_entry(image, ufid, messages::kReadNotOpen, index));
  if (index < 0) {
    return Status::ok();
  }
  if (position < 0) {
    std::puts(messages::kNegativePosition);
    return Status::ok();
  }
  if (refused != nullptr) {
    *refused = false;
  }
  if (length <= 0) {
    return Status::ok();
  }
  Chain chain;
  VDISK_TRY(walk_chain(image, ufid, chain));
  int count;
  VDISK_TRY(count_listed_slots(image, chain, count));
  const std::int64_t first = position / kBlockSize;
  const std::int64_t last =
      std::min<std::int64_t>((std::int64_t{position} + length - 1) / kBlockSize, count - 1);
  std::array<int, Chain::kMaxLength * kSlotsPerInode> blocks;
  std::size_t listed = 0;
  for (std::int64_t k = first; k <= last; ++k) {
    VDISK_TRY(read_slot(image, chain, k, blocks[listed++]));
  }
  // The blocks that read_block will read, fetched in one transfer where
  // the image allows.
  std::array<int, Chain::kMaxLength * kSlotsPerInode> allocated;
  std::copy_n(blocks.begin(), listed, allocated.begin());
  std::size_t reads;
  VDISK_TRY(keep_allocated(image, std::span(allocated).first(listed), reads));
  if (reads > 0) {
    VDISK_TRY(image.read_ahead(std::span(allocated).first(reads)));
  }
  for (const int block : std::span(blocks).first(listed)) {
    VDISK_TRY(read_block(image, block));
  }
  return Status::ok();
}

}  // namespace vdisk
