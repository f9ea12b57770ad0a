// The commands: each parses its words, makes its image through with_image
// and calls one layer of the library, or a few for the conveniences and the
// views of the disk.
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bitmap.h"
#include "blocks.h"
#include "contents.h"
#include "file_table.h"
#include "inodes.h"
#include "layout.h"
#include "map.h"
#include "messages.h"
#include "shell.h"
#include "text_field.h"
#include "trace.h"

namespace diskshell {

namespace L = vdisk::layout;
using vdisk::Access;
using vdisk::DiskImage;
using vdisk::Status;

namespace {

// The bytes as text, with \xHH for any that would not print.
std::string printable(const unsigned char* bytes, std::size_t length) {
  std::string text;
  // Printable means 0x20 to 0x7e; control bytes, 0x7f and everything from 0x80 up are escaped, so
  // a newline byte comes out as the four characters \x0a and cannot break the output line.
  for (std::size_t i = 0; i < length; ++i) {
    if (bytes[i] >= 0x20 && bytes[i] < 0x7f) {
      text += static_cast<char>(bytes[i]);
    } else {
      // An escape takes four characters and the terminator. The bytes are unsigned, so %02x yields
      // two digits at most and the buffer has room to spare.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", bytes[i]);
      text += escape;
    }
  }
  return text;
}

// Takes the name by its length, not as a C string, and sends it through printable(), so that stray
// bytes in a damaged entry stay visible inside the quotes.
std::string quoted_name(const vdisk::Entry& entry) {
  return std::string("\"").append(printable(entry.name.data(), entry.name_length())).append("\"");
}

// The offset counts from the start of the record in `raw`, not from the start of the image. The
// span does not check bounds, so offset + width must lie within it.
int field_value(std::span<const unsigned char> raw, std::size_t offset, std::size_t width) {
  return vdisk::text::parse_field(raw.subspan(offset, width));
}

// Both ends are inclusive: 18 bytes from 308 give "308-325". The size must be at least 1, as the
// last byte is first + size - 1 in unsigned arithmetic.
std::string range(std::size_t first, std::size_t size) {
  return std::to_string(first) + "-" + std::to_string(first + size - 1);
}

bool all_zero(std::span<const unsigned char> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](unsigned char c) { return c == 0; });
}

}  // namespace

// ------------------------------------------------------------------ files

bool Shell::do_create(const Args& args) {
  // Starts as a failure, so that only a 0 the library really stored counts as success. The name is
  // passed as a C string: a \0 typed within the word ends it there.
  int r = -1;
  return with_image(
             Access::kReadWrite,
             [&](DiskImage& image) { return vdisk::create_file(image, args[0].c_str(), r); }) &&
         result(r, r == 0);
}

bool Shell::do_delete(const Args& args) {
  int r = -1;
  return with_image(
             Access::kReadWrite,
             [&](DiskImage& image) { return vdisk::delete_file(image, args[0].c_str(), r); }) &&
         result(r, r == 0);
}

// The count is reported as a success whatever it is, since a disk with no files is a valid answer;
// only a failure on the image makes ls fail.
bool Shell::do_ls(const Args&) {
  int count = -1;
  return with_image(Access::kRead,
                    [&](DiskImage& image) { return vdisk::list_files(image, count); }) &&
         result(count, true);
}

bool Shell::do_open(const Args& args) {
  // 0 can stand for failure because a ufid is the offset of an inode, and the lowest inode lies at
  // 308. Opening needs write access since the open flag is kept in the image.
  int ufid = 0;
  return with_image(
             Access::kReadWrite,
             [&](DiskImage& image) { return vdisk::open_file(image, args[0].c_str(), ufid); }) &&
         result(ufid, ufid != 0);
}

bool Shell::do_close(const Args& args) {
  int ufid;
  int r = -1;
  return number(args[0], ufid) &&
         with_image(Access::kReadWrite,
                    [&](DiskImage& image) { return vdisk::close_file(image, ufid, r); }) &&
         result(r, r == 0);
}

bool Shell::do_size(const Args& args) {
  int ufid;
  // -1 marks the failure, as 0 is the proper size of an open file without blocks.
  int size = -1;
  return number(args[0], ufid) &&
         with_image(Access::kRead,
                    [&](DiskImage& image) { return vdisk::file_size(image, ufid, size); }) &&
         result(size, size != -1);
}

bool Shell::do_write(const Args& args) {
  int ufid;
  int position;
  if (!number(args[0], ufid) || !number(args[1], position)) {
    return false;
  }
  // The text goes with its length, so zero bytes typed as \0 are written like any others. Note the
  // order: the command takes the position before the text, write_file takes it after the length.
  const std::string& text = args[2];
  return with_image(Access::kReadWrite, [&](DiskImage& image) {
    return vdisk::write_file(image, ufid, reinterpret_cast<const unsigned char*>(text.data()),
                             static_cast<int>(text.size()), position);
  });
}

bool Shell::do_read(const Args& args) {
  int ufid;
  int length;
  int position = 0;
  // The third word is optional, so its presence is tested before args[2] is touched; without it
  // the read starts at position 0.
  if (!number(args[0], ufid) || !number(args[1], length) ||
      (args.size() > 2 && !number(args[2], position))) {
    return false;
  }
  return with_image(Access::kRead, [&](DiskImage& image) {
    return vdisk::read_file(image, ufid, length, position);
  });
}

// ----------------------------------------------------------- conveniences

bool Shell::do_put(const Args& args) {
  const std::string& name = args[0];
  const std::string& host = args[1];
  // The host file is read completely before the first change to the image, so a missing,
  // unreadable or oversized one leaves the disk as it was. Binary mode keeps its bytes as they
  // are.
  std::FILE* file = std::fopen(host.c_str(), "rb");
  if (file == nullptr) {
    return fail("cannot read '" + host + "': " + std::strerror(errno));
  }
  std::string bytes;
  char buffer[4096];
  std::size_t n;
  // The size test stops the reading soon after the limit: the string passes INT_MAX by at most one
  // buffer, which is enough for the check below to see that the file is too large.
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0 && bytes.size() <= INT_MAX) {
    bytes.append(buffer, n);
  }
  // fread returns 0 both at the end and on an error, so the stream has to be asked which it was,
  // and before fclose makes it invalid.
  const bool read_error = std::ferror(file) != 0;
  std::fclose(file);
  if (read_error) {
    return fail("cannot read '" + host + "'");
  }
  // The library counts lengths in int. This check makes the cast below lossless and has to stay
  // ahead of it.
  if (bytes.size() > INT_MAX) {
    return fail("'" + host + "' is larger than an int can count");
  }
  const int length = static_cast<int>(bytes.size());

  // Two outcomes are kept apart in each step: with_image tells whether the image could be worked
  // on, and `created` what the operation answered. An existing file of that name is emptied by
  // this step.
  int created = -1;
  if (!with_image(Access::kReadWrite, [&](DiskImage& image) {
        return vdisk::create_file(image, name.c_str(), created);
      })) {
    return false;
  }
  if (created != 0) {
    return fail("create failed with " + std::to_string(created));
  }
  int ufid = 0;
  if (!with_image(Access::kReadWrite,
                  [&](DiskImage& image) { return vdisk::open_file(image, name.c_str(), ufid); })) {
    return false;
  }
  if (ufid == 0) {
    return fail("open failed with 0");
  }
  // Write, close and size run in this order, each only if the one before it worked on the image.
  // What close answered is kept in `closed` and judged last, so that the size and a lack of room
  // are reported first.
  int closed = -1;
  int size = -1;
  const bool ran =
      with_image(Access::kReadWrite,
                 [&](DiskImage& image) {
                   return vdisk::write_file(image, ufid,
                                            reinterpret_cast<const unsigned char*>(bytes.data()),
                                            length, 0);
                 }) &&
      with_image(Access::kReadWrite,
                 [&](DiskImage& image) { return vdisk::close_file(image, ufid, closed); }) &&
      with_image(Access::kRead,
                 [&](DiskImage& image) { return vdisk::file_size(image, ufid, size); });
  if (!ran) {
    return false;
  }
  std::printf("=> %d\n", size);
  // The size counts whole blocks of 64 bytes, so it may exceed the length: 100 bytes that fit give
  // 128. If only one block could be had, the size is 64, less than 100, and the user learns how
  // much was stored. max() keeps a size of -1 from being printed as room.
  if (size < length) {
    return fail("the disk had room for " + std::to_string(std::max(size, 0)) + " of the " +
                std::to_string(length) + " bytes of '" + host + "'");
  }
  return closed == 0 || fail("close failed with " + std::to_string(closed));
}

// Needs write access although it only shows a file: opening and closing both change the open flag,
// which is why the command table marks cat as writing.
bool Shell::do_cat(const Args& args) {
  int ufid = 0;
  if (!with_image(Access::kReadWrite, [&](DiskImage& image) {
        return vdisk::open_file(image, args[0].c_str(), ufid);
      })) {
    return false;
  }
  if (ufid == 0) {
    return fail("open failed with 0");
  }
  int size = -1;
  int closed = -1;
  const bool ran =
      with_image(Access::kRead,
                 [&](DiskImage& image) {
                   // Size and read share one with_image call, so the length asked for is the one
                   // just found. An empty file skips the read and counts as success.
                   VDISK_TRY(vdisk::file_size(image, ufid, size));
                   return size > 0 ? vdisk::read_file(image, ufid, size, 0) : Status::ok();
                 }) &&
      with_image(Access::kReadWrite,
                 [&](DiskImage& image) { return vdisk::close_file(image, ufid, closed); });
  if (!ran) {
    return false;
  }
  // Judged only after the close has run, so that a size that failed with -1 does not by itself
  // leave the file open.
  if (size < 0) {
    return fail("size failed with " + std::to_string(size));
  }
  return closed == 0 || fail("close failed with " + std::to_string(closed));
}

// ------------------------------------------------------------------ space

bool Shell::do_df(const Args&) {
  // These are counted inside the image call and printed after it, so that a read that fails half
  // way prints no partial report.
  int free_blocks = 0;
  int free_entries = 0;
  int free_inodes = 0;
  int free_slot_blocks = 0;
  const bool ran = with_image(Access::kRead, [&](DiskImage& image) {
    VDISK_TRY(vdisk::find_number_of_free_blocks(image, free_blocks));
    // A further inode is free for a file to grow into when it is all zero
    // and no file's chain reaches it: the test the file write makes.
    std::array<bool, L::kInodeCount> reached{};
    for (int i = 0; i < L::kEntryCount; ++i) {
      vdisk::Entry entry;
      VDISK_TRY(vdisk::read_entry(image, i, entry));
      // A free entry owns no chain, so its inodes are not marked as reached.
      if (!entry.in_use()) {
        ++free_entries;
        continue;
      }
      // The walk below starts at the ufid the entry stores, which is only a sound starting point
      // when it is the entry's own. An entry with a foreign ufid therefore counts as used but
      // contributes no chain.
      if (!vdisk::has_own_ufid(i, entry)) {
        continue;
      }
      vdisk::Chain chain;
      VDISK_TRY(vdisk::walk_chain(image, entry.ufid, chain));
      // Marks first and further inodes alike by their index, k in 308 + 18k; the count below looks
      // at the further ones only.
      for (int j = 0; j < chain.length; ++j) {
        reached[L::inode_index(chain.inodes[j])] = true;
      }
    }
    // The inodes below this index are the fixed first inodes of the ten entries; no file can grow
    // into them, so they are left out.
    for (int k = L::inode_index(L::kFirstFurtherInode); k < L::kInodeCount; ++k) {
      std::array<unsigned char, L::kInodeSize> raw;
      VDISK_TRY(image.read(static_cast<std::size_t>(L::inode_at(k)), raw));
      // Being blank is not enough: a chain can link to an inode that holds nothing yet, and that
      // one already belongs to a file. An unreached inode with leftover bytes does not count
      // either.
      free_inodes += !reached[k] && all_zero(raw) ? 1 : 0;
    }
    // A second count beside free_blocks, because a slot cannot hold every block number: blocks
    // above kLastSlotBlock may be free and still be useless to files.
    for (int block = L::kFirstDataBlock; block <= L::kLastSlotBlock; ++block) {
      int state;
      VDISK_TRY(vdisk::check_for_allocation(image, block, state));
      free_slot_blocks += state == 0 ? 1 : 0;
    }
    return Status::ok();
  });
  if (!ran) {
    return false;
  }
  using namespace vdisk::messages;
  std::puts(kReportRule);
  std::printf(kReportTotal, L::kStatedBlockCount);
  std::printf(kReportFree, free_blocks);
  std::puts(kReportRule);
  std::printf("free file entries: %d of %d\n", free_entries, L::kEntryCount);
  std::printf("free further inodes: %d of %d\n", free_inodes, L::kInodeCount - L::kEntryCount);
  // Both ends belong to the range, hence the + 1 in the total. The bytes are whole blocks: 10 free
  // ones give 640.
  std::printf("free blocks a slot can record (%d to %d): %d of %d, %d bytes\n", L::kFirstDataBlock,
              L::kLastSlotBlock, free_slot_blocks, L::kLastSlotBlock - L::kFirstDataBlock + 1,
              free_slot_blocks * L::kBlockSize);
  return true;
}

// ------------------------------------------------------ blocks and bitmap

bool Shell::do_block(const Args& args) {
  // Set by number() before the lambda reads it through the capture; the && keeps that order. The
  // library prints the block itself, so there is no result line.
  int block;
  return number(args[0], block) && with_image(Access::kRead, [&](DiskImage& image) {
           return vdisk::read_block(image, block);
         });
}

bool Shell::do_writeblock(const Args& args) {
  int block;
  if (!number(args[0], block)) {
    return false;
  }
  const std::string& text = args[1];
  // The limit is inclusive, so a text of 64 bytes fills the block. The check guards the memcpy
  // below and comes before any access to the image.
  if (text.size() > static_cast<std::size_t>(L::kBlockSize)) {
    return fail("the text is " + std::to_string(text.size()) + " bytes; a block holds 64");
  }
  // The array starts as zeros and the whole of it is written, so whatever the block held beyond
  // the end of the text is cleared too.
  std::array<unsigned char, L::kBlockSize> bytes{};
  std::memcpy(bytes.data(), text.data(), text.size());
  return with_image(Access::kReadWrite, [&](DiskImage& image) {
    return vdisk::write_block(image, block, bytes.data());
  });
}

bool Shell::do_setb(const Args& args) {
  // Changes the block's bit alone: no slot is made to list the block, so afterwards owner can show
  // it as allocated and listed by no file.
  int block;
  return number(args[0], block) && with_image(Access::kReadWrite, [&](DiskImage& image) {
           return vdisk::allocate_block(image, block);
         });
}

bool Shell::do_freeb(const Args& args) {
  // The counterpart of setb. It does not consult the files, so a block that a slot still lists can
  // be marked free this way.
  int block;
  return number(args[0], block) && with_image(Access::kReadWrite, [&](DiskImage& image) {
           return vdisk::disallocate_block(image, block);
         });
}

bool Shell::do_testb(const Args& args) {
  int block;
  // Both 0 and 1 are good answers here, so the failure value has to be a third one.
  int state = -1;
  return number(args[0], block) &&
         with_image(
             Access::kRead,
             [&](DiskImage& image) { return vdisk::check_for_allocation(image, block, state); }) &&
         result(state, state != -1);
}

bool Shell::do_ffb(const Args&) {
  // Stays -1 when the search finds nothing, which turns a disk without a free block into a failed
  // command rather than a block number.
  int block = -1;
  return with_image(Access::kRead,
                    [&](DiskImage& image) { return vdisk::find_free_block(image, block); }) &&
         result(block, block != -1);
}

bool Shell::do_nfree(const Args&) {
  // Unlike the searches, this count has no failing value: 0 free blocks is reported as a plain
  // result.
  int count = -1;
  return with_image(
             Access::kRead,
             [&](DiskImage& image) { return vdisk::find_number_of_free_blocks(image, count); }) &&
         result(count, true);
}

bool Shell::do_ffi(const Args&) {
  // The result is an inode's offset in the image, 308 or more, so -1 cannot be mistaken for one.
  // The word "inode" takes this number back.
  int inode = -1;
  return with_image(Access::kRead,
                    [&](DiskImage& image) { return vdisk::get_free_ufid(image, inode); }) &&
         result(inode, inode != -1);
}

// ---------------------------------------------------------------- records

bool Shell::do_entry(const Args& args) {
  int index;
  if (!number(args[0], index)) {
    return false;
  }
  if (!L::is_entry(index)) {
    return fail("the entry index must be 0 to 9");
  }
  // The whole entry is read in one go and each field is cut out of those bytes, so the decoded
  // values and the hex beside them cannot disagree.
  const std::size_t offset = L::entry_offset(index);
  std::array<unsigned char, L::kEntrySize> raw;
  if (!with_image(Access::kRead, [&](DiskImage& image) { return image.read(offset, raw); })) {
    return false;
  }
  const std::span<const unsigned char> bytes(raw);
  const int ufid = field_value(bytes, L::kUfidFieldOffset, L::kUfidFieldSize);
  const int flag = field_value(bytes, L::kOpenFlagOffset, L::kOpenFlagSize);
  const int own = L::entry_ufid(index);
  // The ufid field alone decides whether the entry is in use. While it is 0 the flag does not
  // affect the state, though both fields are still printed below.
  std::string state = "free";
  if (ufid != 0) {
    state = flag == 1 ? "in use, open" : "in use, closed";
    // Expected is the offset of the entry's own first inode: 308 for entry 0, 326 for entry 1. Any
    // other non-zero value is shown as damage instead of being refused, since this command exists
    // to look at such entries.
    if (ufid != own) {
      state += "; damaged: its ufid field is not its own " + std::to_string(own);
    }
  }
  // A name that fills its field has no zero byte after it. The search then stops at the end of the
  // field and the length is the full kNameSize, so the ufid bytes that follow are not taken for
  // part of the name.
  const std::size_t name_length =
      std::find(raw.begin(), raw.begin() + L::kNameSize, 0) - raw.begin();
  std::printf("entry %d, bytes %s: %s\n", index, range(offset, L::kEntrySize).c_str(),
              state.c_str());
  const std::string name =
      std::string("\"").append(printable(raw.data(), name_length)).append("\"");
  std::printf("  name field  %-9s %-6s %s\n", range(offset, L::kNameSize).c_str(), name.c_str(),
              hex(bytes.first(L::kNameSize)).c_str());
  std::printf("  ufid field  %-9s %-6d %s\n",
              range(offset + L::kUfidFieldOffset, L::kUfidFieldSize).c_str(), ufid,
              hex(bytes.subspan(L::kUfidFieldOffset, L::kUfidFieldSize)).c_str());
  std::printf("  open flag   %-9s %-6d %s\n",
              range(offset + L::kOpenFlagOffset, L::kOpenFlagSize).c_str(), flag,
              hex(bytes.subspan(L::kOpenFlagOffset, L::kOpenFlagSize)).c_str());
  return true;
}

bool Shell::do_inode(const Args& args) {
  int inode;
  if (!number(args[0], inode)) {
    return false;
  }
  // Offsets between two inodes are refused as well, for reading there would show the tail of one
  // inode and the head of the next as if they were one record.
  if (!L::is_inode(inode)) {
    return fail("an inode lies at 308 + 18k, from 308 to 2270");
  }
  std::array<unsigned char, L::kInodeSize> raw;
  if (!with_image(Access::kRead, [&](DiskImage& image) {
        return image.read(static_cast<std::size_t>(inode), raw);
      })) {
    return false;
  }
  const std::span<const unsigned char> bytes(raw);
  // The first ten inodes belong to the entries by position, so inode 344, with k = 2, is the first
  // one of entry 2 whether that entry is in use or not.
  const std::string kind = L::is_further_inode(inode) ? "a further inode"
                                                      : "the first inode of entry " +
                                                            std::to_string(L::inode_index(inode));
  std::printf("inode %d, bytes %s: %s\n", inode,
              range(static_cast<std::size_t>(inode), L::kInodeSize).c_str(), kind.c_str());
  for (int slot = 0; slot < L::kSlotsPerInode; ++slot) {
    // Relative to the inode, for cutting the slot out of `raw`; slot_offset() below gives the same
    // place counted from the start of the image, for display.
    const std::size_t at = static_cast<std::size_t>(slot * L::kSlotSize);
    const int block = field_value(bytes, at, L::kSlotSize);
    std::printf("  slot %d  %-9s %-5d %s%s\n", slot,
                range(L::slot_offset(inode, slot), L::kSlotSize).c_str(), block,
                hex(bytes.subspan(at, L::kSlotSize)).c_str(), block == 0 ? "  (empty)" : "");
  }
  // The link names the next inode by its offset, and 0 ends the chain. It is printed as stored,
  // without checking that it leads to an inode.
  const int link = field_value(bytes, L::kLinkOffset, L::kLinkSize);
  std::printf("  link    %-9s %-5d %s%s\n", range(L::link_offset(inode), L::kLinkSize).c_str(),
              link, hex(bytes.subspan(L::kLinkOffset, L::kLinkSize)).c_str(),
              link == 0 ? "  (end of the chain)" : "");
  return true;
}

bool Shell::do_chain(const Args& args) {
  int index;
  if (!number(args[0], index)) {
    return false;
  }
  if (!L::is_entry(index)) {
    return fail("the entry index must be 0 to 9");
  }
  vdisk::Entry entry;
  vdisk::Chain chain;
  // Filled in step with chain.inodes: slots[i] and links[i] belong to chain.inodes[i]. The
  // printing loop below relies on all three having chain.length elements.
  std::vector<std::array<int, L::kSlotsPerInode>> slots;
  std::vector<int> links;
  const bool ran = with_image(Access::kRead, [&](DiskImage& image) {
    VDISK_TRY(vdisk::read_entry(image, index, entry));
    // Starts at the inode the entry owns by its position, not at the ufid stored in it, so the
    // chain of a free or damaged entry can be shown too.
    VDISK_TRY(vdisk::walk_chain(image, L::entry_ufid(index), chain));
    for (int i = 0; i < chain.length; ++i) {
      std::array<int, L::kSlotsPerInode> numbers;
      for (int slot = 0; slot < L::kSlotsPerInode; ++slot) {
        VDISK_TRY(vdisk::text::read_field(image, L::slot_offset(chain.inodes[i], slot),
                                          L::kSlotSize, numbers[slot]));
      }
      slots.push_back(numbers);
      int link;
      VDISK_TRY(vdisk::go_to_next_ufid(image, chain.inodes[i], link));
      links.push_back(link);
    }
    return Status::ok();
  });
  if (!ran) {
    return false;
  }
  if (entry.in_use()) {
    std::printf("entry %d %s, in use: the chain from inode %d\n", index, quoted_name(entry).c_str(),
                L::entry_ufid(index));
  } else {
    std::printf("entry %d, free: the chain from inode %d\n", index, L::entry_ufid(index));
  }
  int blocks = 0;
  // Set at the first empty slot and not reset between inodes, because the file ends there. With
  // slots 40, 41, 0, 43 the line shows all four, but the count is 2 blocks and 128 bytes.
  bool ended = false;
  for (int i = 0; i < chain.length; ++i) {
    std::string line = std::string("  inode ").append(std::to_string(chain.inodes[i])).append(":");
    for (const int block : slots[i]) {
      line.append(" ").append(block == 0 ? "-" : std::to_string(block));
      ended = ended || block == 0;
      blocks += ended ? 0 : 1;
    }
    line += "  link " + std::to_string(links[i]);
    // A sound chain ends with link 0. When the last inode walked has another link, the walk
    // stopped for one of two reasons: the link leads to a further inode it had already been
    // through, or to no further inode at all.
    if (i + 1 == chain.length && links[i] != 0) {
      line += L::is_further_inode(links[i]) ? " (back into this chain: the chain ends)"
                                            : " (no further inode: the chain ends)";
    }
    std::puts(line.c_str());
  }
  std::printf("%d block%s, %d bytes\n", blocks, blocks == 1 ? "" : "s", blocks * L::kBlockSize);
  return true;
}

bool Shell::do_whatis(const Args& args) {
  int offset;
  if (!number(args[0], offset)) {
    return false;
  }
  if (offset < 0 || static_cast<std::size_t>(offset) >= L::kImageSize) {
    return fail("an offset of the image is 0 to 65535");
  }
  // Everything below works on this one description: kind selects the wording, begin and size the
  // bytes to read, and number the block, entry or bitmap byte meant.
  const Place place = place_of(static_cast<std::size_t>(offset));
  const std::string where = "byte " + std::to_string(offset) + ": " + place.name +
                            (place.size > 1 ? ", bytes " + range(place.begin, place.size) : "");
  // These are the last 64 bytes: 1023 blocks of 64 bytes end at 65,472. The command answers
  // without reading, before the image is opened.
  if (place.kind == Place::Kind::kUnused) {
    std::printf("%s, which no block covers: nothing reads or writes them\n", where.c_str());
    return true;
  }
  // A block is the largest place that gets this far, so the buffer fits them all; `bytes` narrows
  // it to the place, and the rest stays zero.
  std::array<unsigned char, L::kBlockSize> raw{};
  const std::span<unsigned char> bytes = std::span(raw).first(place.size);
  int allocated = 0;
  if (!with_image(Access::kRead, [&](DiskImage& image) {
        VDISK_TRY(image.read(place.begin, bytes));
        // Only a block has a bit to look up. For the other kinds place.number counts something
        // else and must not be taken for a block number.
        return place.kind == Place::Kind::kBlock
                   ? vdisk::check_for_allocation(image, place.number, allocated)
                   : Status::ok();
      })) {
    return false;
  }
  // The kinds listed here hold bits, text or arbitrary data, so they are not parsed as a number.
  // Ufid, flag, slot and link are decimal text fields and are.
  const int value = place.kind == Place::Kind::kBitmap || place.kind == Place::Kind::kName ||
                            place.kind == Place::Kind::kSpare || place.kind == Place::Kind::kBlock
                        ? 0
                        : vdisk::text::parse_field(bytes);
  std::string meaning;
  switch (place.kind) {
    case Place::Kind::kBitmap: {
      std::string blocks;
      for (int bit = 0; bit < 8; ++bit) {
        // Bit 0 of byte 0 is block 1, so byte 4 bit 4 is block 4 * 8 + 4 + 1 = 37. The top bit of
        // byte 127 would be block 1024, which does not exist; if it is set, it is named as a mask
        // instead of a block.
        const int block = place.number * 8 + bit + 1;
        if ((raw[0] & (1u << bit)) != 0) {
          blocks += block <= L::kLastBlock ? " " + std::to_string(block) : " (mask 0x80: no block)";
        }
      }
      meaning = "holds 0x" + hex(bytes) +
                (blocks.empty() ? ": no block allocated" : ": allocated" + blocks);
      break;
    }
    case Place::Kind::kName:
      // As in the entry command, a name without a zero byte is as long as its field; the search is
      // bounded so that it does not run on into the unused part of the buffer.
      meaning =
          "the name \"" +
          printable(raw.data(),
                    static_cast<std::size_t>(std::find(raw.begin(), raw.begin() + L::kNameSize, 0) -
                                             raw.begin())) +
          "\"";
      break;
    case Place::Kind::kUfid:
      // Three cases: 0 marks a free entry, the entry's own number a sound one, and anything else
      // is shown next to the number that belongs there.
      meaning = "reads " + std::to_string(value) +
                (value == 0 ? ": the entry is free"
                 : value == L::entry_ufid(place.number)
                     ? ", the entry's own ufid"
                     : ", not the entry's own ufid " + std::to_string(L::entry_ufid(place.number)));
      break;
    case Place::Kind::kOpenFlag:
      // Any value but 1 is called closed, and the number in front keeps a damaged flag
      // recognisable.
      meaning = "reads " + std::to_string(value) + (value == 1 ? ": open" : ": closed");
      break;
    case Place::Kind::kSlot:
      meaning = "reads " + std::to_string(value) + (value == 0 ? ": empty" : "");
      break;
    case Place::Kind::kLink:
      meaning = "reads " + std::to_string(value) + (value == 0 ? ": the chain ends here" : "");
      break;
    case Place::Kind::kSpare:
      meaning = "part of no record";
      break;
    case Place::Kind::kBlock: {
      // The position within the block, counted from 0: in a block that begins at byte 6400, offset
      // 6405 is byte 5. The character is added only when it is printable.
      const std::size_t at = static_cast<std::size_t>(offset) - place.begin;
      meaning = "byte " + std::to_string(at) + " of the block holds 0x" +
                hex(std::span(raw).subspan(at, 1));
      if (raw[at] >= 0x20 && raw[at] < 0x7f) {
        meaning += std::string(" '") + static_cast<char>(raw[at]) + "'";
      }
      meaning += allocated == 1 ? "; the block is allocated" : "; the block is free";
      break;
    }
    // Already answered above; the case leaves the meaning empty.
    case Place::Kind::kUnused:
      break;
  }
  // The raw bytes follow the place in brackets, except where they add nothing or too much: a
  // single byte, the 64 bytes of a block, and the spare bytes.
  const std::string shown =
      place.size == 1 || place.kind == Place::Kind::kBlock || place.kind == Place::Kind::kSpare
          ? ""
          : " (" + hex(bytes) + ")";
  std::printf("%s%s: %s\n", where.c_str(), shown.c_str(), meaning.c_str());
  return true;
}

bool Shell::do_owner(const Args& args) {
  int block;
  if (!number(args[0], block)) {
    return false;
  }
  // Block 0 must not get past this point: an empty slot reads as 0, so the search below would
  // report every empty slot as a listing.
  if (!L::is_block(block)) {
    return fail("a block number is 1 to 1023");
  }
  int state = 0;
  // Collected during the walk and printed after it, since the block's state line comes first and
  // nothing should appear if a read fails.
  std::vector<std::string> listings;
  const bool ran = with_image(Access::kRead, [&](DiskImage& image) {
    VDISK_TRY(vdisk::check_for_allocation(image, block, state));
    for (int i = 0; i < L::kEntryCount; ++i) {
      vdisk::Entry entry;
      VDISK_TRY(vdisk::read_entry(image, i, entry));
      if (!entry.in_use()) {
        continue;
      }
      vdisk::Chain chain;
      // Walks from the inode that the entry owns by position, so an entry whose ufid field is
      // damaged is searched as well; df passes over such entries.
      VDISK_TRY(vdisk::walk_chain(image, L::entry_ufid(i), chain));
      bool ended = false;
      // One counter runs over all slots of the chain. With seven slots an inode, k = 9 is slot 2
      // of the second inode, the file's block 10, bytes 576-639.
      for (int k = 0; k < chain.length * L::kSlotsPerInode; ++k) {
        const int inode = chain.inodes[k / L::kSlotsPerInode];
        const int slot = k % L::kSlotsPerInode;
        int number;
        VDISK_TRY(
            vdisk::text::read_field(image, L::slot_offset(inode, slot), L::kSlotSize, number));
        // Stays true once an empty slot was seen, across the remaining inodes, so a number that
        // comes later is reported as lying after the file's end.
        ended = ended || number == 0;
        // The search goes on after a match, too: a block listed twice, by one file or by two, gets
        // a line for each listing.
        if (number != block) {
          continue;
        }
        char line[160];
        // snprintf cuts a line that would not fit, which can only cost its end; the array is not
        // overrun by a name full of escapes.
        std::snprintf(line, sizeof line,
                      "  listed by entry %d %s in inode %d slot %d, %s %d (bytes %d-%d)", i,
                      quoted_name(entry).c_str(), inode, slot,
                      ended ? "after the file's end, as its block" : "as the file's block", k + 1,
                      k * L::kBlockSize, (k + 1) * L::kBlockSize - 1);
        listings.emplace_back(line);
      }
    }
    return Status::ok();
  });
  if (!ran) {
    return false;
  }
  // Explains the blocks that a file normally cannot list: those before the first data block hold
  // the disk's own records, and the highest ones have numbers a slot cannot store.
  const char* region = block < L::kFirstDataBlock  ? " (metadata)"
                       : block > L::kLastSlotBlock ? " (no slot can record it)"
                                                   : "";
  std::printf("block %d%s: %s\n", block, region, state == 1 ? "allocated" : "free");
  if (listings.empty()) {
    std::puts("  listed by no file");
  }
  for (const std::string& line : listings) {
    std::puts(line.c_str());
  }
  return true;
}

// ---------------------------------------------------------- the whole disk

bool Shell::do_map(const Args&) {
  // Filled by a single read_whole, so the picture is drawn from one copy of the image in memory.
  vdisk::check::ImageBytes bytes;
  if (!read_whole(bytes)) {
    return false;
  }
  // Colour only for a terminal that shows it and a user who has not said no.
  const char* no_colour = std::getenv("NO_COLOR");
  const char* terminal = std::getenv("TERM");
  // All three conditions must hold. An empty NO_COLOR counts as not set, and a missing TERM does
  // not forbid colour; output to a pipe or file is plain in any case.
  print_map(bytes, isatty(STDOUT_FILENO) != 0 && (no_colour == nullptr || *no_colour == '\0') &&
                       (terminal == nullptr || std::strcmp(terminal, "dumb") != 0));
  return true;
}

bool Shell::do_trace(const Args& args) {
  // Only these exact words are taken; any other leaves the setting as it was.
  if (args[0] != "on" && args[0] != "off") {
    return fail("say 'trace on' or 'trace off'");
  }
  trace_ = args[0] == "on";
  return true;
}

bool Shell::do_undo(const Args&) {
  if (!options_.writable) {
    return fail("changes the image; run diskshell with -w to allow writing");
  }
  if (undo_.empty()) {
    return fail("nothing to undo");
  }
  // Refers to the element inside undo_, so it is valid only until pop_back(); the last message is
  // printed before that for this reason.
  const Step& step = undo_.back();
  // Under the exclusive lock from the check to the last write: the bytes
  // the command left must all still be there, or another process has
  // changed them since and putting back the old ones would lose its work.
  vdisk::PosixDiskImage disk(Access::kReadWrite, options_.notice);
  // On the heap, since the buffer is the size of the whole image, 64 KiB.
  auto now = std::make_unique<vdisk::check::ImageBytes>();
  Status status = disk.read(0, std::span(*now).first(L::kUsedSize));
  if (!status.is_ok()) {
    error(std::string(L::kImageName) + ": " + status.reason());
    return false;
  }
  // All changes are compared before the first is put back. One difference refuses the whole undo,
  // with the image untouched and the step kept.
  for (const Change& change : step.changes) {
    if (std::memcmp(now->data() + change.offset, change.after.data(), change.after.size()) != 0) {
      return fail("another process has changed bytes that '" + step.command +
                  "' wrote; nothing undone");
    }
  }
  // The order of a safe write: blocks' contents, then the bitmap bits that
  // come back, then the table and the inodes, then the bits that go, so
  // that a killed undo leaves at worst blocks marked allocated that no file
  // lists.
  const auto phase = [&](const Change& change) {
    // Phases 0 and 2 go by the change's first offset, so one change must not reach across the
    // border between bitmap, records and blocks.
    if (change.offset >= L::kMetadataSize) {
      return 0;
    }
    if (change.offset >= L::kBitmapSize) {
      return 2;
    }
    // What is left below is the bitmap. It is judged by one byte on each side, so a bitmap change
    // has to be a single byte for the order to hold.
    const unsigned char old_bits = static_cast<unsigned char>(change.before[0]);
    const unsigned char left_bits = static_cast<unsigned char>(change.after[0]);
    // Asks whether the command set bits that the undo must clear. From 0x0f to 0x07 it freed a
    // block: 0x07 & ~0x0f is 0, the bit comes back, phase 1. From 0x07 to 0x0f it allocated one:
    // 0x08 remains, the bit goes, phase 3.
    return (left_bits & ~old_bits) == 0 ? 1 : 3;
  };
  // One pass over the changes for each phase; those of the same phase are written in the order
  // they are stored.
  for (int writing = 0; writing <= 3; ++writing) {
    for (const Change& change : step.changes) {
      if (phase(change) != writing) {
        continue;
      }
      const auto* bytes = reinterpret_cast<const unsigned char*>(change.before.data());
      status = disk.write(change.offset, std::span(bytes, change.before.size()));
      if (!status.is_ok()) {
        error(std::string(L::kImageName) + ": " + status.reason());
        return false;
      }
    }
  }
  // The step is dropped only now, when every byte is back, and the next undo then takes the
  // command before it. The lock lasts until `disk` goes out of scope at the return.
  std::printf("undid: %s\n", step.command.c_str());
  undo_.pop_back();
  return true;
}

bool Shell::do_help(const Args& args) {
  // With a word it explains that one command and fails for an unknown name; without one it prints
  // the table in its own order.
  if (!args.empty()) {
    const Command* command = find(args[0]);
    if (command == nullptr) {
      return fail("no command '" + args[0] + "'");
    }
    // The space belongs to the usage text and is left out for commands without words, such as ls.
    std::printf("usage: %s%s%s\n%s%s\n", command->name, *command->usage != '\0' ? " " : "",
                command->usage, command->summary,
                command->writes ? " (changes the image: needs -w)" : "");
    return true;
  }
  std::puts("Commands; those marked * change the image and need -w:");
  for (const Command& command : commands()) {
    const std::string usage = std::string(command.name) + " " + command.usage;
    std::printf("  %-28s %c %s\n", usage.c_str(), command.writes ? '*' : ' ', command.summary);
  }
  std::puts("Each prints the library's lines, then \"=> VALUE\" where the operation has a result.");
  // A raw string, so the backslashes reach the user as they are to be typed.
  std::puts(R"(Words split as a shell's: "two words", 'as is', \n, \t, \0, \xHH.)");
  return true;
}

bool Shell::do_quit(const Args&) {
  // Just raises the flag and reports success; it ends nothing itself.
  quitting_ = true;
  return true;
}

const std::vector<Shell::Command>& Shell::commands() {
  // Built once, at the first call. Each row gives the name, the words it takes, their least and
  // greatest number, whether it writes, the summary and the method. The methods index args without
  // checking, so the least number must cover each word they use unasked. A command that opens the
  // image for writing anywhere, as cat does, must be marked true.
  static const std::vector<Command> kCommands = {
      {"create", "NAME", 1, 1, true, "create a file, or empty the file of that name",
       &Shell::do_create},
      {"delete", "NAME", 1, 1, true, "delete a file and free its blocks", &Shell::do_delete},
      {"ls", "", 0, 0, false, "list the files", &Shell::do_ls},
      {"open", "NAME", 1, 1, true, "open a file: its ufid", &Shell::do_open},
      {"close", "UFID", 1, 1, true, "close a file", &Shell::do_close},
      {"size", "UFID", 1, 1, false, "a file's size, 64 bytes a block", &Shell::do_size},
      {"write", "UFID POSITION TEXT", 3, 3, true, "write TEXT's bytes into an open file",
       &Shell::do_write},
      {"read", "UFID LENGTH [POSITION]", 2, 3, false, "print the blocks that hold those bytes",
       &Shell::do_read},
      {"put", "NAME HOSTFILE", 2, 2, true, "create, open, write a host file at 0, close: the size",
       &Shell::do_put},
      {"cat", "NAME", 1, 1, true, "open, read the whole file, close", &Shell::do_cat},
      {"df", "", 0, 0, false, "the free-space report, and what can still be stored", &Shell::do_df},
      {"block", "N", 1, 1, false, "print block N", &Shell::do_block},
      {"writeblock", "N TEXT", 2, 2, true, "write TEXT, zero-padded to 64 bytes, into block N",
       &Shell::do_writeblock},
      {"setb", "N", 1, 1, true, "mark block N allocated", &Shell::do_setb},
      {"freeb", "N", 1, 1, true, "mark block N free", &Shell::do_freeb},
      {"testb", "N", 1, 1, false, "block N's bit: 1 allocated, 0 free", &Shell::do_testb},
      {"ffb", "", 0, 0, false, "the lowest free block of 37 .. 1023", &Shell::do_ffb},
      {"nfree", "", 0, 0, false, "the number of free blocks of 37 .. 1023", &Shell::do_nfree},
      {"ffi", "", 0, 0, false, "get_free_ufid: the first inode whose first slot is free",
       &Shell::do_ffi},
      {"entry", "INDEX", 1, 1, false, "file entry 0 .. 9, field by field", &Shell::do_entry},
      {"inode", "OFFSET", 1, 1, false, "the inode at OFFSET: seven slots and the link",
       &Shell::do_inode},
      {"chain", "INDEX", 1, 1, false, "the inodes and blocks of an entry's chain",
       &Shell::do_chain},
      {"whatis", "OFFSET", 1, 1, false, "what byte OFFSET of the image is, and its value",
       &Shell::do_whatis},
      {"owner", "BLOCK", 1, 1, false, "which file lists a block", &Shell::do_owner},
      {"map", "", 0, 0, false, "a picture of the disk, one character a block", &Shell::do_map},
      {"trace", "on|off", 1, 1, false, "show every read and write of the image on stderr",
       &Shell::do_trace},
      {"undo", "", 0, 0, true, "put back the image as it was before the last change",
       &Shell::do_undo},
      {"help", "[COMMAND]", 0, 1, false, "this list, or one command", &Shell::do_help},
      {"quit", "", 0, 0, false, "leave diskshell", &Shell::do_quit},
  };
  return kCommands;
}

}  // namespace diskshell
