// The views of the disk: each asks the library one question about the
// image (views.h, and the check's picture for the map) and prints the
// answer.
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "bitmap.h"
#include "check.h"
#include "engine.h"
#include "layout.h"
#include "map.h"
#include "show.h"
#include "text_field.h"
#include "views.h"

namespace diskshell {

namespace L = vdisk::layout;
using vdisk::Access;
using vdisk::DiskImage;
using vdisk::Place;
using vdisk::Status;

// ------------------------------------------------------------------ space

bool Shell::do_df(const Args&) {
  vdisk::SpaceReport report;
  // A false from with_image ends the command before any line is printed, so a report left unfilled
  // is not shown.
  if (!with_image(Access::kRead,
                  [&](DiskImage& image) { return vdisk::space_report(image, report); })) {
    return false;
  }
  vdisk::print_space_report(report.free_blocks);
  std::printf("free file entries: %d of %d\n", report.free_entries, L::kEntryCount);
  std::printf("free further inodes: %d of %d\n", report.free_further_inodes,
              L::kInodeCount - L::kEntryCount);
  // Counted apart from the free blocks above: a block outside kFirstDataBlock to kLastSlotBlock
  // can be free and still be of no use to a file, because no slot can record it.
  std::printf("free blocks a slot can record (%d to %d): %d of %d, %d bytes\n", L::kFirstDataBlock,
              L::kLastSlotBlock, report.free_slot_blocks, L::kSlotBlockCount,
              report.free_slot_blocks * L::kBlockSize);
  return true;
}

// ------------------------------------------------------------ chains

namespace {

std::string quoted_name(const vdisk::Entry& entry) {
  return quoted(std::span(entry.name).first(entry.name_length()));
}

// "  inode 308: 37 38 - - - - -  link 0", and why the chain ends at the
// last inode when its link is not 0.
std::string inode_line(const vdisk::InodeView& inode, int offset, bool last) {
  std::string line = "  inode " + std::to_string(offset) + ":";
  // A slot holding 0 names no block and becomes a dash, so the line keeps one column for each slot
  // even when an empty one lies between two blocks.
  for (const int block : inode.slots) {
    line += " " + (block == 0 ? std::string("-") : std::to_string(block));
  }
  line += "  link " + std::to_string(inode.link);
  // A link of 0 is the ordinary end and gets no remark. Otherwise the number itself tells the two
  // causes apart: a link to a further inode can only end the chain by leading back to an inode
  // already in it, while any other number leads to no further inode at all.
  if (last && inode.link != 0) {
    line += L::is_further_inode(inode.link) ? " (back into this chain: the chain ends)"
                                            : " (no further inode: the chain ends)";
  }
  return line;
}

}  // namespace

bool Shell::do_chain(const Args& args) {
  int index;
  if (!number(args[0], index)) {
    return false;
  }
  // Checked before the image is asked for, so view_chain is called only with the index of an
  // existing entry.
  if (!L::is_entry(index)) {
    return fail("the entry index must be 0 to 9");
  }
  vdisk::ChainView view;
  if (!with_image(Access::kRead,
                  [&](DiskImage& image) { return vdisk::view_chain(image, index, view); })) {
    return false;
  }
  // A free entry has a first inode too, and its chain is listed in the same way below; only the
  // heading differs, giving no name.
  if (view.entry.in_use()) {
    std::printf("entry %d %s, in use: the chain from inode %d\n", index,
                quoted_name(view.entry).c_str(), view.chain.inodes[0]);
  } else {
    std::printf("entry %d, free: the chain from inode %d\n", index, view.chain.inodes[0]);
  }
  // view.inodes and view.chain.inodes run in parallel: element i holds the inode's content in one
  // and its offset in the other. Only the first chain.length elements belong to the chain.
  for (int i = 0; i < view.chain.length; ++i) {
    std::puts(inode_line(view.inodes[i], view.chain.inodes[i], i + 1 == view.chain.length).c_str());
  }
  std::printf("%d block%s, %d bytes\n", view.blocks, view.blocks == 1 ? "" : "s",
              view.blocks * L::kBlockSize);
  return true;
}

// ------------------------------------------------------------ a block's owners

namespace {

// Keeps the line of each listing of a block.
class ListingLines final : public vdisk::ListingSink {
 public:
  ~ListingLines() = default;
  void listing(const vdisk::Listing& listing) override {
    char line[160];
    // The position counts from 0 but the text counts blocks from 1: with 64-byte blocks, position
    // 2 prints as block 3, bytes 128-191. snprintf cuts a line that would outgrow the buffer
    // rather than writing past it.
    std::snprintf(line, sizeof line,
                  "  listed by entry %d %s in inode %d slot %d, %s %d (bytes %d-%d)", listing.entry,
                  quoted_name(listing.file).c_str(), listing.inode, listing.slot,
                  listing.after_end ? "after the file's end, as its block" : "as the file's block",
                  listing.position + 1, listing.position * L::kBlockSize,
                  (listing.position + 1) * L::kBlockSize - 1);
    lines.push_back(folded(line));
  }

  std::vector<std::string> lines;
};

}  // namespace

bool Shell::do_owner(const Args& args) {
  int block;
  if (!number(args[0], block)) {
    return false;
  }
  if (!L::is_block(block)) {
    return fail("a block number is 1 to 1023");
  }
  int allocated = 0;
  ListingLines listings;
  // The sink stores its lines instead of printing them, because the heading needs `allocated` and
  // must come first, and because nothing should appear when the search fails partway.
  if (!with_image(Access::kRead, [&](DiskImage& image) {
        return vdisk::find_listings(image, block, allocated, listings);
      })) {
    return false;
  }
  const char* region = block < L::kFirstDataBlock  ? " (metadata)"
                       : block > L::kLastSlotBlock ? " (no slot can record it)"
                                                   : "";
  std::printf("block %d%s: %s\n", block, region, allocated == 1 ? "allocated" : "free");
  if (listings.lines.empty()) {
    std::puts("  listed by no file");
  }
  for (const std::string& line : listings.lines) {
    std::puts(line.c_str());
  }
  return true;
}

// ------------------------------------------------------------ what a byte is

namespace {

// The blocks a bitmap byte marks allocated, by what it holds.
std::string bitmap_meaning(const Place& place, unsigned char value) {
  std::string blocks;
  for (int bit = 0; bit < 8; ++bit) {
    // Bit 0 of byte 0 stands for block 1, hence the + 1. Byte 4 holding 0x30 has bits 4 and 5 set:
    // 4 * 8 + 4 + 1 = 37, and 38. The top bit of byte 127 would be block 1024, one past the last
    // block, so it is reported by its mask instead.
    const int block = place.number * 8 + bit + 1;
    if ((value & (1u << bit)) != 0) {
      blocks += block <= L::kLastBlock ? " " + std::to_string(block) : " (mask 0x80: no block)";
    }
  }
  return "holds 0x" + hex(std::span(&value, 1)) +
         (blocks.empty() ? ": no block allocated" : ": allocated" + blocks);
}

// What a number field's value means there.
std::string number_meaning(const Place& place, int value) {
  std::string reads = "reads " + std::to_string(value);
  switch (place.kind) {
    case Place::Kind::kUfid: {
      // An entry's ufid follows from its index, so a stored value can be compared with the one
      // expected: entry 2 should read 308 + 18 * 2 = 344. Zero is tested first, since it marks a
      // free entry and not a wrong ufid.
      const int own = L::entry_ufid(place.number);
      return reads + (value == 0     ? ": the entry is free"
                      : value == own ? ", the entry's own ufid"
                                     : ", not the entry's own ufid " + std::to_string(own));
    }
    case Place::Kind::kOpenFlag:
      // Only exactly 1 counts as open; every other value reads as closed.
      return reads + (value == 1 ? ": open" : ": closed");
    case Place::Kind::kSlot:
      return reads + (value == 0 ? ": empty" : "");
    case Place::Kind::kLink:
      return reads + (value == 0 ? ": the chain ends here" : "");
    default:
      return reads;
  }
}

// A byte of a data block and whether the block is allocated.
std::string block_meaning(std::span<const unsigned char> block, std::size_t at, int allocated) {
  std::string meaning =
      "byte " + std::to_string(at) + " of the block holds 0x" + hex(block.subspan(at, 1));
  // Only printable ASCII is also shown as a character, so a control byte or a byte of 0x7f and
  // above cannot disturb the terminal. `at` must lie inside `block`.
  if (block[at] >= 0x20 && block[at] < 0x7f) {
    meaning += std::string(" '") + static_cast<char>(block[at]) + "'";
  }
  return meaning + (allocated == 1 ? "; the block is allocated" : "; the block is free");
}

// What byte `offset`, of `place`, means, from the place's bytes.
std::string meaning_of(const Place& place, std::size_t offset, std::span<const unsigned char> bytes,
                       int allocated) {
  switch (place.kind) {
    case Place::Kind::kBitmap:
      return bitmap_meaning(place, bytes[0]);
    case Place::Kind::kName: {
      // A name that fills its field has no NUL; find then returns the end, and the whole field is
      // taken as the name.
      const std::size_t length = std::find(bytes.begin(), bytes.end(), 0) - bytes.begin();
      return "the name " + quoted(bytes.first(length));
    }
    case Place::Kind::kSpare:
      return "part of no record";
    case Place::Kind::kBlock:
      // block_meaning counts from the start of the block, while `offset` counts from the start of
      // the image.
      return block_meaning(bytes, offset - place.begin, allocated);
    case Place::Kind::kUfid:
    case Place::Kind::kOpenFlag:
    case Place::Kind::kSlot:
    case Place::Kind::kLink:
      return number_meaning(place, vdisk::text::parse_field(bytes));
    case Place::Kind::kUnused:
      break;
  }
  return "";
}

}  // namespace

bool Shell::do_whatis(const Args& args) {
  int offset;
  if (!number(args[0], offset)) {
    return false;
  }
  if (offset < 0 || static_cast<std::size_t>(offset) >= L::kImageSize) {
    return fail("an offset of the image is 0 to 65535");
  }
  const Place place = vdisk::place_of(static_cast<std::size_t>(offset));
  const std::string where = "byte " + std::to_string(offset) + ": " + place.name.data() +
                            (place.size > 1 ? ", bytes " + range(place.begin, place.size) : "");
  // Answered without touching the image, as no block read could reach these bytes. It also means
  // meaning_of is not asked about a kUnused place, for which it has only an empty string.
  if (place.kind == Place::Kind::kUnused) {
    std::puts(folded(where + ", which no block covers: nothing reads or writes them").c_str());
    return true;
  }
  // One block is the largest place read here; first() requires that place.size does not exceed it.
  std::array<unsigned char, L::kBlockSize> raw{};
  const std::span<unsigned char> bytes = std::span(raw).first(place.size);
  int allocated = 0;
  // The bytes and the allocation state come from the same with_image call. For places other than a
  // block `allocated` stays 0, which does no harm because meaning_of uses it for kBlock alone.
  if (!with_image(Access::kRead, [&](DiskImage& image) {
        VDISK_TRY(image.read(place.begin, bytes));
        return place.kind == Place::Kind::kBlock
                   ? vdisk::check_for_allocation(image, place.number, allocated)
                   : Status::ok();
      })) {
    return false;
  }
  // The raw bytes are added only where they say something more: a one-byte place and a data block
  // have their byte in the meaning already, and a spare place has no value to explain.
  const bool whole_field_shown =
      place.size > 1 && place.kind != Place::Kind::kBlock && place.kind != Place::Kind::kSpare;
  const std::string shown = whole_field_shown ? " (" + hex(bytes) + ")" : "";
  std::puts(folded(where + shown + ": " +
                   meaning_of(place, static_cast<std::size_t>(offset), bytes, allocated))
                .c_str());
  return true;
}

// ---------------------------------------------------------- the whole disk

bool Shell::do_map(const Args&) {
  // The picture is made from a copy of the whole image, kept on the heap because 64 KiB is large
  // for a stack frame.
  auto bytes = std::make_unique<vdisk::check::ImageBytes>();
  if (!read_whole(*bytes)) {
    return false;
  }
  print_map(vdisk::check::picture_of(*bytes), settings_.colour);
  return true;
}

}  // namespace diskshell
