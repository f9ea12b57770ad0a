// The block, bitmap and record commands: each parses its words and calls
// one operation of the bitmap or block layer, or a view of one entry or
// inode.
#include <array>
#include <cstdio>
#include <cstring>

#include "bitmap.h"
#include "blocks.h"
#include "engine.h"
#include "inodes.h"
#include "layout.h"
#include "show.h"
#include "views.h"

namespace diskshell {

namespace L = vdisk::layout;
using vdisk::Access;
using vdisk::DiskImage;

// ------------------------------------------------------ blocks and bitmap

bool Shell::do_block(const Args& args) {
  // Holds no value until number() has parsed the word; the && chain below runs the image call only
  // after that succeeded.
  int block;
  // A refusal travels apart from the status: the call on the image can end well and still set this
  // flag, so the command checks both before it counts as done.
  bool refused = false;
  return number(args[0], block) &&
         with_image(Access::kRead,
                    [&](DiskImage& image) { return vdisk::read_block(image, block, &refused); }) &&
         (!refused || fail(kRefused));
}

bool Shell::do_writeblock(const Args& args) {
  int block;
  if (!number(args[0], block)) {
    return false;
  }
  const std::string& text = args[1];
  // Exactly 64 bytes still fit; from 65 on the command stops here, before the image is touched and
  // before the copy below could overrun the array.
  if (text.size() > static_cast<std::size_t>(L::kBlockSize)) {
    return fail("the text is " + std::to_string(text.size()) + " bytes; a block holds 64");
  }
  // Zero-filled first, because write_block gets a pointer without a length and the text may be
  // shorter than a block: "abc" becomes 3 bytes of text and 61 zeros.
  std::array<unsigned char, L::kBlockSize> bytes{};
  std::memcpy(bytes.data(), text.data(), text.size());
  bool refused = false;
  return with_image(Access::kReadWrite,
                    [&](DiskImage& image) {
                      return vdisk::write_block(image, block, bytes.data(), &refused);
                    }) &&
         (!refused || fail(kRefused));
}

bool Shell::do_setb(const Args& args) {
  int block;
  bool refused = false;
  return number(args[0], block) &&
         with_image(
             Access::kReadWrite,
             [&](DiskImage& image) { return vdisk::allocate_block(image, block, &refused); }) &&
         (!refused || fail(kRefused));
}

bool Shell::do_freeb(const Args& args) {
  int block;
  bool refused = false;
  return number(args[0], block) &&
         with_image(
             Access::kReadWrite,
             [&](DiskImage& image) { return vdisk::disallocate_block(image, block, &refused); }) &&
         (!refused || fail(kRefused));
}

bool Shell::do_testb(const Args& args) {
  int block;
  // Starts outside the two answers 0 and 1, so that a value still at -1 after the call tells a
  // number that is no block from a free block.
  int state = -1;
  return number(args[0], block) &&
         with_image(
             Access::kRead,
             [&](DiskImage& image) { return vdisk::check_for_allocation(image, block, state); }) &&
         result(state, state != -1, args[0] + " is no block of the disk (1 .. 1023)");
}

bool Shell::do_ffb(const Args&) {
  int block = -1;
  return with_image(Access::kRead,
                    [&](DiskImage& image) { return vdisk::find_free_block(image, block); }) &&
         result(block, block != -1, "no block of 37 .. 1023 is free");
}

// A count of 0 is an answer like any other, so a full disk does not make the command fail; only a
// bad read of the image does.
bool Shell::do_nfree(const Args&) {
  int count = -1;
  return with_image(
             Access::kRead,
             [&](DiskImage& image) { return vdisk::find_number_of_free_blocks(image, count); }) &&
         result(count, true);
}

bool Shell::do_ffi(const Args&) {
  int inode = -1;
  return with_image(Access::kRead,
                    [&](DiskImage& image) { return vdisk::get_free_ufid(image, inode); }) &&
         result(inode, inode != -1, "no inode's first slot names a free block");
}

// ---------------------------------------------------------------- records

bool Shell::do_entry(const Args& args) {
  int index;
  if (!number(args[0], index)) {
    return false;
  }
  // The index is checked before it goes into the view and the offset arithmetic below, which both
  // take it as a valid entry.
  if (!L::is_entry(index)) {
    return fail("the entry index must be 0 to 9");
  }
  vdisk::EntryView view;
  if (!with_image(Access::kRead,
                  [&](DiskImage& image) { return vdisk::view_entry(image, index, view); })) {
    return false;
  }
  const vdisk::Entry& entry = view.entry;
  std::string state = "free";
  if (entry.in_use()) {
    // Only the value 1 reads as open. A damaged flag such as 7 is shown as closed here, and the
    // open flag line below still prints the 7 with its bytes.
    state = entry.open_flag == 1 ? "in use, open" : "in use, closed";
    // An entry's ufid is the offset of its own first inode, 308 + 18 * index, so entry 3 must hold
    // 362. An entry in use with another number is reported as damaged, but its fields are still
    // printed.
    if (!vdisk::has_own_ufid(index, entry)) {
      state += "; damaged: its ufid field is not its own " + std::to_string(L::entry_ufid(index));
    }
  }
  const std::size_t offset = L::entry_offset(index);
  // The decoded values come from view.entry and the hex from view.raw, so a field that decodes
  // oddly can be compared with the bytes it came from.
  const std::span<const unsigned char> bytes(view.raw);
  std::printf("entry %d, bytes %s: %s\n", index, range(offset, L::kEntrySize).c_str(),
              state.c_str());
  std::printf("  name field  %-9s %-6s %s\n", range(offset, L::kNameSize).c_str(),
              quoted(std::span(entry.name).first(entry.name_length())).c_str(),
              hex(bytes.first(L::kNameSize)).c_str());
  std::printf("  ufid field  %-9s %-6d %s\n",
              range(offset + L::kUfidFieldOffset, L::kUfidFieldSize).c_str(), entry.ufid,
              hex(bytes.subspan(L::kUfidFieldOffset, L::kUfidFieldSize)).c_str());
  std::printf("  open flag   %-9s %-6d %s\n",
              range(offset + L::kOpenFlagOffset, L::kOpenFlagSize).c_str(), entry.open_flag,
              hex(bytes.subspan(L::kOpenFlagOffset, L::kOpenFlagSize)).c_str());
  return true;
}

bool Shell::do_inode(const Args& args) {
  int inode;
  if (!number(args[0], inode)) {
    return false;
  }
  // Being in the range is not enough: 326 is an inode (k = 1), while 320 falls inside the one at
  // 308 and is refused.
  if (!L::is_inode(inode)) {
    return fail("an inode lies at 308 + 18k, from 308 to 2270");
  }
  vdisk::InodeView view;
  if (!with_image(Access::kRead,
                  [&](DiskImage& image) { return vdisk::view_inode(image, inode, view); })) {
    return false;
  }
  const std::span<const unsigned char> bytes(view.raw);
  const std::string kind = L::is_further_inode(inode) ? "a further inode"
                                                      : "the first inode of entry " +
                                                            std::to_string(L::inode_index(inode));
  std::printf("inode %d, bytes %s: %s\n", inode,
              range(static_cast<std::size_t>(inode), L::kInodeSize).c_str(), kind.c_str());
  // Two offsets are in play: slot_offset() counts from the start of the image and is what the user
  // sees, while subspan() counts from the start of this inode's raw bytes. Both must name the same
  // slot.
  for (int slot = 0; slot < L::kSlotsPerInode; ++slot) {
    const int block = view.slots[slot];
    std::printf(
        "  slot %d  %-9s %-5d %s%s\n", slot,
        range(L::slot_offset(inode, slot), L::kSlotSize).c_str(), block,
        hex(bytes.subspan(static_cast<std::size_t>(slot * L::kSlotSize), L::kSlotSize)).c_str(),
        block == 0 ? "  (empty)" : "");
  }
  std::printf("  link    %-9s %-5d %s%s\n", range(L::link_offset(inode), L::kLinkSize).c_str(),
              view.link, hex(bytes.subspan(L::kLinkOffset, L::kLinkSize)).c_str(),
              view.link == 0 ? "  (end of the chain)" : "");
  return true;
}

}  // namespace diskshell
