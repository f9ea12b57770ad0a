// Views layer: what the tools ask of a disk, answered through the layers
// below (the bitmap for bits and counts, the inode layer for chains and the
// free further inodes, the file table for entries, the text layer for
// fields). It only reads.
#include "views.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "bitmap.h"
#include "messages.h"
#include "text_field.h"

namespace vdisk {

namespace L = layout;

// Clears the report first because the counts below are added up in place. The first failed read
// ends the work and leaves the report partly filled, so its numbers count only when the status is
// ok.
Status space_report(DiskImage& image, SpaceReport& report) {
  report = SpaceReport{};
  VDISK_TRY(find_number_of_free_blocks(image, report.free_blocks));
  for (int i = 0; i < L::kEntryCount; ++i) {
    Entry entry;
    VDISK_TRY(read_entry(image, i, entry));
    report.free_entries += entry.in_use() ? 0 : 1;
  }
  InodeSet free;
  VDISK_TRY(find_free_further_inodes(image, free));
  report.free_further_inodes = static_cast<int>(std::count(free.begin(), free.end(), true));
  // Both ends of the range are included. A bitmap state of 0 is a free block; any other state adds
  // nothing.
  for (int block = L::kFirstDataBlock; block <= L::kLastSlotBlock; ++block) {
    int state;
    VDISK_TRY(check_for_allocation(image, block, state));
    report.free_slot_blocks += state == 0 ? 1 : 0;
  }
  return Status::ok();
}

// Takes the count instead of the image, so the caller does the reading, and deals with its
// failure, before a line is printed. The total is a constant of the layout, not something counted
// on this disk.
void print_space_report(int free_blocks) {
  std::puts(messages::kReportRule);
  std::printf(messages::kReportTotal, L::kStatedBlockCount);
  std::printf(messages::kReportFree, free_blocks);
  std::puts(messages::kReportRule);
}

Status read_table(DiskImage& image, std::array<Entry, L::kEntryCount>& entries) {
  for (int i = 0; i < L::kEntryCount; ++i) {
    VDISK_TRY(read_entry(image, i, entries[i]));
  }
  return Status::ok();
}

// Reads the entry twice: once as stored bytes, once decoded by the file table, so that a tool can
// show both forms.
Status view_entry(DiskImage& image, int index, EntryView& view) {
  VDISK_TRY(image.read(L::entry_offset(index), view.raw));
  return read_entry(image, index, view.entry);
}

// `inode` is the byte offset of the inode in the image, not an ordinal. Slots and link are decoded
// from the one raw read, so they always agree with the bytes kept beside them. A field without
// digits decodes to 0.
Status view_inode(DiskImage& image, int inode, InodeView& view) {
  VDISK_TRY(image.read(static_cast<std::size_t>(inode), view.raw));
  const std::span<const unsigned char> raw(view.raw);
  for (int slot = 0; slot < L::kSlotsPerInode; ++slot) {
    view.slots[slot] = text::parse_field(raw.subspan(slot * L::kSlotSize, L::kSlotSize));
  }
  view.link = text::parse_field(raw.subspan(L::kLinkOffset, L::kLinkSize));
  return Status::ok();
}

// The chain must be walked before its inodes can be read: view.inodes[i] is the content of the
// inode at view.chain.inodes[i]. Elements from chain.length on are not filled in here, so callers
// stay below that length.
Status view_chain(DiskImage& image, int index, ChainView& view) {
  VDISK_TRY(read_entry(image, index, view.entry));
  VDISK_TRY(walk_entry_chain(image, index, view.chain));
  for (int i = 0; i < view.chain.length; ++i) {
    VDISK_TRY(view_inode(image, view.chain.inodes[i], view.inodes[i]));
  }
  return count_listed_slots(image, view.chain, view.blocks);
}

// Hands the file's blocks to the sink in file order, one call for each listed slot. A failure in
// the chain or the read-ahead comes before the first call; a later one can come after the sink has
// already taken some blocks.
Status read_contents(DiskImage& image, int index, ContentsSink& sink) {
  ChainView view;
  VDISK_TRY(view_chain(image, index, view));
  // k counts slots across the whole chain: the quotient picks the inode, the remainder the slot in
  // it.
  const auto block_of = [&](int k) {
    return view.inodes[k / L::kSlotsPerInode].slots[k % L::kSlotsPerInode];
  };
  // Every block to read, fetched in one transfer where the image allows.
  std::array<int, Chain::kMaxLength * L::kSlotsPerInode> wanted;
  // Only the first `listed` elements of `wanted` are ever set, so only those are passed on.
  std::size_t listed = 0;
  for (int k = 0; k < view.blocks; ++k) {
    if (L::is_data_block(block_of(k))) {
      wanted[listed++] = block_of(k);
    }
  }
  VDISK_TRY(image.read_ahead(std::span(wanted).first(listed)));
  for (int k = 0; k < view.blocks; ++k) {
    const int block = block_of(k);
    // Zeroed anew each round: a slot whose number is not a data block is given to the sink as a
    // block of zeros, which keeps the later blocks at their right positions.
    std::array<unsigned char, L::kBlockSize> bytes{};
    if (L::is_data_block(block)) {
      VDISK_TRY(image.read(L::block_offset(block), bytes));
    }
    sink.block(block, bytes);
  }
  return Status::ok();
}

// Searches the chains of all entries and does not stop at a match, so a block listed twice is
// reported twice. `allocated` is set first, whether or not a listing is found.
Status find_listings(DiskImage& image, int block, int& allocated, ListingSink& sink) {
  VDISK_TRY(check_for_allocation(image, block, allocated));
  for (int i = 0; i < L::kEntryCount; ++i) {
    ChainView view;
    VDISK_TRY(view_chain(image, i, view));
    if (!view.entry.in_use()) {
      continue;
    }
    // Runs over every slot of the chain, not just the counted ones. The last member of the listing
    // marks those beyond the count: with view.blocks 3, a match at k = 2 gives false and one at k
    // = 3 gives true.
    for (int k = 0; k < view.chain.length * L::kSlotsPerInode; ++k) {
      const int slot = k % L::kSlotsPerInode;
      if (view.inodes[k / L::kSlotsPerInode].slots[slot] == block) {
        sink.listing(
            {i, view.entry, view.chain.inodes[k / L::kSlotsPerInode], slot, k, k >= view.blocks});
      }
    }
  }
  return Status::ok();
}

namespace {

// Writes a printf-style text into `text`, cut to its size.
template <std::size_t N>
__attribute__((format(printf, 2, 3))) void format(std::array<char, N>& text, const char* format,
                                                  ...) {
  va_list values;
  va_start(values, format);
  // vsnprintf ends the text with a NUL even when it cuts it.
  std::vsnprintf(text.data(), N, format, values);
  va_end(values);
}

Place bitmap_place(std::size_t offset) {
  Place place{Place::Kind::kBitmap, offset, 1, static_cast<int>(offset), 0, {}};
  // Eight blocks to a byte, numbered from 1: byte 2 covers blocks 17-24. The last byte's range is
  // capped at the last block.
  const int first = place.number * 8 + 1;
  format(place.name, "bitmap byte %d (blocks %d-%d)", place.number, first,
         std::min(first + 7, L::kLastBlock));
  return place;
}

Place entry_place(std::size_t offset) {
  const int entry = static_cast<int>((offset - L::kTableOffset) / L::kEntrySize);
  const std::size_t start = L::entry_offset(entry);
  const std::size_t within = offset - start;
  Place place{Place::Kind::kName, start, L::kNameSize, entry, 0, {}};
  const char* field = "name field";
  // The fields are tested from the highest offset down, since each test has only a lower bound;
  // the other way round, the open flag would pass for the ufid field.
  if (within >= L::kOpenFlagOffset) {
    place = {Place::Kind::kOpenFlag, start + L::kOpenFlagOffset, L::kOpenFlagSize, entry, 0, {}};
    field = "open flag";
  } else if (within >= L::kUfidFieldOffset) {
    place = {Place::Kind::kUfid, start + L::kUfidFieldOffset, L::kUfidFieldSize, entry, 0, {}};
    field = "ufid field";
  }
  format(place.name, "entry %d %s", entry, field);
  return place;
}

Place inode_place(std::size_t offset) {
  const int inode = L::inode_at(static_cast<int>((offset - L::kTableEnd) / L::kInodeSize));
  const std::size_t within = offset - static_cast<std::size_t>(inode);
  // The link lies after the slots, so ruling it out first keeps the slot number below in range.
  if (within >= static_cast<std::size_t>(L::kLinkOffset)) {
    Place place{Place::Kind::kLink, L::link_offset(inode), L::kLinkSize, inode, 0, {}};
    format(place.name, "inode %d link", inode);
    return place;
  }
  const int slot = static_cast<int>(within) / L::kSlotSize;
  Place place{Place::Kind::kSlot, L::slot_offset(inode, slot), L::kSlotSize, inode, slot, {}};
  format(place.name, "inode %d slot %d", inode, slot);
  return place;
}

}  // namespace

// The areas are tested in ascending order, so each test needs only its upper bound.
Place place_of(std::size_t offset) {
  if (offset < L::kTableOffset) {
    return bitmap_place(offset);
  }
  if (offset < L::kTableEnd) {
    return entry_place(offset);
  }
  if (offset < L::kInodeAreaEnd) {
    return inode_place(offset);
  }
  Place place;
  if (offset < L::kMetadataSize) {
    place = {Place::Kind::kSpare, L::kInodeAreaEnd, L::kMetadataSize - L::kInodeAreaEnd, 0, 0, {}};
    format(place.name, "spare bytes");
  } else if (offset < L::kUsedSize) {
    // Blocks are numbered from 1, so the one at offset 0 is block 1.
    const int block = static_cast<int>(offset / L::kBlockSize) + 1;
    place = {Place::Kind::kBlock, L::block_offset(block), L::kBlockSize, block, 0, {}};
    format(place.name, "block %d", block);
  } else {
    place = {Place::Kind::kUnused, L::kUsedSize, L::kImageSize - L::kUsedSize, 0, 0, {}};
    format(place.name, "the unused last 64 bytes");
  }
  return place;
}

// Tries the narrowest name first: one exact place, part of one, a whole entry, inode or metadata
// block, a run of bitmap bytes, and last a plain range. Two bytes at offset 3 outgrow the one-byte
// place there and become "bitmap bytes 3-4".
Description describe(std::size_t offset, std::size_t length) {
  Description text{};
  // Without this, end - 1 below would name the byte before the range.
  if (length == 0) {
    format(text, "no bytes");
    return text;
  }
  const std::size_t end = offset + length;
  const Place first = place_of(offset);
  if (first.begin == offset && first.size == length) {
    format(text, "%s", first.name.data());
  } else if (offset >= first.begin && end <= first.begin + first.size) {
    const std::size_t from = offset - first.begin;
    if (length == 1) {
      format(text, "%s byte %zu", first.name.data(), from);
    } else {
      format(text, "%s bytes %zu-%zu", first.name.data(), from, from + length - 1);
    }
  } else if (first.kind == Place::Kind::kName && length == L::kEntrySize) {
    format(text, "entry %d", first.number);
  } else if (first.kind == Place::Kind::kSlot && first.slot == 0 && length == L::kInodeSize) {
    format(text, "inode %d", first.number);
  } else if (offset % L::kBlockSize == 0 && length == L::kBlockSize && end <= L::kUsedSize) {
    // A whole data block has already matched its own place in the first test, so only blocks of
    // the metadata get here.
    format(text, "block %zu (metadata)", offset / L::kBlockSize + 1);
  } else if (end <= L::kTableOffset) {
    format(text, "bitmap bytes %zu-%zu", offset, end - 1);
  } else {
    format(text, "bytes %zu-%zu (%s to %s)", offset, end - 1, first.name.data(),
           place_of(std::min(end, L::kImageSize) - 1).name.data());
  }
  return text;
}

// Turns a stored name into one usable as a host file name; true means some byte had to be escaped.
// `out` needs four characters for each name byte and one for the NUL.
bool host_name(std::span<const unsigned char> raw, std::span<char, kHostNameSize> out) {
  constexpr char kHex[] = "0123456789abcdef";
  // "." and ".." name directories on the host, so their dots are escaped too: ".." becomes
  // \x2e\x2e.
  const bool dots = (raw.size() == 1 || raw.size() == 2) &&
                    std::all_of(raw.begin(), raw.end(), [](unsigned char c) { return c == '.'; });
  std::size_t at = 0;
  bool escaped = raw.empty();
  const auto escape = [&](unsigned char c) {
    out[at++] = '\\';
    out[at++] = 'x';
    out[at++] = kHex[c >> 4];
    out[at++] = kHex[c & 0xF];
  };
  // A host file name cannot be empty, so an empty one becomes \x00.
  if (raw.empty()) {
    escape(0);
  }
  for (const unsigned char c : raw.first(std::min(raw.size(), L::kNameSize))) {
    // The backslash is escaped as well, so a stored name that spells out an escape cannot be
    // mistaken for a real one. For example, a/b becomes a\x2fb.
    if (!dots && c >= 0x20 && c < 0x7f && c != '/' && c != '\\') {
      out[at++] = static_cast<char>(c);
    } else {
      escape(c);
      escaped = true;
    }
  }
  out[at] = '\0';
  return escaped;
}

}  // namespace vdisk
