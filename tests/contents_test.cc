// The contents of files through the public operations on real images: the
// size, the write and the read, at every position, on sound and damaged
// images, up to a full disk.
#include "contents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "image_test.h"
#include "library.h"
#include "memory_image.h"
#include "messages.h"
#include "write_back.h"

namespace vdisk::testing {
namespace {

constexpr char kRange[] = "This number is not on the range of our disk";
constexpr char kWriteNotOpen[] = "The file that you are trying to write is not opened";
constexpr char kReadNotOpen[] = "The file that you are trying to read is not opened";
constexpr char kBlockEmpty[] = "That block is empty";
constexpr char kDiskFull[] = "There is no more room on the disk for this file";
constexpr char kPastLargestFile[] =
    "A file holds at most 4032 bytes: nothing can be written at that position";
const std::string kNegative = messages::kNegativePosition;
const std::string kDamaged = messages::kDamagedEntry;

// `length` printable bytes, none of them NUL, that differ from position to
// position (and with `seed`), so a byte in the wrong place shows.
std::string data(int length, int seed = 0) {
  std::string bytes;
  for (int i = 0; i < length; ++i) {
    bytes.push_back(static_cast<char>('!' + (i * 7 + seed) % 90));
  }
  return bytes;
}

// The two lines that my_read_block prints for block `n` of `image`.
std::string printed(const Image& image, int n) {
  const std::string bytes = region(image, layout::block_offset(n), layout::kBlockSize);
  return "read block " + std::to_string(n) +
         "\nstring of that block=" + bytes.substr(0, bytes.find('\0')) + "\n";
}

std::string printed(const Image& image, const std::vector<int>& blocks) {
  std::string text;
  for (int n : blocks) {
    text += printed(image, n);
  }
  return text;
}

std::vector<int> block_run(int first, int last) {
  std::vector<int> blocks;
  for (int n = first; n <= last; ++n) {
    blocks.push_back(n);
  }
  return blocks;
}

// `image` with the chain `inodes` (linked in order) recording `blocks`,
// seven to an inode, each block's bit set.
Image with_chain(const Image& image, const std::vector<int>& inodes,
                 const std::vector<int>& blocks) {
  ImageBuilder builder(image);
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    const int inode = inodes[k / layout::kSlotsPerInode];
    builder.slot(inode, static_cast<int>(k % layout::kSlotsPerInode), std::to_string(blocks[k]))
        .allocated({blocks[k]});
  }
  for (std::size_t j = 1; j < inodes.size(); ++j) {
    builder.link(inodes[j - 1], inodes[j]);
  }
  return builder.image();
}

void zero_block(Image& image, int n) {
  std::memset(image.data() + layout::block_offset(n), 0, layout::kBlockSize);
}

// Puts `bytes` at byte `position` of the file whose blocks are `blocks`.
void place(Image& image, const std::vector<int>& blocks, int position, std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::size_t p = static_cast<std::size_t>(position) + i;
    const int n = blocks[p / layout::kBlockSize];
    image[layout::block_offset(n) + p % layout::kBlockSize] = static_cast<unsigned char>(bytes[i]);
  }
}

// The file of 130 bytes that a write at position 0 leaves on a fresh disk:
// blocks 37, 38 and 39, the last holding two bytes and zeros.
const std::string kText = data(130);
ImageBuilder file_of_130(bool open = true) {
  return ImageBuilder()
      .file(0, "notes", open)
      .blocks(308, {37, 38, 39})
      .block(37, std::string_view(kText).substr(0, 64))
      .block(38, std::string_view(kText).substr(64, 64))
      .block(39, std::string_view(kText).substr(128));
}

class ContentsTest : public ImageTest {
 protected:
  // my_write from a heap buffer of exactly bytes.size() bytes, so that
  // AddressSanitizer catches a read past them. Returns standard output.
  static std::string write(int ufid, std::string_view bytes, int length, int position) {
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[bytes.size()]);
    std::memcpy(buffer.get(), bytes.data(), bytes.size());
    const Output output = run([&] { my_write(ufid, buffer.get(), length, position); });
    EXPECT_EQ(output.err, "");
    return output.out;
  }
  static std::string write(int ufid, std::string_view bytes, int position) {
    return write(ufid, bytes, static_cast<int>(bytes.size()), position);
  }

  // my_read with a buffer of its own, which must come back untouched.
  static std::string read(int ufid, int length, int position) {
    unsigned char buffer[64];
    std::memset(buffer, 0xA5, sizeof buffer);
    const Output output = run([&] { my_read(ufid, buffer, length, position); });
    EXPECT_EQ(output.err, "");
    for (unsigned char c : buffer) {
      EXPECT_EQ(c, 0xA5) << "my_read changed the caller's buffer";
    }
    return output.out;
  }

  static int size_of(int ufid) {
    int size = -2;
    const Output output = run([&] { size = my_file_size(ufid); });
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "");
    return size;
  }
};

TEST_F(ContentsTest, LifeOfOneFile) {
  install(ImageBuilder());
  int result = -2;
  EXPECT_EQ(run([&] { result = my_create("notes"); }).out, repeated(kRange, 7));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(run([&] { result = my_open("notes"); }).out, "");
  EXPECT_EQ(result, 308);
  const Image opened = image();

  EXPECT_EQ(write(308, kText, 0), "");
  const Image written = image();
  EXPECT_EQ(region(written, 308, 18), std::string("373839") + std::string(12, '\0'));
  EXPECT_EQ(written[4], 0x70);  // blocks 37, 38 and 39
  EXPECT_EQ(region(written, 2304, 192), kText + std::string(62, '\0'));
  EXPECT_TRUE(SameOutside(opened, written, {{4, 1}, {308, 6}, {2304, 192}}));

  EXPECT_EQ(size_of(308), 192);
  EXPECT_EQ(read(308, 192, 0),
            lines({"read block 37", "string of that block=" + kText.substr(0, 64), "read block 38",
                   "string of that block=" + kText.substr(64, 64), "read block 39",
                   "string of that block=" + kText.substr(128)}));
  EXPECT_EQ(run([&] { result = my_find_number_of_free_blocks(); }).out, "");
  EXPECT_EQ(result, 984);
  EXPECT_TRUE(SameOutside(written, image()));

  EXPECT_EQ(run([&] { result = my_close(308); }).out, "");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(run([&] { result = my_delete("notes"); }).out, repeated(kRange, 4));
  EXPECT_EQ(result, 0);
  // Only the block contents stay behind; their bits are clear.
  EXPECT_TRUE(SameOutside(ImageBuilder().entry(0, "", "0", "0").image(), image(), {{2304, 192}}));
}

// Entry 9, the last, through the life of a file: nine files before it, so
// that create takes it, and its ufid is 470.
TEST_F(ContentsTest, LifeOfAFileInTheLastEntry) {
  ImageBuilder builder;
  std::string listing = std::string(48, '-') + "\n";
  for (int i = 0; i < 9; ++i) {
    builder.file(i, "f" + std::to_string(i));
    listing += std::to_string(i + 1) + ") f" + std::to_string(i) + "\n";
  }
  listing += "10) last\n--------------There was 10 files-----------------\n";
  install(builder);
  int result = -2;
  EXPECT_EQ(run([&] { result = my_create("last"); }).out, repeated(kRange, 7));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(run([&] { result = my_open("last"); }).out, "");
  EXPECT_EQ(result, 470);
  EXPECT_EQ(write(470, kText, 0), "");
  const Image written = image();
  EXPECT_EQ(region(written, 470, 6), "373839");
  EXPECT_EQ(size_of(470), 192);
  EXPECT_EQ(read(470, 192, 0), printed(written, {37, 38, 39}));
  EXPECT_EQ(run([&] { result = my_files(); }).out, listing);
  EXPECT_EQ(result, 10);
  EXPECT_EQ(run([&] { result = my_close(470); }).out, "");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(region(image(), layout::entry_offset(9) + layout::kOpenFlagOffset, 2),
            std::string("0\0", 2));
  EXPECT_EQ(run([&] { result = my_delete("last"); }).out, repeated(kRange, 4));
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(
      SameOutside(ImageBuilder(builder).entry(9, "", "0", "0").image(), image(), {{2304, 192}}));
}

TEST_F(ContentsTest, FileSizeCountsTheSlotsUpToTheFirstEmptyOne) {
  struct Case {
    const char* name;
    std::function<void(ImageBuilder&)> setup;
    int ufid;
    int size;
  };
  const Case cases[] = {
      {"ufid 0", [](ImageBuilder& b) { b.file(1, "notes"); }, 0, -1},
      {"entry 0 free", [](ImageBuilder& b) { b.entry(0, "old", "0", "1").blocks(308, {40}); }, 308,
       -1},
      {"fresh file", [](ImageBuilder& b) { b.file(0, "notes"); }, 308, 0},
      {"three blocks",
       [](ImageBuilder& b) {
         b.file(0, "notes").blocks(308, {40, 41, 42});
       },
       308, 192},
      {"open file",
       [](ImageBuilder& b) {
         b.file(0, "notes", true).blocks(308, {40, 41, 42});
       },
       308, 192},
      {"entry 3",
       [](ImageBuilder& b) {
         b.file(0, "a").file(3, "d").blocks(362, {50, 51});
       },
       362, 128},
      {"gap ends the file",
       [](ImageBuilder& b) { b.file(0, "notes").blocks(308, {40}).slot(308, 2, "41"); }, 308, 64},
      {"slot of -1 counts",
       [](ImageBuilder& b) { b.file(0, "notes").blocks(308, {40}).slot(308, 1, "-1"); }, 308, 128},
      {"two inodes",
       [](ImageBuilder& b) {
         b.file(0, "notes").blocks(308, {37, 38, 39, 40, 41, 42, 43}).link(308, 488);
         b.blocks(488, {44, 45});
       },
       308, 576},
      {"one full inode",
       [](ImageBuilder& b) {
         b.file(0, "notes").blocks(308, {37, 38, 39, 40, 41, 42, 43});
       },
       308, 448},
      // The count ends with the chain's last slot, whatever lies beyond:
      // here bitmap bytes that read "40".
      {"one full inode, digits in bitmap bytes 0 and 1",
       [](ImageBuilder& b) {
         b.file(0, "notes").blocks(308, {37, 38, 39, 40, 41, 42, 43});
         b.bitmap_byte(0, '4').bitmap_byte(1, '0');
       },
       308, 448},
      {"cycle of full inodes",
       [](ImageBuilder& b) {
         b.file(0, "notes").blocks(308, {37, 38, 39, 40, 41, 42, 43}).link(308, 488);
         b.blocks(488, {44, 45, 46, 47, 48, 49, 50}).link(488, 506);
         b.blocks(506, {51, 52, 53, 54, 55, 56, 57}).link(506, 488);
       },
       308, 1344},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageBuilder builder;
    c.setup(builder);
    install(builder);
    EXPECT_EQ(size_of(c.ufid), c.size);
    EXPECT_TRUE(SameOutside(builder.image(), image()));
  }
}

TEST_F(ContentsTest, FileSizeRefusesADamagedUfidField) {
  const ImageBuilder builder = ImageBuilder().entry(0, "notes", "999", "1").blocks(308, {40});
  install(builder);
  int size = -2;
  Output output = run([&] { size = my_file_size(999); });
  EXPECT_EQ(output.out, lines({kDamaged}));
  EXPECT_EQ(size, -1);
  output = run([&] { size = my_file_size(308); });
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(size, -1);
  EXPECT_TRUE(SameOutside(builder.image(), image()));
}

// Calls that write nothing: the lines they print, and the image unchanged.
TEST_F(ContentsTest, WriteRefusals) {
  const ImageBuilder open =
      ImageBuilder().file(0, "notes", true).blocks(308, {37}).block(37, "hello");
  const ImageBuilder closed = ImageBuilder().file(0, "notes").blocks(308, {37}).block(37, "hello");
  const ImageBuilder damaged = ImageBuilder().entry(0, "notes", "999", "1").blocks(308, {37});
  const ImageBuilder damaged_closed = ImageBuilder(damaged).entry(0, "notes", "999", "0");
  // Only a flag that reads 1 is open: "2", "-1" and "11" are closed.
  const ImageBuilder flag_2 = ImageBuilder(open).entry(0, "notes", "308", "2");
  const ImageBuilder flag_minus_1 = ImageBuilder(open).entry(0, "notes", "308", "-1");
  const ImageBuilder flag_11 = ImageBuilder(open).entry(0, "notes", "308", "11");
  const ImageBuilder empty;
  struct Case {
    const char* name;
    const ImageBuilder& builder;
    int ufid;
    int length;
    int position;
    std::string out;
  };
  const Case cases[] = {
      {"closed file", closed, 308, 130, 0, lines({kWriteNotOpen})},
      {"open flag 2", flag_2, 308, 130, 0, lines({kWriteNotOpen})},
      {"open flag -1", flag_minus_1, 308, 130, 0, lines({kWriteNotOpen})},
      {"open flag 11", flag_11, 308, 130, 0, lines({kWriteNotOpen})},
      {"ufid 0 without files", empty, 0, 130, 0, repeated(kWriteNotOpen, 10)},
      {"ufid 0 beside one file", open, 0, 130, 0, repeated(kWriteNotOpen, 9)},
      {"ufid no entry holds", open, 309, 130, 0, ""},
      {"length 0", open, 308, 0, 0, ""},
      {"negative length", open, 308, -5, 0, ""},
      {"INT_MIN length", open, 308, INT_MIN, 0, ""},
      {"negative position", open, 308, 130, -1, lines({kNegative})},
      {"INT_MIN position", open, 308, 130, INT_MIN, lines({kNegative})},
      {"damaged ufid field", damaged, 999, 130, 0, lines({kDamaged})},
      // Not open comes first: a closed entry is not open, damaged or not.
      {"damaged ufid field, closed", damaged_closed, 999, 130, 0, lines({kWriteNotOpen})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install(c.builder);
    EXPECT_EQ(write(c.ufid, data(std::max(c.length, 0)), c.length, c.position), c.out);
    EXPECT_TRUE(SameOutside(c.builder.image(), image()));
  }
}

// Within the file's size only the bytes of the range change: no new block,
// no slot, no bit, and the rest of a partly written block is kept.
TEST_F(ContentsTest, WriteWithinTheFileChangesOnlyTheRange) {
  struct Case {
    int position;
    int length;
  };
  const Case cases[] = {{0, 192}, {0, 100}, {64, 64}, {70, 10}, {120, 20}, {191, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("position " + std::to_string(c.position));
    const ImageBuilder builder = file_of_130().block(39, data(64, 5));
    install(builder);
    const std::string bytes = data(c.length, 3);
    EXPECT_EQ(write(308, bytes, c.position), "");
    Image expected = builder.image();
    place(expected, {37, 38, 39}, c.position, bytes);
    EXPECT_TRUE(SameOutside(expected, image()));
    EXPECT_EQ(size_of(308), 192);
  }
}

// A damaged chain that lists block 37 twice: the write goes block by block
// in the file's order, so the block ends with what its later place puts
// there over what its earlier one did.
TEST_F(ContentsTest, WriteThroughAChainThatListsABlockTwiceGoesInTheFilesOrder) {
  const ImageBuilder builder = ImageBuilder()
                                   .file(0, "notes", true)
                                   .blocks(308, {37, 38, 37})
                                   .block(37, data(64, 1))
                                   .block(38, data(64, 2));
  install(builder);
  const std::string bytes = data(150, 3);
  EXPECT_EQ(write(308, bytes, 0), "");
  Image expected = builder.image();
  place(expected, {37, 38, 37}, 0, bytes);
  EXPECT_TRUE(SameOutside(expected, image()));
}

// Beyond the end the file takes the lowest free blocks (and a further inode
// after its seventh); a new block is zero outside the range, a block of the
// gap zero throughout, whatever free blocks held before.
TEST_F(ContentsTest, WriteBeyondTheEndGrowsTheFile) {
  struct Case {
    int position;
    int length;
    std::vector<int> blocks;  // of the file afterwards
  };
  const Case cases[] = {
      {0, 200, {37, 38, 40, 41}},
      {128, 64, {37, 38, 40}},
      {200, 10, {37, 38, 40, 41}},
      {450, 4, {37, 38, 40, 41, 42, 43, 44, 45}},
  };
  ImageBuilder builder = ImageBuilder()
                             .file(0, "notes", true)
                             .blocks(308, {37, 38})
                             .block(37, data(64, 1))
                             .block(38, data(64, 2))
                             .file(1, "other")
                             .blocks(326, {39})
                             .block(39, "other's");
  for (int n = 40; n <= 46; ++n) {
    builder.block(n, "stale bytes of a freed block");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE("position " + std::to_string(c.position));
    install(builder);
    const std::string bytes = data(c.length, 3);
    EXPECT_EQ(write(308, bytes, c.position), "");
    const std::vector<int> inodes =
        c.blocks.size() > 7 ? std::vector<int>{308, 488} : std::vector<int>{308};
    Image expected = with_chain(builder.image(), inodes, c.blocks);
    for (std::size_t k = 2; k < c.blocks.size(); ++k) {
      zero_block(expected, c.blocks[k]);
    }
    place(expected, c.blocks, c.position, bytes);
    EXPECT_TRUE(SameOutside(expected, image()));
    EXPECT_EQ(size_of(308), static_cast<int>(64 * c.blocks.size()));
  }
}

TEST_F(ContentsTest, Write448BytesFillsExactlyTheFirstInode) {
  const ImageBuilder builder = ImageBuilder().file(0, "notes", true);
  install(builder);
  const std::string bytes = data(448);
  EXPECT_EQ(write(308, bytes, 0), "");
  const std::vector<int> blocks = block_run(37, 43);
  Image expected = with_chain(builder.image(), {308}, blocks);
  place(expected, blocks, 0, bytes);
  EXPECT_TRUE(SameOutside(expected, image()));  // no link, inode 488 untouched
  EXPECT_EQ(size_of(308), 448);
}

TEST_F(ContentsTest, Write1000BytesLinksTwoFurtherInodes) {
  const ImageBuilder builder = ImageBuilder().file(0, "notes", true);
  install(builder);
  const std::string bytes = data(1000);
  EXPECT_EQ(write(308, bytes, 0), "");
  const std::vector<int> blocks = block_run(37, 52);
  Image expected = with_chain(builder.image(), {308, 488, 506}, blocks);
  place(expected, blocks, 0, bytes);
  const Image written = image();
  EXPECT_TRUE(SameOutside(expected, written));
  EXPECT_EQ(region(written, 322, 4), std::string("488\0", 4));
  EXPECT_EQ(region(written, 502, 4), std::string("506\0", 4));
  EXPECT_EQ(region(written, 520, 4), std::string(4, '\0'));

  EXPECT_EQ(size_of(308), 1024);
  EXPECT_EQ(read(308, 1024, 0), printed(written, blocks));
  EXPECT_EQ(read(308, 64, 960), printed(written, 52));
  EXPECT_EQ(read(308, 2, 447), printed(written, {43, 44}));

  int result = -2;
  EXPECT_EQ(run([&] { result = my_delete("notes"); }).out, repeated(kRange, 5));
  EXPECT_EQ(result, 0);
  // All 16 bits clear and all three inodes zero; only block contents remain.
  EXPECT_TRUE(
      SameOutside(ImageBuilder().entry(0, "", "0", "0").image(), image(), {{2304, 16 * 64}}));
}

// Blocks 37 to 89 are taken, so the file gets 90 to 99; block 100 is free
// but no slot can record it.
TEST_F(ContentsTest, WriteStopsWhenNoBlockUpTo99IsFree) {
  const ImageBuilder builder = ImageBuilder().file(0, "notes", true).allocated_range(37, 89);
  install(builder);
  const std::string bytes = data(1000);
  EXPECT_EQ(write(308, bytes, 0), lines({kDiskFull}));
  const std::vector<int> blocks = block_run(90, 99);
  Image expected = with_chain(builder.image(), {308, 488}, blocks);
  place(expected, blocks, 0, std::string_view(bytes).substr(0, 640));
  EXPECT_TRUE(SameOutside(expected, image()));  // no bit from 100 up
  EXPECT_EQ(size_of(308), 640);
}

// The disk runs out exactly when the chain's inode is full: no further
// inode is linked for a block that cannot be had.
TEST_F(ContentsTest, WriteThatRunsOutAtAFullInodeLinksNoFurtherInode) {
  const ImageBuilder builder = ImageBuilder().file(0, "notes", true).allocated_range(44, 99);
  install(builder);
  const std::string bytes = data(500);
  EXPECT_EQ(write(308, bytes, 0), lines({kDiskFull}));
  const std::vector<int> blocks = block_run(37, 43);
  Image expected = with_chain(builder.image(), {308}, blocks);
  place(expected, blocks, 0, std::string_view(bytes).substr(0, 448));
  EXPECT_TRUE(SameOutside(expected, image()));  // the link of 308 stays empty
}

TEST_F(ContentsTest, WriteStopsWhenNoFurtherInodeIsFree) {
  ImageBuilder builder = ImageBuilder().file(0, "notes", true);
  for (int inode = layout::kFirstFurtherInode; inode <= layout::kLastInode;
       inode += layout::kInodeSize) {
    builder.bytes(static_cast<std::size_t>(inode + 17), "x");  // not blank
  }
  install(builder);
  const std::string bytes = data(500);
  EXPECT_EQ(write(308, bytes, 0), lines({kDiskFull}));
  const std::vector<int> blocks = block_run(37, 43);
  Image expected = with_chain(builder.image(), {308}, blocks);
  place(expected, blocks, 0, std::string_view(bytes).substr(0, 448));
  EXPECT_TRUE(SameOutside(expected, image()));
}

// A further inode on the chain of another entry is not free for growing,
// even when the entry is free or its ufid field is damaged: a create or
// delete of that entry clears its chain from its own first inode, and
// would blank the inode the file grew into. notes' first inode is full, and
// entry 1's chain, from 326, links the blank 488; the write must take 506.
TEST_F(ContentsTest, WriteGrowsIntoNoInodeOfAnotherEntrysChain) {
  const ImageBuilder full_first_inode =
      ImageBuilder().file(0, "notes", true).blocks(308, {37, 38, 39, 40, 41, 42, 43});
  const struct {
    const char* name;
    ImageBuilder image;
    const char* create;  // what then clears entry 1's chain
  } cases[] = {
      {"a free entry's leftover chain", ImageBuilder(full_first_inode).link(326, 488), "b"},
      {"an entry with a damaged ufid field",
       ImageBuilder(full_first_inode).entry(1, "todo", "999", "0").link(326, 488), "todo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install(c.image);
    const std::string bytes = data(64);
    EXPECT_EQ(write(308, bytes, 448), "");
    EXPECT_EQ(region(image(), layout::link_offset(308), 4), std::string("506\0", 4));
    run([&] { my_create(c.create); });
    EXPECT_EQ(size_of(308), 512);
    EXPECT_EQ(region(image(), layout::block_offset(44), 64), bytes);
    int allocated = -1;
    run([&] { allocated = my_check_for_allocation(44); });
    EXPECT_EQ(allocated, 1);
  }
}

// Whole blocks go to the blocks their slots name, or for blank slots to
// the lowest free blocks, whether those lie one after another or not:
// around a block another file holds (40), and over a file whose blocks lie
// apart and out of order (37, 41, 38).
TEST_F(ContentsTest, WholeBlocksGoWhereTheirSlotsSayAroundAndApart) {
  const struct {
    const char* name;
    ImageBuilder image;
    std::vector<int> blocks;  // the file's blocks after the write
  } cases[] = {
      {"new blocks around a held one",
       ImageBuilder().file(0, "notes", true).allocated({40}),
       {37, 38, 39, 41, 42, 43, 44}},
      {"blocks apart",
       ImageBuilder().file(0, "notes", true).blocks(308, {37, 41, 38}),
       {37, 41, 38}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install(c.image);
    const std::string bytes = data(static_cast<int>(c.blocks.size()) * layout::kBlockSize, 5);
    EXPECT_EQ(write(308, bytes, 0), "");
    Image expected = with_chain(c.image.image(), {308}, c.blocks);
    place(expected, c.blocks, 0, bytes);
    EXPECT_TRUE(SameOutside(expected, image()));
  }
}

// The lowest free further inode may lie below the chain's last one: the
// link written then lies in the last inode of those the write changes, at
// the top of the bytes it sends. notes' chain is 308 and 524, both full;
// the write's fifteenth block goes into 488, which 524 now links.
TEST_F(ContentsTest, WriteGrowsIntoAnInodeBelowTheChainsLast) {
  const std::vector<int> kept = block_run(37, 50);
  const Image before = with_chain(ImageBuilder().file(0, "notes", true).image(), {308, 524}, kept);
  install(before);
  const std::string bytes = data(64);
  EXPECT_EQ(write(308, bytes, 896), "");
  const std::vector<int> blocks = block_run(37, 51);
  Image expected = with_chain(before, {308, 524, 488}, blocks);
  place(expected, blocks, 896, bytes);
  const Image written = image();
  EXPECT_TRUE(SameOutside(expected, written));
  EXPECT_EQ(region(written, layout::link_offset(524), 4), std::string("488\0", 4));
  EXPECT_EQ(size_of(308), 960);
  EXPECT_EQ(read(308, 64, 896), printed(written, 51));
}

// Positions and lengths near INT_MAX: the range lies far beyond what the
// disk can hold, so the gap takes the last blocks a slot can record and the
// write stops. No byte of the buffer is needed for that.
// A write that starts past the largest file's last byte could store none
// of its bytes: it is refused before it fills the gap before it. One that
// starts inside fills the gap with zeros as far as the disk has room, so
// its work is bounded by the disk, not by the position.
TEST_F(ContentsTest, WriteAtExtremePositionsStaysBounded) {
  struct Case {
    int length;
    int position;
    bool refused;
  };
  const Case cases[] = {{1, INT_MAX, true}, {INT_MAX, INT_MAX, true}, {INT_MAX, INT_MAX - 63, true},
                        {1, 4032, true},    {1, 5000, true},          {1, 4031, false}};
  ImageBuilder builder = ImageBuilder().file(0, "notes", true).allocated_range(37, 95);
  for (int n = 96; n <= 100; ++n) {
    builder.block(n, "stale");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " at " + std::to_string(c.position));
    install(builder);
    EXPECT_EQ(write(308, data(1), c.length, c.position),
              lines({c.refused ? kPastLargestFile : kDiskFull}));
    if (c.refused) {
      EXPECT_EQ(image(), builder.image());
      continue;
    }
    const std::vector<int> blocks = block_run(96, 99);
    Image expected = with_chain(builder.image(), {308}, blocks);
    for (int n : blocks) {
      zero_block(expected, n);
    }
    EXPECT_TRUE(SameOutside(expected, image()));
  }
}

// A slot that names no data block (only a damaged image holds one) gets
// nothing written, not even into the metadata of block 5; the write goes on.
TEST_F(ContentsTest, WriteSkipsASlotThatNamesNoDataBlock) {
  for (const char* raw : {"5", "-1"}) {
    SCOPED_TRACE(raw);
    const ImageBuilder builder = ImageBuilder().file(0, "notes", true).slot(308, 0, raw);
    install(builder);
    const std::string bytes = data(100);
    EXPECT_EQ(write(308, bytes, 0), lines({kRange}));
    Image expected = ImageBuilder(builder.image()).slot(308, 1, "37").allocated({37}).image();
    place(expected, {0, 37}, 64, std::string_view(bytes).substr(64));
    EXPECT_TRUE(SameOutside(expected, image()));
  }
}

TEST_F(ContentsTest, ReadRefusals) {
  const ImageBuilder open = file_of_130();
  const ImageBuilder closed = file_of_130(false);
  const ImageBuilder damaged = ImageBuilder(open.image()).entry(0, "notes", "999", "1");
  const ImageBuilder flag_2 = ImageBuilder(open.image()).entry(0, "notes", "308", "2");
  const ImageBuilder flag_minus_1 = ImageBuilder(open.image()).entry(0, "notes", "308", "-1");
  const ImageBuilder empty;
  struct Case {
    const char* name;
    const ImageBuilder& builder;
    int ufid;
    int length;
    int position;
    std::string out;
  };
  const Case cases[] = {
      {"closed file", closed, 308, 192, 0, lines({kReadNotOpen})},
      {"open flag 2", flag_2, 308, 192, 0, lines({kReadNotOpen})},
      {"open flag -1", flag_minus_1, 308, 192, 0, lines({kReadNotOpen})},
      {"ufid 0 without files", empty, 0, 192, 0, repeated(kReadNotOpen, 10)},
      {"ufid no entry holds", open, 309, 192, 0, ""},
      {"length 0", open, 308, 0, 0, ""},
      {"negative length", open, 308, -1, 0, ""},
      {"INT_MIN length", open, 308, INT_MIN, 0, ""},
      {"at the end", open, 308, 64, 192, ""},
      {"past the end", open, 308, 64, 1000, ""},
      {"INT_MAX at INT_MAX", open, 308, INT_MAX, INT_MAX, ""},
      {"negative position", open, 308, 64, -64, lines({kNegative})},
      {"damaged ufid field", damaged, 999, 192, 0, lines({kDamaged})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install(c.builder);
    EXPECT_EQ(read(c.ufid, c.length, c.position), c.out);
    EXPECT_TRUE(SameOutside(c.builder.image(), image()));
  }
}

// Every block that holds a byte of the range is printed whole, up to the
// end of the file.
TEST_F(ContentsTest, ReadPrintsTheBlocksOfTheRange) {
  struct Case {
    int length;
    int position;
    std::vector<int> blocks;
  };
  const Case cases[] = {
      {192, 0, {37, 38, 39}}, {1000, 0, {37, 38, 39}},  {INT_MAX, 0, {37, 38, 39}},
      {64, 0, {37}},          {65, 0, {37, 38}},        {10, 0, {37}},
      {128, 64, {38, 39}},    {INT_MAX, 100, {38, 39}}, {2, 63, {37, 38}},
      {1, 191, {39}},         {1, 130, {39}},
  };
  const ImageBuilder builder = file_of_130();
  install(builder);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " at " + std::to_string(c.position));
    EXPECT_EQ(read(308, c.length, c.position), printed(builder.image(), c.blocks));
  }
  EXPECT_TRUE(SameOutside(builder.image(), image()));
}

TEST_F(ContentsTest, ReadGoesOnPastAFreeOrInvalidBlock) {
  const ImageBuilder builder = ImageBuilder()
                                   .file(0, "notes", true)
                                   .blocks(308, {37, 38, -1, 39})
                                   .block(37, "first")
                                   .block(38, "freed")
                                   .block(39, "last")
                                   .bitmap_byte(4, 0x50);  // 37 and 39; 38 is clear
  install(builder);
  EXPECT_EQ(read(308, 1000, 0), lines({"read block 37", "string of that block=first", kBlockEmpty,
                                       kRange, "read block 39", "string of that block=last"}));
  EXPECT_TRUE(SameOutside(builder.image(), image()));
}

// write_entry_file, for a caller that keeps its own handles, finds the file
// by its entry and whatever the open flag reads, but writes only a file in
// use whose ufid field is its own; it refuses any other without a line.
TEST(WriteEntryFileTest, WritesTheSoundFileOfTheEntryWhateverItsOpenFlag) {
  struct Case {
    const char* name;
    ImageBuilder builder;
    int index;
    int written;
  };
  const Case cases[] = {
      {"closed", ImageBuilder().file(0, "notes"), 0, 100},
      {"open", ImageBuilder().file(0, "notes", true), 0, 100},
      {"open flag 7", ImageBuilder().entry(0, "notes", "308", "7"), 0, 100},
      {"entry 3", ImageBuilder().file(0, "notes").file(3, "todo"), 3, 100},
      {"a free entry", ImageBuilder().entry(0, "old", "0", "1"), 0, -1},
      {"a damaged ufid field", ImageBuilder().entry(0, "notes", "999", "1"), 0, -1},
      {"another entry's ufid", ImageBuilder().file(0, "notes").entry(1, "todo", "308", "1"), 1, -1},
  };
  const std::string bytes = data(100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image = c.builder.image();
    MemoryImage memory(image);
    int written = -2;
    const Output output = capture([&] {
      EXPECT_TRUE(with_write_back(memory, [&](DiskImage& d) {
                    return write_entry_file(d, c.index,
                                            reinterpret_cast<const unsigned char*>(bytes.data()),
                                            100, 0, &written);
                  }).is_ok());
    });
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(written, c.written);
    if (c.written < 0) {
      EXPECT_EQ(image, c.builder.image());
      continue;
    }
    Image expected = with_chain(c.builder.image(), {layout::entry_ufid(c.index)}, {37, 38});
    place(expected, {37, 38}, 0, bytes);
    EXPECT_TRUE(SameOutside(expected, image));
  }
}

}  // namespace
}  // namespace vdisk::testing
