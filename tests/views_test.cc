// The views of the disk, each on a table of small images: the space left,
// an entry's chain, the files that list a block, what a byte of the image
// is, and the picture the map draws. Every image is in memory; no view may
// print or write.
#include "views.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check.h"
#include "image_test.h"
#include "memory_image.h"

namespace vdisk::testing {
namespace {

// A file in entry 0 with two blocks, a chain of two inodes whose second is
// full, one more block in the second inode: blocks 37 .. 44.
ImageBuilder two_inodes() {
  return ImageBuilder()
      .file(0, "notes")
      .blocks(308, {37, 38, 39, 40, 41, 42, 43})
      .link(308, 488)
      .blocks(488, {44});
}

// Runs `view` on a copy of `builder`'s image and checks it neither printed
// nor wrote anything.
template <typename View>
void look(const ImageBuilder& builder, View view) {
  Image bytes = builder.image();
  MemoryImage image(bytes);
  const Output output = capture([&] { ASSERT_TRUE(view(image).is_ok()); });
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, "");
  EXPECT_EQ(image.writes(), 0);
  EXPECT_TRUE(bytes == builder.image());
}

// ------------------------------------------------------------ space

TEST(SpaceReportTest, CountsWhatCanStillBeStored) {
  const struct {
    const char* name;
    ImageBuilder image;
    int free_blocks, free_entries, free_inodes, free_slot_blocks;
  } cases[] = {
      {"empty", ImageBuilder(), 987, 10, 100, 63},
      {"one file over two inodes", two_inodes(), 979, 9, 99, 55},
      // An inode that holds data is not free, in a chain or not; a bit set
      // beyond the slots and a metadata bit count as nothing a slot takes.
      {"an orphan inode and stray bits", two_inodes().slot(506, 0, "55").allocated({100, 3}), 978,
       9, 98, 55},
      // A free entry's leftover chain and a damaged entry's chain both hold
      // their inodes: the next create there clears them.
      {"a free entry's leftover chain", ImageBuilder().link(326, 488), 987, 10, 99, 63},
      {"entry 9's leftover chain", ImageBuilder().link(470, 2270), 987, 10, 99, 63},
      {"a damaged entry's chain",
       ImageBuilder().entry(2, "odd", "999", "0").link(344, 506).link(506, 524), 987, 9, 98, 63},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpaceReport report;
    look(c.image, [&](DiskImage& image) { return space_report(image, report); });
    EXPECT_EQ(report.free_blocks, c.free_blocks);
    EXPECT_EQ(report.free_entries, c.free_entries);
    EXPECT_EQ(report.free_further_inodes, c.free_inodes);
    EXPECT_EQ(report.free_slot_blocks, c.free_slot_blocks);
  }
}

TEST(SpaceReportTest, PrintsTheFourLinesOfTheReport) {
  const Output output = capture([] { print_space_report(0); });
  EXPECT_EQ(output.out,
            lines({std::string(54, '-'), "--> The total number of blocks of our system is 1024",
                   "    from which the 0 are free", std::string(54, '-')}));
}

// ------------------------------------------------------------ chains

TEST(ChainViewTest, WalksTheChainFromTheEntrysOwnFirstInode) {
  const struct {
    const char* name;
    ImageBuilder image;
    int entry;
    std::vector<int> inodes;
    int blocks;
    bool in_use;
  } cases[] = {
      {"a file over two inodes", two_inodes(), 0, {308, 488}, 8, true},
      {"an empty file", ImageBuilder().file(4, "x"), 4, {380}, 0, true},
      {"a free entry's leftover chain",
       ImageBuilder().link(326, 488).blocks(326, {40}),
       1,
       {326, 488},
       1,
       false},
      // Whatever the ufid field reads, the chain starts at 344.
      {"a damaged ufid field",
       ImageBuilder().entry(2, "odd", "308", "0").blocks(344, {50}),
       2,
       {344},
       1,
       true},
      {"a link back into the chain", two_inodes().link(488, 488), 0, {308, 488}, 8, true},
      {"a link to a first inode", two_inodes().link(488, 326), 0, {308, 488}, 8, true},
      {"a link to no inode", two_inodes().link(488, 490), 0, {308, 488}, 8, true},
      // The blocks stop at the first empty slot; later slots still read.
      {"a slot after an empty one",
       ImageBuilder().file(0, "gap").slot(308, 0, "37").slot(308, 2, "39"),
       0,
       {308},
       1,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChainView view;
    look(c.image, [&](DiskImage& image) { return view_chain(image, c.entry, view); });
    EXPECT_EQ(
        std::vector<int>(view.chain.inodes.begin(), view.chain.inodes.begin() + view.chain.length),
        c.inodes);
    EXPECT_EQ(view.blocks, c.blocks);
    EXPECT_EQ(view.entry.in_use(), c.in_use);
  }
}

TEST(ChainViewTest, GivesEverySlotAndLinkAsTheyRead) {
  const struct {
    const char* name;
    ImageBuilder image;
    std::vector<std::array<int, 7>> slots;  // of each inode of the chain
    std::vector<int> links;
  } cases[] = {
      {"a file over two inodes",
       two_inodes(),
       {{37, 38, 39, 40, 41, 42, 43}, {44, 0, 0, 0, 0, 0, 0}},
       {488, 0}},
      // A link of four digits, to the last inode.
      {"a chain through 2270",
       ImageBuilder()
           .file(0, "notes")
           .blocks(308, {37, 38, 39, 40, 41, 42, 43})
           .link(308, 2270)
           .blocks(2270, {44}),
       {{37, 38, 39, 40, 41, 42, 43}, {44, 0, 0, 0, 0, 0, 0}},
       {2270, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChainView view;
    look(c.image, [&](DiskImage& image) { return view_chain(image, 0, view); });
    ASSERT_EQ(view.chain.length, static_cast<int>(c.links.size()));
    for (int i = 0; i < view.chain.length; ++i) {
      EXPECT_EQ(view.inodes[i].slots, c.slots[i]) << "inode " << view.chain.inodes[i];
      EXPECT_EQ(view.inodes[i].link, c.links[i]) << "inode " << view.chain.inodes[i];
    }
    EXPECT_EQ(std::string(view.inodes[1].raw.begin(), view.inodes[1].raw.begin() + 3),
              std::string("44\0", 3));
  }
}

// ------------------------------------------------------------ listings

TEST(ListingsTest, FindsEverySlotOfAFileInUseThatNamesTheBlock) {
  struct Found : ListingSink {
    void listing(const Listing& l) override {
      seen.push_back({l.entry, l.inode, l.slot, l.position, l.after_end ? 1 : 0});
    }
    std::vector<std::vector<int>> seen;
  };
  const struct {
    const char* name;
    ImageBuilder image;
    int block;
    int allocated;
    std::vector<std::vector<int>> listings;  // entry, inode, slot, position, after the end
  } cases[] = {
      {"a block in the second inode", two_inodes(), 44, 1, {{0, 488, 0, 7, 0}}},
      {"a free block", two_inodes(), 45, 0, {}},
      {"a block of two files",
       two_inodes().file(3, "todo").blocks(362, {50, 40}),
       40,
       1,
       {{0, 308, 3, 3, 0}, {3, 362, 1, 1, 0}}},
      {"a slot after the file's end",
       ImageBuilder().file(0, "gap").slot(308, 2, "60"),
       60,
       0,
       {{0, 308, 2, 2, 1}}},
      {"a free entry lists nothing", ImageBuilder().blocks(326, {40}), 40, 1, {}},
      {"a block of the last entry's file",
       ImageBuilder().file(9, "last").blocks(470, {60}),
       60,
       1,
       {{9, 470, 0, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Found found;
    int allocated = -1;
    look(c.image,
         [&](DiskImage& image) { return find_listings(image, c.block, allocated, found); });
    EXPECT_EQ(allocated, c.allocated);
    EXPECT_EQ(found.seen, c.listings);
  }
}

// ------------------------------------------------------------ places

TEST(PlaceTest, NamesEveryPartOfTheImage) {
  const struct {
    std::size_t offset;
    Place::Kind kind;
    std::size_t begin, size;
    const char* name;
  } cases[] = {
      {0, Place::Kind::kBitmap, 0, 1, "bitmap byte 0 (blocks 1-8)"},
      {127, Place::Kind::kBitmap, 127, 1, "bitmap byte 127 (blocks 1017-1023)"},
      {128, Place::Kind::kName, 128, 12, "entry 0 name field"},
      {157, Place::Kind::kName, 146, 12, "entry 1 name field"},
      {160, Place::Kind::kUfid, 158, 4, "entry 1 ufid field"},
      {307, Place::Kind::kOpenFlag, 306, 2, "entry 9 open flag"},
      {309, Place::Kind::kSlot, 308, 2, "inode 308 slot 0"},
      {2287, Place::Kind::kLink, 2284, 4, "inode 2270 link"},
      {2288, Place::Kind::kSpare, 2288, 16, "spare bytes"},
      {2304, Place::Kind::kBlock, 2304, 64, "block 37"},
      {65471, Place::Kind::kBlock, 65408, 64, "block 1023"},
      {65472, Place::Kind::kUnused, 65472, 64, "the unused last 64 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    const Place place = place_of(c.offset);
    EXPECT_EQ(place.kind, c.kind);
    EXPECT_EQ(place.begin, c.begin);
    EXPECT_EQ(place.size, c.size);
    EXPECT_STREQ(place.name.data(), c.name);
  }
}

TEST(PlaceTest, DescribesAnyRangeOfBytes) {
  const struct {
    std::size_t offset, length;
    const char* name;
  } cases[] = {
      {0, 0, "no bytes"},
      {140, 4, "entry 0 ufid field"},
      {128, 18, "entry 0"},
      {488, 18, "inode 488"},
      {2304, 10, "block 37 bytes 0-9"},
      {2305, 1, "block 37 byte 1"},
      // Bytes that end where their place ends still lie within it.
      {2310, 58, "block 37 bytes 6-63"},
      {136, 4, "entry 0 name field bytes 8-11"},
      {64, 64, "block 2 (metadata)"},
      {100, 8, "bitmap bytes 100-107"},
      {100, 28, "bitmap bytes 100-127"},
      {310, 18, "bytes 310-327 (inode 308 slot 1 to inode 326 slot 0)"},
      {2280, 30, "bytes 2280-2309 (inode 2270 slot 5 to block 37)"},
      {65400, 136, "bytes 65400-65535 (block 1022 to the unused last 64 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    EXPECT_STREQ(describe(c.offset, c.length).data(), c.name);
  }
}

// ------------------------------------------------------------ the picture

TEST(PictureTest, GivesEachBlocksKindAndOwnerAndEachFile) {
  using Kind = check::BlockKind;
  // notes lists 37 and 38 (38 with a clear bit), todo lists 38 again and
  // 40; 50 and 120 are allocated and listed by nobody.
  ImageBuilder builder = ImageBuilder()
                             .file(0, "notes")
                             .blocks(308, {37, 38})
                             .file(2, "todo")
                             .blocks(344, {38, 40})
                             .allocated({50, 120})
                             .freed({38});
  check::ImageBytes bytes = builder.image();
  const check::Picture picture = check::picture_of(bytes);
  const struct {
    int block;
    Kind kind;
    int owner;
  } cases[] = {
      {1, Kind::kMetadata, -1},    {36, Kind::kMetadata, -1},      {37, Kind::kFile, 0},
      {38, Kind::kListedTwice, 0}, {39, Kind::kFree, -1},          {40, Kind::kFile, 2},
      {50, Kind::kUnlisted, -1},   {99, Kind::kFree, -1},          {100, Kind::kBeyondSlots, -1},
      {120, Kind::kUnlisted, -1},  {1023, Kind::kBeyondSlots, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    EXPECT_EQ(picture.kinds[c.block], c.kind);
    EXPECT_EQ(picture.owners[c.block], c.owner);
  }
  EXPECT_TRUE(picture.files[0].in_use);
  EXPECT_EQ(std::string(picture.files[0].name.begin(),
                        picture.files[0].name.begin() + picture.files[0].name_length),
            "notes");
  EXPECT_EQ(picture.files[0].blocks, 2);
  EXPECT_EQ(picture.files[2].blocks, 1);
  EXPECT_FALSE(picture.files[1].in_use);
  EXPECT_EQ(picture.files_in_use, 2);
  EXPECT_EQ(picture.blocks_in_use, 3);
  EXPECT_EQ(picture.problems, 4);  // listed twice, listed but free, two unlisted

  // One listing of a block whose bit is clear.
  ImageBuilder lone = ImageBuilder().file(1, "a").blocks(326, {45});
  lone.bitmap_byte(5, 0);
  EXPECT_EQ(check::picture_of(lone.image()).kinds[45], Kind::kListedButFree);
}

}  // namespace
}  // namespace vdisk::testing
