// The oracles of the tests, shown able to fail: the tests' model of the
// disk reads each field, chain and file as the rules of the disk say and
// finds each problem on an image that has it and none on a sound one; the
// footprint accepts what each operation really changes and rejects a
// change just outside it; and the fault-injecting image fails, tears and
// watches transfers exactly as its header says.
#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bitmap.h"
#include "blocks.h"
#include "contents.h"
#include "disk_image.h"
#include "disk_model.h"
#include "fault_image.h"
#include "file_table.h"
#include "footprint.h"
#include "image_builder.h"
#include "image_test.h"
#include "inodes.h"
#include "layout.h"
#include "memory_image.h"

namespace vdisk::testing {
namespace {

using namespace layout;

// ------------------------------------------------------------ the model

std::span<const unsigned char> bytes_of(std::string_view raw) {
  // The span borrows the characters behind raw, so the string must outlive the use of the span.
  // The length comes from the view and not from a search for a NUL, so NULs inside a field or at
  // its end reach the model too.
  return {reinterpret_cast<const unsigned char*>(raw.data()), raw.size()};
}

// Each row is worked out by hand from the rule: skip blanks (space, \t,
// \n, \v, \f, \r), take one sign, take digits up to the end of the field.
TEST(ModelTest, ReadsEachFieldByTheReadingRule) {
  // A field that holds a NUL gives its length, since a view made from a plain literal ends at the
  // first NUL. The literals for NUL and 7 are split because a backslash with 07 would be one octal
  // escape, and 0xA0 is split from 7 because a hex escape takes in every hex digit after it.
  const struct {
    std::string_view field;
    int value;
    const char* why;
  } rows[] = {
      {std::string_view("\0\0", 2), 0, "NUL is no digit"},
      {std::string_view("\0\0\0\0", 4), 0, "a field of NULs"},
      {std::string_view("0\0", 2), 0, "the digit 0"},
      {std::string_view("1\0", 2), 1, "a digit and its NUL"},
      {"37", 37, "two digits fill the field"},
      {std::string_view("308\0", 4), 308, "three digits and a NUL"},
      {"1010", 1010, "four digits fill the field"},
      {"0308", 308, "a leading zero is a digit"},
      {"-1", -1, "a minus sign, then a digit"},
      {"-999", -999, "the smallest a 4-byte field holds"},
      {"+5", 5, "a plus sign"},
      {" 7", 7, "a leading space is skipped"},
      {"\t\n\v9", 9, "tab, newline and vertical tab are blanks"},
      {"\f\r-3", -3, "form feed and carriage return too"},
      {" +42", 42, "a blank, then a sign"},
      {"7x", 7, "digits end at a byte that is no digit"},
      {"12 3", 12, "a space after digits ends them"},
      {"x7", 0, "a letter first: no digit taken"},
      {std::string_view("\0"
                        "7",
                        2),
       0, "NUL is no blank: nothing after it counts"},
      {"- 1", 0, "no blank after the sign"},
      {"--1", 0, "one sign only"},
      {"+-1", 0, "one sign only, whichever"},
      {"-", 0, "a sign without digits"},
      {"\xA0"
       "7",
       0, "byte 0xA0 is no blank"},
      {"\xB7\xB7", 0, "bytes above 127 are no digits"},
      {" -0 ", 0, "minus zero"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(model::field_value(bytes_of(row.field)), row.value);
  }
}

// The field is read from its own bytes: a digit right after it in the
// image does not count, and neither does anything before it.
TEST(ModelTest, ReadsOnlyTheFieldsOwnBytes) {
  // The text puts 9 at byte 100, 37 at 101 and 102, and 1234 at 103 to 106. The 2-byte field at
  // 101 must read 37 although a 1 follows it, and the 4-byte field at 103 must read 1234 although
  // a 5 follows.
  const Image image = ImageBuilder().bytes(100, "9371234567").image();
  EXPECT_EQ(model::field(image, 101, 2), 37);
  EXPECT_EQ(model::field(image, 103, 4), 1234);
  EXPECT_EQ(model::field(image, 99, 2), 0);  // NUL, then 9
}

// atoi over the field's bytes and one NUL is the rule in its plainest
// form: the model gives what the C library gives for every 2-byte field and
// for every 4-byte field over the bytes that matter to the rule.
TEST(ModelTest, ReadsEveryFieldAsAtoiOverItsBytes) {
  int mismatches = 0;
  const auto compare = [&mismatches](const std::vector<unsigned char>& field) {
    std::vector<char> text(field.begin(), field.end());
    // A field that its digits fill has no NUL of its own, and without this one atoi would read
    // past the end of the vector.
    text.push_back('\0');
    const int expected = std::atoi(text.data());
    // The count goes up only when the values differ, because the right side of the && is not
    // evaluated otherwise. Each mismatch is counted but just the first five are printed, so a
    // broken rule does not flood the log; the check at the end gives the total.
    if (model::field_value(field) != expected && mismatches++ < 5) {
      ADD_FAILURE() << ::testing::PrintToString(field) << " reads " << model::field_value(field)
                    << ", atoi gives " << expected;
    }
  };
  // Two bytes have 65536 combinations, few enough to try them all.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      compare({static_cast<unsigned char>(a), static_cast<unsigned char>(b)});
    }
  }
  // Trying all 4-byte fields would take over four billion calls, so these 14 bytes stand for the
  // kinds the rule tells apart: NUL, blanks, both signs, digits with 0 among them, and bytes that
  // are none of these, two of them above 127. That makes 14 to the fourth power, or 38416 fields.
  const unsigned char alphabet[] = {'\0', ' ', '\t', '\r', '+',  '-',  '0',
                                    '3',  '9', 'a',  0x7F, 0x80, 0xFF, '\n'};
  for (unsigned char a : alphabet) {
    for (unsigned char b : alphabet) {
      for (unsigned char c : alphabet) {
        for (unsigned char d : alphabet) {
          compare({a, b, c, d});
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// A number whose text is longer than the field has no stored form: the model gives nullopt and
// does not cut the text. So 100 and -10, three characters each, do not fit 2 bytes, while 37 and
// -1 fill them and leave no room for a NUL.
TEST(ModelTest, StoresANumberAsItsTextPaddedWithNuls) {
  const struct {
    int value;
    std::size_t width;
    std::optional<std::string> stored;
  } rows[] = {
      {0, 2, std::string("0\0", 2)},
      {1, 2, std::string("1\0", 2)},
      {37, 2, std::string("37")},
      {-1, 2, std::string("-1")},
      {100, 2, std::nullopt},
      {-10, 2, std::nullopt},
      {0, 4, std::string("0\0\0\0", 4)},
      {308, 4, std::string("308\0", 4)},
      {1010, 4, std::string("1010")},
      {-999, 4, std::string("-999")},
      {10000, 4, std::nullopt},
      {INT_MIN, 4, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.value << " in " << row.width << " bytes");
    EXPECT_EQ(model::stored(row.value, row.width), row.stored);
  }
  // What it stores reads back, for every value a field can hold.
  for (const auto& [width, low, high] : {std::array{2, -9, 99}, std::array{4, -999, 9999}}) {
    // The limits are the extremes of each width, where a minus sign costs one byte: -9 to 99 in 2
    // bytes and -999 to 9999 in 4.
    for (int value = low; value <= high; ++value) {
      // The optional is dereferenced two lines down, so the check between must be an ASSERT, which
      // leaves the test when there is no text.
      const std::optional<std::string> text = model::stored(value, static_cast<std::size_t>(width));
      ASSERT_TRUE(text.has_value()) << value;
      ASSERT_EQ(model::field_value(bytes_of(*text)), value) << value;
    }
  }
}

// notes in entry 0 over 308 -> 488 -> 506.
ImageBuilder three_inodes() {
  // An inode has seven slots, so the 15 blocks fill 308 and 488 and put one block in 506. The
  // builder is returned, not its image, so that a row can call link or slot again and replace one
  // field of an otherwise sound disk.
  return ImageBuilder()
      .file(0, "notes")
      .blocks(308, {37, 38, 39, 40, 41, 42, 43})
      .link(308, 488)
      .blocks(488, {44, 45, 46, 47, 48, 49, 50})
      .link(488, 506)
      .blocks(506, {51});
}

// A link is followed only when it reads as the position of a further inode, 488 to 2270 in steps
// of 18, that the chain does not hold yet. So 500 ends the chain because it lies between 488 and
// 506, 2288 because it is one step past the last inode, and 326 because it is a first inode. The
// check for inodes already in the chain is what makes the walk end on a cycle.
TEST(ModelTest, WalksAChainUntilALinkEndsIt) {
  const struct {
    const char* name;
    ImageBuilder image;
    // A start that is no inode position gives an empty chain, not a chain of one, as the rows for
    // 309, 0 and 2288 show.
    int first;
    std::vector<int> chain;
  } rows[] = {
      {"a blank first inode", ImageBuilder(), 308, {308}},
      {"three inodes", three_inodes(), 308, {308, 488, 506}},
      {"from the middle", three_inodes(), 488, {488, 506}},
      {"a link of NULs", three_inodes().link(488, std::string(4, '\0')), 308, {308, 488}},
      {"a link of the text 0", three_inodes().link(488, "0"), 308, {308, 488}},
      {"a link that reads with a blank", three_inodes().link(308, " 488"), 308, {308, 488, 506}},
      {"a link of digits and a letter", three_inodes().link(308, "488x"), 308, {308, 488, 506}},
      {"a link between inodes", three_inodes().link(308, "500"), 308, {308}},
      {"a link to a first inode", three_inodes().link(488, 326), 308, {308, 488}},
      {"a link back to its own first inode", three_inodes().link(488, 308), 308, {308, 488}},
      {"a link past the inode area", three_inodes().link(308, 2288), 308, {308}},
      {"a link to the last inode", three_inodes().link(506, 2270), 308, {308, 488, 506, 2270}},
      {"a negative link", three_inodes().link(308, "-488"), 308, {308}},
      {"a link to itself", three_inodes().link(488, 488), 308, {308, 488}},
      {"a cycle", three_inodes().link(506, 488), 308, {308, 488, 506}},
      {"no inode position", three_inodes(), 309, {}},
      {"offset 0", three_inodes(), 0, {}},
      {"the spare bytes", three_inodes(), 2288, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(model::chain(row.image.image(), row.first), row.chain);
  }
}

// A slot that reads 0 ends the file, whether it holds NULs or the text 0, and neither later slots
// nor the link are followed from there. Emptying slot 6 of 308 thus cuts the 15 blocks to six, 37
// to 42, though the link to 488 still stands. Other values are listed as they read, even -1, 7 and
// 12, which name no data block.
TEST(ModelTest, AFilesBlocksEndAtItsFirstEmptySlot) {
  const struct {
    const char* name;
    ImageBuilder image;
    std::vector<int> blocks;
  } rows[] = {
      {"no block", ImageBuilder().file(0, "notes"), {}},
      {"two blocks", ImageBuilder().file(0, "notes").blocks(308, {37, 38}), {37, 38}},
      {"over three inodes",
       three_inodes(),
       {37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51}},
      {"a slot after the first empty one",
       ImageBuilder().file(0, "notes").blocks(308, {37}).slot(308, 2, "38"),
       {37}},
      {"an empty slot ends the file before a link",
       three_inodes().slot(308, 6, std::string(2, '\0')),
       {37, 38, 39, 40, 41, 42}},
      {"a slot of the text 0", three_inodes().slot(488, 0, "0"), {37, 38, 39, 40, 41, 42, 43}},
      {"slots that name no data block, as they read",
       ImageBuilder().file(0, "notes").slot(308, 0, "-1").slot(308, 1, " 7").slot(308, 2, "12"),
       {-1, 7, 12}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(model::blocks(row.image.image(), 308), row.blocks);
  }
  // The slots list block 40 before block 38, so the contents must follow slot order and not block
  // order. Each block counts with its full 64 bytes: the disk records no shorter length, so the
  // zeros after each letter belong to the file.
  const Image image =
      ImageBuilder().file(0, "notes").blocks(308, {40, 38}).block(38, "b").block(40, "a").image();
  EXPECT_EQ(model::contents(image, 308), "a" + std::string(63, '\0') + "b" + std::string(63, '\0'));
  // A listed number that names no data block leaves the file without readable contents. That gives
  // nullopt, which a caller can tell from the empty string.
  EXPECT_EQ(model::contents(ImageBuilder().slot(308, 0, "-1").image(), 308), std::nullopt);
}

// An entry's chain starts at its own first inode, whatever its ufid field
// reads: in use, free, or damaged.
TEST(ModelTest, AnEntrysChainStartsAtItsOwnFirstInode) {
  // Entry 1 is free, entry 2 holds 999, entry 3 holds 308, which is the first inode of entry 0,
  // and entry 4 is sound. First inodes lie 18 bytes apart from 308, so entry 3 starts at 308 + 3 *
  // 18 = 362 despite its field.
  const ImageBuilder leftovers = ImageBuilder()
                                     .entry(1, "gone", "0", "0")
                                     .link(326, 488)
                                     .entry(2, "bad", "999", "0")
                                     .link(344, 506)
                                     .entry(3, "other", "308", "0")
                                     .file(4, "sound")
                                     .link(380, 524);
  const Image& image = leftovers.image();
  EXPECT_EQ(model::entry_chain(image, 1), (std::vector<int>{326, 488}));
  EXPECT_EQ(model::entry_chain(image, 2), (std::vector<int>{344, 506}));
  EXPECT_EQ(model::entry_chain(image, 3), (std::vector<int>{362}));
  EXPECT_EQ(model::entry_chain(image, 4), (std::vector<int>{380, 524}));
  EXPECT_FALSE(model::in_use(image, 1));
  // Any ufid field that does not read as 0 puts the entry in use, even 999, which is no inode
  // position.
  EXPECT_TRUE(model::in_use(image, 2));
  EXPECT_EQ(model::ufid_field(image, 2), 999);
}

// A further inode is free only when all its bytes are NUL and no entry's chain reaches it, be the
// entry in use, free or damaged. Of the 100 further inodes, three_inodes takes 488 and 506, which
// leaves 98 with 524 as the lowest. The text 0 in a slot reads as empty but is not a NUL byte, so
// it too keeps its inode from being free.
TEST(ModelTest, AFileGrowsOnlyIntoBlankInodesNoEntrysChainReaches) {
  const struct {
    const char* name;
    ImageBuilder image;
    int lowest;  // the lowest free further inode, or -1
    std::size_t count;
  } rows[] = {
      {"an empty disk", ImageBuilder(), 488, 100},
      {"a file over three inodes", three_inodes(), 524, 98},
      // The case that lost data when only the chains of files in use
      // counted: a free entry's leftover first inode links to 488, and the
      // next create in that entry would blank what a file grew into.
      {"a free entry's leftover chain",
       ImageBuilder().file(0, "notes").blocks(308, {37, 38, 39, 40, 41, 42, 43}).link(326, 488),
       506, 99},
      {"a damaged entry's chain", ImageBuilder().entry(1, "bad", "7", "0").link(326, 488), 506, 99},
      {"a byte that reads as nothing still holds the inode", ImageBuilder().slot(488, 0, "0"), 506,
       99},
      {"an unreached inode with data", ImageBuilder().slot(488, 3, "41"), 506, 99},
      {"every further inode reached",
       [] {
         ImageBuilder builder;
         // Entry 0's chain goes from 308 to 488 and then step by step to 2270, so it holds all 100
         // further inodes; 2270 is blank but still not free. The loop also links the first inodes
         // between 308 and 488 to their neighbors: 326 leads to 344, a first inode, and that chain
         // ends at once.
         for (int inode = 308; inode < 2270; inode += 18) {
           builder.link(inode, inode == 308 ? 488 : inode + 18);
         }
         return builder;
       }(),
       -1, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<int> free = model::free_further_inodes(row.image.image());
    EXPECT_EQ(free.empty() ? -1 : free.front(), row.lowest);
    EXPECT_EQ(free.size(), row.count);
  }
}

// Entry 0 is free but still carries the name notes, which a lookup must pass over to find entry 1.
// Entry 2's name fills its 12 bytes and so has no NUL to end it. Entry 4 is in use although its
// ufid field starts with a blank, because it reads as 380.
TEST(ModelTest, FindsEntriesByTheirNames) {
  const Image image = ImageBuilder()
                          .entry(0, "notes", "0", "0")
                          .file(1, "notes", true)
                          .file(2, "abcdefghijkl")
                          .file(3, "")
                          .entry(4, "odd", " 380", "1")
                          .image();
  EXPECT_EQ(model::entry_named(image, "notes"), 1);
  EXPECT_EQ(model::entry_named(image, "abcdefghijkl"), 2);
  // A lookup compares the whole name: 13 letters do not match the file that has the first 12 of
  // them.
  EXPECT_EQ(model::entry_named(image, "abcdefghijklm"), -1);
  EXPECT_EQ(model::entry_named(image, ""), 3);
  EXPECT_EQ(model::entry_named(image, "odd"), 4);
  EXPECT_EQ(model::entry_named(image, "none"), -1);
  EXPECT_EQ(model::entry_to_create(image, "notes"), 0);  // the free entry first
  // Create cuts the name to 12 bytes, so the 13 letters match entry 2. Both results fit a scan in
  // table order that stops at the first entry that is free or has the name: above, free entry 0
  // comes before the file in entry 1; here entry 2 comes before the free entry 5. Entry 0 is
  // filled first because it would otherwise be chosen again.
  EXPECT_EQ(model::entry_to_create(ImageBuilder(image).file(0, "x").image(), "abcdefghijklm"), 2);
  EXPECT_TRUE(model::is_open(image, 1));
  EXPECT_TRUE(model::is_open(image, 4));
  EXPECT_FALSE(model::is_open(image, 2));
  EXPECT_EQ(model::name(image, 2), "abcdefghijkl");
  EXPECT_EQ(model::files_in_use(image), 4);
  // The files come in table order, and the free entry 0 with its old name is left out.
  std::vector<std::string> names;
  for (const model::File& file : model::files(image)) {
    names.push_back(file.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"notes", "abcdefghijkl", "", "odd"}));
}

// Contents grow by whole 64-byte blocks. One byte at 130 of an empty file needs blocks up to byte
// 191: 130 zeros, the byte and 61 more zeros, 192 in all. A write of no bytes adds nothing, and
// bytes of the old contents that the write does not touch stay as they were.
TEST(ModelTest, AWriteAddsZeroFilledBlocksAroundItsBytes) {
  const std::string old(64, 'o');
  EXPECT_EQ(model::after_write(old, "new", 1), "o" + std::string("new") + std::string(60, 'o'));
  EXPECT_EQ(model::after_write(old, "x", 64), old + "x" + std::string(63, '\0'));
  EXPECT_EQ(model::after_write("", "y", 130), std::string(130, '\0') + "y" + std::string(61, '\0'));
  EXPECT_EQ(model::after_write(old, "", 10), old);
}

// Each problem on an image that has that one alone, where it lies, and
// sound images, on which the model finds nothing.
TEST(ModelTest, FindsEachProblemWhereItLies) {
  using model::Code;
  // When two places claim one thing, the problem lies at the later claim: of three entries named
  // notes, the ones at 182 and 218 are reported and entry 0 is not. A link from a file that has
  // already ended is the exception. There the inode belongs to the file whose blocks go on into
  // it, so the link at 322 is reported although it comes before the one at 340.
  const struct {
    const char* name;
    // An image must have no side effects that bring in a second problem, as the number of problems
    // is compared too. The calls to blocks also mark their blocks as allocated, while slot writes
    // just the text, which is how a row gets a listed block that is marked free.
    ImageBuilder image;
    // Offsets follow from the layout. Entries of 18 bytes start at 128, with the name first, the
    // ufid field 12 bytes in and the open flag 16 bytes in, so entry 2's flag is at 128 + 36 + 16
    // = 180. An inode's link is 14 bytes in, at 322 for inode 308. Block b has bit b - 1 of the
    // bitmap: block 37 is bit 36, mask 0x10 of byte 4. Rows outside the bitmap leave the mask out.
    std::vector<model::Problem> problems;
  } rows[] = {
      {"an empty disk", ImageBuilder(), {}},
      {"three sound files",
       three_inodes().file(1, "todo", true).blocks(326, {52}).file(9, "last").blocks(470, {99}),
       {}},
      {"a free entry with an open flag of 7", ImageBuilder().entry(3, "", "0", "7"), {}},
      {"a file whose last inode is not full links to a blank one",
       ImageBuilder().file(0, "notes").blocks(308, {37}).link(308, 488),
       {}},
      {"ufid field not its own",
       ImageBuilder().entry(0, "notes", "326", "0"),
       {{Code::kT01, 140, 4}}},
      {"ufid field of one digit",
       ImageBuilder().entry(1, "notes", "3", "0"),
       {{Code::kT01, 158, 4}}},
      {"open flag 7", ImageBuilder().entry(2, "notes", "344", "7"), {{Code::kT02, 180, 2}}},
      {"open flag -1", ImageBuilder().entry(2, "notes", "344", "-1"), {{Code::kT02, 180, 2}}},
      {"two entries of one name",
       ImageBuilder().file(0, "notes").file(3, "notes").file(5, "notes"),
       {{Code::kT03, 182, 12}, {Code::kT03, 218, 12}}},
      {"an entry in use with an empty name",
       ImageBuilder().entry(1, "", "326", "0").entry(2, "", "344", "0"),
       {{Code::kT04, 146, 12}, {Code::kT04, 164, 12}}},
      {"a free entry's name is no file's",
       ImageBuilder().file(0, "notes").entry(1, "notes", "0", "0"),
       {}},
      {"link between inodes",
       ImageBuilder().file(0, "notes").blocks(308, {37, 38, 39, 40, 41, 42, 43}).link(308, "500"),
       {{Code::kL01, 322, 4}}},
      {"link to a first inode", three_inodes().link(506, 326), {{Code::kL01, 520, 4}}},
      {"link of one digit", three_inodes().link(506, "4"), {{Code::kL01, 520, 4}}},
      {"cycle", three_inodes().link(506, 488), {{Code::kL02, 520, 4}}},
      {"inode in two chains",
       three_inodes().file(1, "todo").blocks(326, {52, 53, 54, 55, 56, 57, 58}).link(326, 506),
       {{Code::kL03, 340, 4}}},
      {"a file that ended links to an inode another file holds",
       ImageBuilder()
           .file(0, "notes")
           .blocks(308, {37})
           .link(308, 488)
           .blocks(488, {38})
           .file(1, "todo")
           .blocks(326, {39, 40, 41, 42, 43, 44, 45})
           .link(326, 488),
       {{Code::kL03, 322, 4}}},
      {"slot names a metadata block",
       ImageBuilder().file(0, "notes").slot(308, 0, "12"),
       {{Code::kS01, 308, 2}}},
      {"slot reads -1",
       ImageBuilder().file(0, "notes").blocks(308, {37}).slot(308, 1, "-1"),
       {{Code::kS01, 310, 2}}},
      {"slot of one digit",
       ImageBuilder().file(0, "notes").blocks(308, {37}).slot(308, 1, "4"),
       {{Code::kS01, 310, 2}}},
      {"block in two files",
       ImageBuilder().file(0, "notes").blocks(308, {37}).file(1, "todo").blocks(326, {37}),
       {{Code::kS02, 326, 2}}},
      {"block twice in one file",
       ImageBuilder().file(0, "notes").blocks(308, {38, 38}),
       {{Code::kS02, 310, 2}}},
      {"slot after the end",
       ImageBuilder().file(0, "notes").blocks(308, {37}).slot(308, 2, "38"),
       {{Code::kS03, 312, 2}}},
      {"slot after the end, in the next inode",
       ImageBuilder().file(0, "notes").blocks(308, {37}).link(308, 488).slot(488, 0, "38"),
       {{Code::kS03, 488, 2}}},
      {"listed block marked free",
       ImageBuilder().file(0, "notes").slot(308, 0, "37"),
       {{Code::kB01, 4, 1, 0x10}}},
      {"allocated block no file lists", ImageBuilder().allocated({40}), {{Code::kB03, 4, 1, 0x80}}},
      {"allocated block no slot can record",
       ImageBuilder().allocated({1023}),
       {{Code::kB03, 127, 1, 0x40}}},
      {"metadata bit", ImageBuilder().allocated({36}), {{Code::kB04, 4, 1, 0x08}}},
      {"mask 0x80 of byte 127",
       ImageBuilder().bitmap_byte(127, 0x80),
       {{Code::kB05, 127, 1, 0x80}}},
      {"further inode with data in no chain",
       ImageBuilder().link(2270, "9999"),
       {{Code::kI01, 2270, 18}}},
      {"further inode holding a byte that reads as nothing",
       ImageBuilder().slot(488, 0, "0"),
       {{Code::kI01, 488, 18}}},
      // One problem for each chain of orphans, at its first inode; the
      // blocks it lists are its own, not B03.
      {"two orphan chains",
       ImageBuilder()
           .blocks(506, {40, 41, 42, 43, 44, 45, 46})
           .link(506, 488)
           .blocks(488, {47})
           .blocks(2270, {48}),
       {{Code::kI01, 506, 18}, {Code::kI01, 2270, 18}}},
      {"a block listed after an orphan chain's end",
       ImageBuilder().blocks(488, {40}).link(488, 506).blocks(506, {41}),
       {{Code::kB03, 5, 1, 0x01}, {Code::kI01, 488, 18}}},
      {"first inode of a free entry holds data",
       ImageBuilder().slot(308, 0, "37"),
       {{Code::kI02, 308, 18}}},
      // Its further inode lies on the free entry's chain, which the next
      // create in that entry clears: no orphan.
      {"a free entry's leftover chain",
       ImageBuilder().link(326, 488).slot(488, 0, "37"),
       {{Code::kI02, 326, 18}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<model::Problem> found = model::problems(row.image.image());
    // The loop below indexes both lists by one counter, so the sizes must match before it runs.
    // The message prints the codes found, which tell more than two differing sizes.
    ASSERT_EQ(found.size(), row.problems.size()) << ::testing::PrintToString(model::codes(found));
    for (std::size_t i = 0; i < found.size(); ++i) {
      // Comparing names and not enumerators makes a failure print a code such as T01 in place of a
      // bare number.
      EXPECT_EQ(model::code_name(found[i].code), model::code_name(row.problems[i].code));
      EXPECT_EQ(found[i].offset, row.problems[i].offset);
      EXPECT_EQ(found[i].size, row.problems[i].size);
      EXPECT_EQ(found[i].bits, row.problems[i].bits);
    }
  }
}

TEST(ModelTest, ProblemsComeInPassOrderAndOnlyTwoAreACrashsLeftovers) {
  const Image image = ImageBuilder()
                          .entry(0, "notes", "308", "5")
                          .slot(308, 0, "12")
                          .allocated({60, 1})
                          .slot(506, 3, "41")
                          .slot(344, 0, "37")
                          .file(1, "todo")
                          .blocks(326, {37})
                          .slot(326, 1, "37")
                          .image();
  // The table comes first, then slots, bitmap and inodes. Within a pass the order follows the
  // position on the disk and not the code: B04 for block 1 comes before B03 for block 60, and I02
  // at inode 344 before I01 at 506.
  EXPECT_EQ(model::codes(model::problems(image)),
            (std::vector<std::string>{"T02", "S01", "S02", "B04", "B03", "I02", "I01"}));
  std::vector<std::string> leftovers;
  // The loop takes kT01 as the first enumerator and kI02 as the last, with consecutive values
  // between. A code added outside that range would not be tried here.
  for (int c = static_cast<int>(model::Code::kT01); c <= static_cast<int>(model::Code::kI02); ++c) {
    const auto code = static_cast<model::Code>(c);
    if (model::left_by_a_crash(code)) {
      leftovers.emplace_back(model::code_name(code));
    }
  }
  // Both are space that is taken but that no file holds: a marked block and a further inode with
  // data.
  EXPECT_EQ(leftovers, (std::vector<std::string>{"B03", "I01"}));
  EXPECT_EQ(model::blocks_in_use(image), 1) << "block 37, listed twice, is one block in use";
}

// ------------------------------------------------------------ Footprint

// notes (open): ten blocks in 308 and 488; todo: two blocks; empty: none.
Image three_files() {
  // Notes has seven blocks in 308 and three in 488, or 640 bytes, and 506 is the lowest free
  // further inode. Entry 3 is the first free entry, so a create of a new name goes there.
  ImageBuilder builder;
  builder.file(0, "notes", true)
      .blocks(308, {37, 38, 39, 40, 41, 42, 43})
      .link(308, 488)
      .blocks(488, {44, 45, 46})
      .file(1, "todo")
      .blocks(326, {47, 48})
      .file(2, "empty");
  for (int block = 37; block <= 48; ++block) {
    // Blocks 37 to 48 get the letters l to w, one each, so blocks differ from one another and from
    // blank ones, and clearing or overwriting one shows as a change.
    builder.block(block, std::string(kBlockSize, static_cast<char>('a' + block % 26)));
  }
  return builder.image();
}

// A bit that the footprint must not allow.
struct Stray {
  // The bits are flipped at this byte and not stored there, so the byte changes whatever it held.
  std::size_t offset;
  unsigned char bits;
};

struct FootprintCase {
  const char* name;
  // The footprint is worked out from the image as it was before the operation, since chains,
  // entries and blocks must be looked up before the operation changes them.
  std::function<Footprint(const Image&)> footprint;
  std::function<Status(DiskImage&)> operation;
  // Each one lies next to what the operation may change, such as the neighboring bit, the byte
  // before a block or another file's inode, so that a footprint that is too wide is caught.
  std::vector<Stray> strays;
};

// The letter Z is in none of the blocks of three_files, so each byte written over a file's data is
// a real change. The length must not be negative, because it is converted to a size.
Status write_bytes_at(DiskImage& image, int ufid, int length, int position) {
  const std::string data(static_cast<std::size_t>(length), 'Z');
  return write_file(image, ufid, reinterpret_cast<const unsigned char*>(data.data()), length,
                    position);
}

TEST(FootprintTest, AcceptsEachOperationsChangeAndRejectsOneBeyondIt) {
  const unsigned char block_data[kBlockSize] = {'x', 'y', 'z'};
  // The file operations need a place for their result, but these cases judge just the bytes. The
  // lambdas capture it by reference, so it must stay alive as long as cases is used.
  int ignored = 0;
  // The write to notes has strays at block 100 and its bit because a slot of two bytes can record
  // no number above 99, so growing the file can never take that block. Opening a missing file and
  // writing to a closed one get strays as well: such an operation may not touch the flags, data or
  // inodes of the files.
  const std::vector<FootprintCase> cases = {
      {"write_bitmap(5)",
       [](const Image&) { return Footprint::write_bitmap(5); },
       [](DiskImage& image) { return write_bitmap(image, 5, 0xA5); },
       {{4, 0x01}, {6, 0x01}, {kTableOffset, 0x01}}},
      {"allocate_block(60)",
       [](const Image&) { return Footprint::block_bit(60); },
       [](DiskImage& image) { return allocate_block(image, 60); },
       {{static_cast<std::size_t>(bitmap_index(61)), bitmap_mask(61)}, {block_offset(60), 0x01}}},
      {"disallocate_block(47)",
       [](const Image&) { return Footprint::block_bit(47); },
       [](DiskImage& image) { return disallocate_block(image, 47); },
       {{static_cast<std::size_t>(bitmap_index(48)), bitmap_mask(48)}, {308, 0x01}}},
      {"write_block(60)",
       [](const Image&) { return Footprint::write_block(60); },
       [&](DiskImage& image) { return write_block(image, 60, block_data); },
       {{block_offset(61), 0x01},
        {block_offset(60) - 1, 0x01},
        {static_cast<std::size_t>(bitmap_index(61)), bitmap_mask(61)}}},
      {"clear_inode(308)",
       [](const Image& before) { return Footprint::clear_inode(before, 308); },
       [](DiskImage& image) { return clear_inode(image, 308); },
       {{entry_offset(0), 0x01},
        {block_offset(37), 0x01},
        {506, 0x01},
        {static_cast<std::size_t>(bitmap_index(47)), bitmap_mask(47)}}},
      {"create fresh",
       [](const Image& before) { return Footprint::create(before, "fresh"); },
       [&](DiskImage& image) { return create_file(image, "fresh", ignored); },
       {{entry_offset(4), 0x01}, {entry_offset(3) - 1, 0x01}, {308, 0x01}}},
      {"create todo again",
       [](const Image& before) { return Footprint::create(before, "todo"); },
       [&](DiskImage& image) { return create_file(image, "todo", ignored); },
       {{entry_offset(0), 0x01},
        {block_offset(47), 0x01},
        {static_cast<std::size_t>(bitmap_index(49)), bitmap_mask(49)}}},
      {"delete notes",
       [](const Image& before) { return Footprint::remove(before, "notes"); },
       [&](DiskImage& image) { return delete_file(image, "notes", ignored); },
       {{block_offset(37), 0x01}, {entry_offset(1), 0x01}, {326, 0x01}}},
      {"open todo",
       [](const Image& before) { return Footprint::open(before, "todo"); },
       [&](DiskImage& image) { return open_file(image, "todo", ignored); },
       {{entry_offset(1), 0x01},
        {entry_offset(1) + kUfidFieldOffset, 0x01},
        {entry_offset(0) + kOpenFlagOffset, 0x01}}},
      {"open nothere",
       [](const Image& before) { return Footprint::open(before, "nothere"); },
       [&](DiskImage& image) { return open_file(image, "nothere", ignored); },
       {{entry_offset(0) + kOpenFlagOffset, 0x01}, {entry_offset(3), 0x01}}},
      {"close 308",
       [](const Image& before) { return Footprint::close(before, 308); },
       [&](DiskImage& image) { return close_file(image, 308, ignored); },
       {{entry_offset(1) + kOpenFlagOffset, 0x01}, {entry_offset(0), 0x01}}},
      {"write 100 bytes at 900 to notes",
       [](const Image& before) { return Footprint::write(before, 308); },
       [](DiskImage& image) { return write_bytes_at(image, 308, 100, 900); },
       {{entry_offset(0), 0x01},
        {entry_offset(0) + kOpenFlagOffset, 0x01},
        {326, 0x01},
        {block_offset(47), 0x01},
        {static_cast<std::size_t>(bitmap_index(47)), bitmap_mask(47)},
        {block_offset(100), 0x01},
        {static_cast<std::size_t>(bitmap_index(100)), bitmap_mask(100)}}},
      {"write to todo, which is closed",
       [](const Image& before) { return Footprint::write(before, 326); },
       [](DiskImage& image) { return write_bytes_at(image, 326, 10, 0); },
       {{326, 0x01}, {block_offset(47), 0x01}, {block_offset(49), 0x01}}},
  };
  const Image before = three_files();
  for (const FootprintCase& row : cases) {
    SCOPED_TRACE(row.name);
    // Each row starts from a new copy, and the MemoryImage works directly on it, so changes do not
    // pile up from row to row.
    Image after = before;
    MemoryImage memory(after);
    // An ASSERT inside a lambda leaves just the lambda, so the checks below still run after a
    // failure. The status must be ok even for the missing file and the closed one: there the
    // request comes to nothing, but no transfer failed.
    capture([&] { ASSERT_TRUE(row.operation(memory).is_ok()); });
    const Footprint footprint = row.footprint(before);
    EXPECT_TRUE(footprint.covers(before, after));
    for (const Stray& stray : row.strays) {
      SCOPED_TRACE("stray change at byte " + std::to_string(stray.offset));
      // Each stray goes onto a new copy of the accepted image, so it is the one thing left that
      // can make covers answer false. Had the strays piled up, one that was caught would hide the
      // next.
      Image changed = after;
      changed[stray.offset] ^= stray.bits;
      EXPECT_FALSE(footprint.covers(before, changed));
    }
  }
  // Writing beyond the end takes a new inode and new blocks: the footprint
  // lets them in, and the write really made them.
  Image grown = before;
  MemoryImage memory(grown);
  capture([&] { ASSERT_TRUE(write_bytes_at(memory, 308, 100, 900).is_ok()); });
  // Bytes 900 to 999 need 16 blocks of 64. Inodes 308 and 488 have 14 slots between them, so the
  // last two blocks go into a third inode, the free one at 506.
  EXPECT_NE(region(grown, 506, kInodeSize), region(before, 506, kInodeSize));
  EXPECT_TRUE(Footprint::write(before, 308).covers(before, grown));
  // The empty footprint must reject the same write, which shows that covers does not simply accept
  // any change.
  EXPECT_FALSE(Footprint::none().covers(before, grown));
}

// ------------------------------------------------------------ FaultImage

Status read_byte(DiskImage& image, std::size_t offset, unsigned char& value) {
  return image.read(offset, std::span(&value, 1));
}

Status write_text(DiskImage& image, std::size_t offset, const std::string& text) {
  // The size is that of the text without its closing NUL, so exactly these bytes are sent, as one
  // transfer.
  return image.write(offset,
                     std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

TEST(FaultImageTest, EachFailureModeFailsTheTransfersItNames) {
  struct Row {
    Failure failure;
    std::vector<bool> fails;  // transfers 1 .. 5, the third one armed
  };
  const Row rows[] = {
      {Failure::kOnce, {false, false, true, false, false}},
      {Failure::kPersistent, {false, false, true, true, true}},
      {Failure::kShort, {false, false, true, false, false}},
      {Failure::kNoSpace, {false, false, true, false, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.failure));
    Image bytes{};
    MemoryImage memory(bytes);
    FaultImage disk(memory);
    // Reads and writes share one count that starts at 1.
    disk.fail_transfer(3, row.failure);
    unsigned char value = 0;
    std::vector<bool> failed;
    std::vector<Status> statuses;
    for (int i = 1; i <= 5; ++i) {
      // Odd transfers read and even ones write, so the armed third transfer is a read and
      // kPersistent is seen to fail transfers of both kinds.
      const Status status = i % 2 == 1 ? read_byte(disk, 100, value) : write_text(disk, 100, "w");
      failed.push_back(!status.is_ok());
      statuses.push_back(status);
      // The mark stays set once a transfer has failed, even for kOnce, where transfers 4 and 5
      // succeed again.
      EXPECT_EQ(disk.failed(), i >= 3);
    }
    EXPECT_EQ(failed, row.fails);
    // Failed transfers count as well: three reads and two writes, whatever the mode.
    EXPECT_EQ(disk.transfers(), 5);
    EXPECT_EQ(disk.reads(), 3);
    EXPECT_EQ(disk.writes(), 2);
    const Status& third = statuses[2];  // a read
    switch (row.failure) {
      // A short read has a code of its own and is not reported as a system error. A short write is
      // different: the next test expects kSystem with EIO for it.
      case Failure::kShort:
        EXPECT_EQ(third.code(), Status::Code::kShortImage);
        break;
      case Failure::kNoSpace:
        EXPECT_EQ(third.error(), ENOSPC);
        break;
      default:
        EXPECT_EQ(third.error(), EIO);
    }
  }
}

TEST(FaultImageTest, AFailedWriteLandsNothingOrItsFirstHalf) {
  const struct {
    Failure failure;
    int error;
    // The bytes are read from the image below after the failure. Only kShort lets something
    // through, half of the six bytes, so abc lands and the last three stay NUL.
    std::string landed;
  } rows[] = {
      {Failure::kOnce, EIO, std::string(6, '\0')},
      {Failure::kPersistent, EIO, std::string(6, '\0')},
      {Failure::kNoSpace, ENOSPC, std::string(6, '\0')},
      {Failure::kShort, EIO, std::string("abc") + std::string(3, '\0')},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.failure));
    Image bytes{};
    MemoryImage memory(bytes);
    FaultImage disk(memory);
    disk.fail_transfer(1, row.failure);
    const Status status = write_text(disk, 200, "abcdef");
    EXPECT_EQ(status.code(), Status::Code::kSystem);
    EXPECT_EQ(status.error(), row.error);
    EXPECT_EQ(region(bytes, 200, 6), row.landed);
  }
}

// The failing transfer itself is not in the counts, so they stand at 0 right after it. In the
// first run transfer 2, a read, fails; the write and the read that follow make two transfers after
// the failure, one of them a read.
TEST(FaultImageTest, CountsReadsAfterAFailureAndWritesAfterAFailedWrite) {
  Image bytes{};
  MemoryImage memory(bytes);
  FaultImage disk(memory);
  disk.fail_transfer(2, Failure::kOnce);
  unsigned char value = 0;
  EXPECT_TRUE(write_text(disk, 10, "a").is_ok());
  EXPECT_FALSE(read_byte(disk, 10, value).is_ok());
  EXPECT_EQ(disk.transfers_after_failure(), 0);
  EXPECT_TRUE(write_text(disk, 11, "b").is_ok());
  EXPECT_EQ(disk.writes_after_failed_write(), 0) << "what was done is sent after a failed read";
  EXPECT_TRUE(read_byte(disk, 10, value).is_ok());
  EXPECT_EQ(disk.reads_after_failure(), 1);
  EXPECT_EQ(disk.transfers_after_failure(), 2);

  // A new FaultImage over the same memory starts with its own counters and nothing armed, so the
  // earlier failure has no effect here and transfer 1 is its first write.
  FaultImage failing_write(memory);
  failing_write.fail_transfer(1, Failure::kOnce);
  EXPECT_FALSE(write_text(failing_write, 12, "c").is_ok());
  EXPECT_TRUE(write_text(failing_write, 13, "d").is_ok());
  EXPECT_EQ(failing_write.writes_after_failed_write(), 1);

  FaultImage clean(memory);
  EXPECT_TRUE(write_text(clean, 14, "e").is_ok());
  EXPECT_FALSE(clean.failed());
  EXPECT_EQ(clean.transfers_after_failure(), 0);
}

// The rows lie on both sides of the end. A block that ends exactly at kUsedSize is inside and one
// shifted by a byte is not; no bytes at kUsedSize are still inside. In the last row offset plus
// size wraps around to 1, so a bounds check that just added the two would let it pass.
TEST(FaultImageTest, ATransferOutsideTheUsedBytesStraysAndReachesNothing) {
  struct Row {
    std::size_t offset;
    std::size_t size;
    bool strays;
  };
  const Row rows[] = {
      {0, kUsedSize, false},
      {kUsedSize - kBlockSize, kBlockSize, false},
      {kUsedSize - kBlockSize + 1, kBlockSize, true},
      {kUsedSize, 1, true},
      {kUsedSize, 0, false},
      {static_cast<std::size_t>(-1), 2, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.offset) + " + " + std::to_string(row.size));
    for (bool writing : {false, true}) {
      Image bytes{};
      MemoryImage memory(bytes);
      FaultImage disk(memory);
      // One spare byte keeps the buffer's address real when the size is 0.
      std::vector<unsigned char> storage(row.size + 1, 0x77);
      const std::span<unsigned char> buffer = std::span(storage).first(row.size);
      const Status status =
          writing ? disk.write(row.offset, buffer) : disk.read(row.offset, buffer);
      EXPECT_EQ(disk.strayed(), row.strays);
      EXPECT_EQ(status.is_ok(), !row.strays);
      EXPECT_FALSE(memory.strayed()) << "a stray transfer must not reach the image below";
      // A transfer of size 0 that does not stray is still passed on and counted as one.
      EXPECT_EQ(memory.reads() + memory.writes(), row.strays ? 0 : 1);
    }
  }
}

// The limit is the number of transfers allowed, so the third still succeeds and leaves exceeded
// false. The fourth fails before it reaches the memory, which has seen three transfers and still
// holds NUL at byte 0.
TEST(FaultImageTest, TransfersBeyondTheLimitFailAndMarkTheRunExceeded) {
  Image bytes{};
  MemoryImage memory(bytes);
  FaultImage disk(memory);
  disk.limit_transfers(3);
  unsigned char value = 0;
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(read_byte(disk, 0, value).is_ok());
  }
  EXPECT_FALSE(disk.exceeded());
  EXPECT_FALSE(write_text(disk, 0, "x").is_ok());
  EXPECT_TRUE(disk.exceeded());
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(memory.reads() + memory.writes(), 3);
}

TEST(FaultImageTest, ATornWriteLandsItsFirstBytesAndLosesTheRest) {
  Image bytes{};
  MemoryImage memory(bytes);
  FaultImage disk(memory);
  // The first argument counts writes from 1 and the second is how many bytes of that write land.
  // Writes after the torn one land nothing, although they too report success.
  disk.tear_write(2, 3);
  EXPECT_TRUE(write_text(disk, 0, "first").is_ok());
  EXPECT_TRUE(write_text(disk, 10, "second").is_ok());
  EXPECT_TRUE(write_text(disk, 20, "third").is_ok());
  // The 26 bytes are first, the five untouched NULs up to byte 10, sec, and 13 NULs. Those 13 take
  // in the lost end of second at 13 to 15 and the place of third at 20 to 24.
  EXPECT_EQ(region(bytes, 0, 26),
            std::string("first") + std::string(5, '\0') + "sec" + std::string(13, '\0'));
  // The torn write counts as lost along with the one after it, although three of its bytes landed.
  EXPECT_EQ(disk.lost_writes(), 2);
  EXPECT_FALSE(disk.failed()) << "a torn write reports success, as a killed process would see";
}

}  // namespace
}  // namespace vdisk::testing
