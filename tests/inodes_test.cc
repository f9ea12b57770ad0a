// The inode chains through the public operations on real images: the ufid
// of an entry, clearing chains (sound and damaged), the chain walk of
// get_the_ufid, the free-inode search and the link reader.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "image_test.h"
#include "library.h"

namespace vdisk::testing {
namespace {

// An empty slot counts as out of range too, so an inode with three blocks yields four of these
// lines. Their number on standard output therefore shows how many unusable slots an operation
// looked at, and a walk that goes too far or stops early gives itself away by the count.
constexpr char kRange[] = "This number is not on the range of our disk";

class InodesTest : public ImageTest {};

// `image` with the inodes of a chain blanked and the blocks it listed freed.
Image cleared(const Image& image, const std::vector<int>& inodes, const std::vector<int>& freed) {
  ImageBuilder builder(image);
  for (int inode : inodes) {
    builder.blank(inode);
  }
  for (int n : freed) {
    builder.freed({n});
  }
  return builder.image();
}

// Inodes lie 18 bytes apart, so entry 9 has 308 + 9 * 18 = 470. INT_MAX times 18 does not fit an
// int: such an index has to be answered with -1 rather than worked out.
TEST_F(InodesTest, GetUfidIsTheFirstInodeOfTheEntry) {
  // No image in the folder: the operation must not need one.
  int first = 0;
  int last = 0;
  int beyond = 0;
  const Output output = run([&] {
    first = my_get_ufid(0);
    last = my_get_ufid(9);
    beyond = my_get_ufid(INT_MAX);
  });
  EXPECT_EQ(first, 308);
  EXPECT_EQ(last, 470);
  EXPECT_EQ(beyond, -1);
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, "");
}

// Zero is what the link of a chain's last inode reads as, so it can arrive here as an offset and
// must mean that nothing is left to clear. The linked chain gives a wrong call something to
// damage.
TEST_F(InodesTest, ClearingZeroTouchesNothing) {
  const ImageBuilder builder =
      ImageBuilder().file(0, "notes").blocks(308, {40, 41}).link(308, 488).blocks(488, {42});
  install(builder);
  const Output output = run([] { my_clear_inode(0); });
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, "");
  EXPECT_TRUE(SameOutside(builder.image(), image()));
}

// One clearing: the image it starts from, where it starts, the inodes it
// must blank, the blocks it must free and its number of range lines.
struct ClearCase {
  const char* name;
  // A plain function pointer, so the lambdas of the table can capture nothing; each builds its
  // case from the empty builder it is handed.
  void (*build)(ImageBuilder&);
  int start;
  // The inodes that end up blank, which are fewer than the links name when a link leads somewhere
  // the walk must not go.
  std::vector<int> chain;
  std::vector<int> freed;
  // One for each slot without a usable block in the inodes of `chain`, each inode counted once.
  int lines;
};

TEST_F(InodesTest, ClearingBlanksTheChainAndFreesItsBlocks) {
  const ClearCase cases[] = {
      {"all-empty inode",
       [](ImageBuilder& b) { b.file(0, "notes").file(1, "todo").blocks(326, {50}); },
       308,
       {308},
       {},
       7},
      {"three blocks, four empty slots",
       [](ImageBuilder& b) {
         // Blocks 39 and 43 are the allocated neighbours of the chain's blocks and must stay
         // marked.
         b.file(0, "notes").blocks(308, {40, 41, 42}).allocated({39, 43});
       },
       308,
       {308},
       {40, 41, 42},
       4},
      {"seven blocks linked to two more",
       [](ImageBuilder& b) {
         // The first inode is full and prints nothing; the second has 7 - 2 = 5 empty slots, hence
         // five lines.
         b.blocks(308, {37, 38, 39, 40, 41, 42, 43}).link(308, 488).blocks(488, {44, 45});
         // Inode 506 is in use but in no chain, and block 47 is listed nowhere: clearing must
         // leave both alone.
         b.blocks(506, {46}).allocated({47});
       },
       308,
       {308, 488},
       {37, 38, 39, 40, 41, 42, 43, 44, 45},
       5},
      {"a slot that reads -1",
       [](ImageBuilder& b) {
         // The bad slot comes first, so the six blocks after it are freed only if the walk goes on
         // past it.
         b.blocks(308, {-1, 40, 41, 42, 43, 44, 45});
       },
       308,
       {308},
       {40, 41, 42, 43, 44, 45},
       1},
      {"link to 5000, inside a data block",
       [](ImageBuilder& b) {
         // Read as slots, the bytes at 5000 would name blocks 43 and 44. Both are marked
         // allocated, so following the link would show as two wrongly freed blocks.
         b.blocks(308, {40}).link(308, 5000).bytes(5000, "4344").allocated({43, 44, 79});
       },
       308,
       {308},
       {40},
       6},
      {"link to 100, inside the bitmap",
       [](ImageBuilder& b) { b.blocks(308, {40}).link(308, 100).allocated_range(800, 950); },
       308,
       {308},
       {40},
       6},
      {"link to the inode itself",
       [](ImageBuilder& b) {
         // Inode 488 is cleared once: 6 empty slots in 308 and 5 in 488 make the 11 lines.
         b.blocks(308, {40}).link(308, 488).blocks(488, {41, 42}).link(488, 488);
       },
       308,
       {308, 488},
       {40, 41, 42},
       11},
      {"link to another entry's first inode",
       [](ImageBuilder& b) {
         b.file(0, "notes").file(1, "todo");
         b.blocks(308, {40}).link(308, 326).blocks(326, {50, 51}).link(326, 488);
         b.blocks(488, {52});
       },
       308,
       {308},
       {40},
       6},
      {"two further inodes in a cycle",
       [](ImageBuilder& b) {
         // The walk must end although no link in the cycle is zero. Three inodes with 6 empty
         // slots each give 18 lines.
         b.blocks(308, {40}).link(308, 488).blocks(488, {41}).link(488, 506);
         b.blocks(506, {42}).link(506, 488);
       },
       308,
       {308, 488, 506},
       {40, 41, 42},
       18},
  };
  for (const ClearCase& c : cases) {
    SCOPED_TRACE(c.name);
    ImageBuilder builder;
    c.build(builder);
    install(builder);
    const Output output = run([&] { my_clear_inode(c.start); });
    EXPECT_EQ(output.out, repeated(kRange, c.lines));
    EXPECT_EQ(output.err, "");
    // The expectation starts from `builder`, which still holds the image as installed; the one in
    // the folder has been changed by now.
    EXPECT_TRUE(SameOutside(cleared(builder.image(), c.chain, c.freed), image()));
  }
}

// An offset must be refused before its slots are read. From 309 the digits of 40, 41, 42 and so on
// shift into 04, 14, 24, 34, 44, which would free block 44. 2288 is 308 + 110 * 18, one step past
// the last inode, and its bytes name blocks 48 to 51.
TEST_F(InodesTest, ClearingAnOffsetThatIsNoInodeDoesNothing) {
  // Digits wherever one of these offsets would read slots.
  const ImageBuilder builder = ImageBuilder()
                                   .file(0, "notes")
                                   .blocks(308, {40, 41, 42, 43, 44, 45, 46})
                                   .link(308, 488)
                                   .blocks(488, {47})
                                   .allocated_range(800, 950)
                                   .bytes(2288, "48495051")
                                   .allocated({48, 49, 50, 51});
  for (int offset : {309, 100, 2288, -18, INT_MAX}) {
    SCOPED_TRACE(offset);
    // Installed afresh for each offset, so that damage done by one cannot show up under the next.
    install(builder);
    const Output output = run([&] { my_clear_inode(offset); });
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "");
    EXPECT_TRUE(SameOutside(builder.image(), image()));
  }
}

// Inodes 308 .. 470 name allocated blocks, 488 and 506 have empty first
// slots, and 524 names block 50, which is free: the search answers 524
// after two range lines.
void free_inode_at_524(ImageBuilder& b) {
  // Entry inodes get blocks 37 to 46, which blocks() also marks allocated, so the search passes
  // them without a line. slot() writes only the digits and leaves block 50 free.
  for (int k = 0; k < layout::kEntryCount; ++k) {
    b.blocks(layout::inode_at(k), {37 + k});
  }
  b.slot(524, 0, "50");
}

struct ChainPositionCase {
  const char* name;
  void (*build)(ImageBuilder&);
  int entry;
  // Counted from 1 along the chain; 0 is taken like 1.
  int position;
  int expected;
  // Tells the two ways to an answer apart: a walk along the chain prints nothing, while the search
  // prints a line for each empty first slot it passes.
  int lines;
};

TEST_F(InodesTest, GetTheUfidWalksTheChainOrFallsBackOnTheSearch) {
  const ChainPositionCase cases[] = {
      {"position 1 is the ufid",
       [](ImageBuilder& b) { b.file(3, "todo").blocks(362, {40}).link(362, 488); }, 3, 1, 362, 0},
      {"position 0 is the ufid",
       [](ImageBuilder& b) { b.file(3, "todo").blocks(362, {40}).link(362, 488); }, 3, 0, 362, 0},
      {"position 2 follows the link",
       [](ImageBuilder& b) {
         b.file(0, "notes").blocks(308, {40}).link(308, 488).blocks(488, {41});
       },
       0, 2, 488, 0},
      {"position 2 past a zero link: the search",
       [](ImageBuilder& b) {
         free_inode_at_524(b);
         b.file(0, "notes");
       },
       0, 2, 524, 2},
      {"position 2 past a zero link, no first slot in use",
       [](ImageBuilder& b) { b.file(0, "notes"); }, 0, 2, -1, 110},
      {"position 2 past a link to 5000: the search",
       [](ImageBuilder& b) {
         free_inode_at_524(b);
         b.file(0, "notes").link(308, 5000);
       },
       0, 2, 524, 2},
      {"ufid field 999: the search",
       [](ImageBuilder& b) {
         // With a free inode at 524, an answer of 524 and two lines proves that the search ran.
         // Inode 308 is intact, so returning it would mean that the bad ufid field had been
         // overlooked.
         free_inode_at_524(b);
         b.entry(0, "notes", "999", "0").link(308, 488);
       },
       0, 1, 524, 2},
      {"ufid field 326, another entry's inode: the search",
       [](ImageBuilder& b) {
         free_inode_at_524(b);
         // 326 is a real inode and in use, but entry 0 may only name 308; the field is checked
         // against its own entry.
         b.entry(0, "notes", "326", "0").file(1, "todo");
       },
       0, 1, 524, 2},
      {"ufid field 0: the search",
       [](ImageBuilder& b) {
         free_inode_at_524(b);
         b.entry(0, "notes", "0", "0").link(308, 488);
       },
       0, 1, 524, 2},
      {"entry 10", [](ImageBuilder& b) { free_inode_at_524(b); }, 10, 1, -1, 0},
      {"entry -1", [](ImageBuilder& b) { free_inode_at_524(b); }, -1, 1, -1, 0},
  };
  for (const ChainPositionCase& c : cases) {
    SCOPED_TRACE(c.name);
    ImageBuilder builder;
    c.build(builder);
    install(builder);
    int inode = 0;
    const Output output = run([&] { inode = get_the_ufid(c.entry, c.position); });
    EXPECT_EQ(inode, c.expected);
    EXPECT_EQ(output.out, repeated(kRange, c.lines));
    EXPECT_EQ(output.err, "");
    EXPECT_TRUE(SameOutside(builder.image(), image()));
  }
}

// The search only looks: it reserves nothing, so a second call gives the same inode and the image
// stays unchanged. No first slot before 488 is empty, hence no range lines.
TEST_F(InodesTest, GetFreeUfidFindsTheFirstInodeNamingAFreeBlock) {
  ImageBuilder builder;
  for (int k = 0; k < layout::kEntryCount; ++k) {
    builder.blocks(layout::inode_at(k), {37 + k});
  }
  builder.slot(488, 0, "50");
  install(builder);
  int first = 0;
  int second = 0;
  const Output output = run([&] {
    first = get_free_ufid();
    second = get_free_ufid();
  });
  EXPECT_EQ(first, 488);
  EXPECT_EQ(second, 488);
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, "");
  EXPECT_TRUE(SameOutside(builder.image(), image()));
}

TEST_F(InodesTest, GetFreeUfidOnAnEmptyImage) {
  install(ImageBuilder());
  int inode = 0;
  const Output output = run([&] { inode = get_free_ufid(); });
  EXPECT_EQ(inode, -1);
  // One line for the empty first slot of each of the 110 inodes, from 308 to 308 + 109 * 18 =
  // 2270.
  EXPECT_EQ(output.out, repeated(kRange, 110));
  EXPECT_EQ(output.err, "");
  EXPECT_TRUE(SameOutside(ImageBuilder().image(), image()));
}

TEST_F(InodesTest, GoToNextUfidReadsTheFourLinkBytes) {
  struct {
    const char* name;
    int inode;
    int expected;
  } const cases[] = {
      {"zero link", 308, 0},
      {"three digits", 326, 488},
      {"four digits, a digit after them", 344, 1010},
      // Any offset whose link lies within the bytes transfers reach is
      // read, up to the link that ends at byte 65,471; one further is not.
      {"the last four bytes transfers reach", 65454, 1234},
      {"a link past them", 65455, 0},
  };
  // The link of 344 ends at 361; 362, the first slot of the next inode,
  // holds digits.
  const ImageBuilder builder =
      ImageBuilder().blocks(308, {40}).link(326, 488).link(344, 1010).blocks(362, {55}).bytes(
          65468, "1234");
  install(builder);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No case expects -2, so a result that was never assigned cannot pass for a zero link.
    int next = -2;
    const Output output = run([&] { next = my_go_to_next_ufid(c.inode); });
    EXPECT_EQ(next, c.expected);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "");
  }
  EXPECT_TRUE(SameOutside(builder.image(), image()));
}

}  // namespace
}  // namespace vdisk::testing
