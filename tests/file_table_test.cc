// The file table through the public operations on real images: create,
// delete, list, open and close, their name tests and their refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "image_test.h"
#include "library.h"

namespace vdisk::testing {
namespace {

// Drives the public file calls against an image built for the test, then judges three things: the
// returned value, the printed text and the image bytes afterwards. A test installs an ImageBuilder
// image, makes calls through helpers that pass names in exact-size buffers, and reads the image
// back to compare it with a model. Calls within a test build on the image left by the one before,
// so their order matters unless install puts a fresh image in place. Offsets follow from the
// layout: entry i starts at 128 + 18 * i, and its own first inode at 308 + 18 * i.
constexpr char kRange[] = "This number is not on the range of our disk";
// Open and delete print this line when no entry matches. Refusals are expected on standard output,
// with standard error left empty.
constexpr char kNoName[] = "There isn't any file with such a name";
constexpr char kNoUfid[] = "There isn't any file with such a ufid";
constexpr char kHeader[] = "------------------------------------------------";

// The wording stays the same for a count of one, so footer(1) reads "There was 1 files"; the
// comparison is byte for byte.
std::string footer(int count) {
  return "--------------There was " + std::to_string(count) + " files-----------------";
}

// A name in a heap buffer of exactly its length and its NUL, so that
// AddressSanitizer catches a read past the NUL.
class HeapName {
 public:
  // A string_view need not end in a NUL, so the constructor copies exactly size() bytes and adds
  // the NUL itself. For "notes" that is a 6-byte buffer.
  explicit HeapName(std::string_view name) : bytes_(new char[name.size() + 1]) {
    std::memcpy(bytes_.get(), name.data(), name.size());
    bytes_[name.size()] = '\0';
  }
  // The pointer is valid only while the HeapName lives. In the helpers below, the temporary lasts
  // until the end of the full expression, so the buffer outlives the call and is freed right after
  // it.
  const char* get() const { return bytes_.get(); }

 private:
  std::unique_ptr<char[]> bytes_;
};

int create_name(std::string_view name) { return my_create(HeapName(name).get()); }
int open_name(std::string_view name) { return my_open(HeapName(name).get()); }
int delete_name(std::string_view name) { return my_delete(HeapName(name).get()); }

// The 18 bytes of an entry, as raw text.
std::string raw_entry(std::string_view bytes) { return std::string(bytes.data(), bytes.size()); }

// 12 bytes of name, 4 of ufid and 2 of open flag make 18. The explicit length keeps the string
// from ending at the first NUL, and the split literals keep "\0" and the digit 3 from merging into
// one octal escape.
const std::string kNotesEntry =
    raw_entry({"notes\0\0\0\0\0\0\0"
               "308\0"
               "0\0",
               18});
// A free entry is marked by the text "0" in its ufid field, not by a blank field, so the bytes at
// offsets 12 and 16 hold the digit.
const std::string kFreeEntry =
    raw_entry({"\0\0\0\0\0\0\0\0\0\0\0\0"
               "0\0\0\0"
               "0\0",
               18});

// Adds no state to ImageTest. The check is static, so what a call returns has to travel out
// through a variable captured by reference.
class FileTableTest : public ImageTest {
 protected:
  // Runs `call`, expecting it to print `out` and nothing on standard error.
  static void expect_output(const std::function<void()>& call, const std::string& out) {
    const Output output = run(call);
    EXPECT_EQ(output.out, out);
    EXPECT_EQ(output.err, "");
  }
};

TEST_F(FileTableTest, LifeOfNotesOnAnEmptyImage) {
  install(ImageBuilder());
  // The start value -2 is none of the results expected below, so a call that did not store its
  // result cannot pass as a success or a refusal.
  int result = -2;

  // Creating a file also clears the chain of its entry. The inode at 308 has seven empty slots,
  // and each prints the range line, hence seven lines for a successful call.
  expect_output([&] { result = create_name("notes"); }, repeated(kRange, 7));
  EXPECT_EQ(result, 0);
  const Image created = image();
  EXPECT_EQ(region(created, 128, 18), kNotesEntry);
  // Together with the check of the entry itself, this shows that creation touches nothing beyond
  // those 18 bytes: no block is allocated for an empty file.
  EXPECT_TRUE(SameOutside(ImageBuilder().image(), created, {{128, 18}}));

  expect_output([&] { result = open_name("notes"); }, "");
  EXPECT_EQ(result, 308);
  const Image opened = image();
  // The open flag is the last field of the entry: 128 + 12 + 4 = 144. It is text, the digit 1 and
  // a NUL, so the expected string needs its length given.
  EXPECT_EQ(region(opened, 144, 2), std::string("1\0", 2));
  EXPECT_TRUE(SameOutside(created, opened, {{144, 2}}));

  expect_output([&] { result = my_close(308); }, "");
  EXPECT_EQ(result, 0);
  // No range is exempted here: after the close, the flag must read "0" again, exactly as it did
  // after creation.
  EXPECT_TRUE(SameOutside(created, image()));

  expect_output([&] { result = delete_name("notes"); }, repeated(kRange, 7));
  EXPECT_EQ(result, 0);
  const Image removed = image();
  EXPECT_EQ(region(removed, 128, 18), kFreeEntry);
  EXPECT_TRUE(SameOutside(ImageBuilder().image(), removed, {{128, 18}}));
}

TEST_F(FileTableTest, DeleteFreesTheEntryAndTheChain) {
  const ImageBuilder builder =
      ImageBuilder().file(0, "notes", true).blocks(308, {37, 38}).file(1, "todo").blocks(326, {39});
  install(builder);
  int result = -2;
  // Blocks 37 and 38 fill two of the seven slots, so five empty ones print the line. The file is
  // open at this point, and the delete goes through all the same.
  expect_output([&] { result = delete_name("notes"); }, repeated(kRange, 5));
  EXPECT_EQ(result, 0);
  const ImageBuilder expected =
      ImageBuilder().file(1, "todo").blocks(326, {39}).entry(0, "", "0", "0");
  EXPECT_TRUE(SameOutside(expected.image(), image()));
}

// A chain through links of four digits (1010 and the last inode, 2270),
// whose slots name blocks in descending bitmap bytes (45, then 38): its
// size counts every block, and the delete frees each of them and blanks
// each inode, leaving the other bits of those bytes as they were.
TEST_F(FileTableTest, DeleteFreesAChainThroughFourDigitLinksAndDescendingBlocks) {
  // Blocks 46 and 48 are allocated but belong to no chain. Block 46 shares bitmap byte 5 (blocks
  // 40 to 47) with seven blocks being freed, so clearing the whole byte instead of single bits
  // would show up in the final comparison.
  const ImageBuilder builder = ImageBuilder()
                                   .file(0, "notes", true)
                                   .blocks(308, {45, 38, 60, 61, 62, 63, 64})
                                   .link(308, 1010)
                                   .blocks(1010, {40, 39, 41, 42, 43, 44, 47})
                                   .link(1010, 2270)
                                   .blocks(2270, {37})
                                   .allocated({46, 48})
                                   .file(1, "todo")
                                   .blocks(326, {50});
  install(builder);
  int size = -2;
  expect_output([&] { size = my_file_size(308); }, "");
  // The chain holds 7 + 7 + 1 = 15 blocks, which gives 960 bytes. The size walk passes the empty
  // slots of the last inode without printing the range line, unlike the clearing walk.
  EXPECT_EQ(size, 15 * 64);
  int result = -2;
  // The six empty slots of the last inode each print the range line.
  expect_output([&] { result = delete_name("notes"); }, repeated(kRange, 6));
  EXPECT_EQ(result, 0);
  const Image expected = ImageBuilder()
                             .allocated({46, 48})
                             .file(1, "todo")
                             .blocks(326, {50})
                             .entry(0, "", "0", "0")
                             .image();
  // A comparison of the whole image: the inodes at 308, 1010 and 2270 must match those of an image
  // where they were not used at all.
  EXPECT_EQ(image(), expected);
}

TEST_F(FileTableTest, RecreatingEmptiesTheFileKeepsItsUfidAndClosesIt) {
  // Bytes after the name's NUL carry no meaning and are rewritten.
  const ImageBuilder builder = ImageBuilder()
                                   .entry(0, std::string_view("notes\0xyz", 9), "308", "1")
                                   .blocks(308, {37, 38, 39, 40, 41, 42, 43})
                                   .link(308, 488)
                                   .blocks(488, {44})
                                   .file(1, "todo")
                                   .blocks(326, {45});
  install(builder);
  int result = -2;
  expect_output([&] { result = create_name("notes"); }, repeated(kRange, 6));
  EXPECT_EQ(result, 0);
  const Image after = image();
  EXPECT_EQ(region(after, 128, 18), kNotesEntry);
  const ImageBuilder expected = ImageBuilder().file(0, "notes").file(1, "todo").blocks(326, {45});
  EXPECT_TRUE(SameOutside(expected.image(), after));
}

TEST_F(FileTableTest, FreeEntryBeforeTheSameNameIsTakenFirst) {
  // Entry 0 is free but its earlier file left a name and a block behind.
  const ImageBuilder builder =
      ImageBuilder().entry(0, "old", "0", "1").blocks(308, {37}).file(1, "notes").blocks(326, {40});
  install(builder);
  int result = -2;

  // The search stops at the first entry that is free or has the name, so entry 0 wins over the
  // existing "notes" in entry 1. Its leftover block 37 is freed on the way, which leaves six empty
  // slots to print the line.
  expect_output([&] { result = create_name("notes"); }, repeated(kRange, 6));
  EXPECT_EQ(result, 0);
  const ImageBuilder both = ImageBuilder().file(0, "notes").file(1, "notes").blocks(326, {40});
  EXPECT_TRUE(SameOutside(both.image(), image()));

  // The table now holds the same name twice, and the listing shows both.
  expect_output([&] { result = my_files(); }, lines({kHeader, "1) notes", "2) notes", footer(2)}));
  EXPECT_EQ(result, 2);

  expect_output([&] { result = open_name("notes"); }, "");
  EXPECT_EQ(result, 308);
  // Open takes the first match, so the flag at 144 changes while that of entry 1, at 146 + 16 =
  // 162, stays "0".
  EXPECT_TRUE(SameOutside(both.image(), image(), {{144, 2}}));
  EXPECT_EQ(region(image(), 162, 2), std::string("0\0", 2));

  // Delete also stops at the first match. Entry 0 has no blocks, hence seven lines, and the second
  // "notes" keeps its block 40.
  expect_output([&] { result = delete_name("notes"); }, repeated(kRange, 7));
  EXPECT_EQ(result, 0);
  const ImageBuilder second =
      ImageBuilder().file(1, "notes").blocks(326, {40}).entry(0, "", "0", "0");
  EXPECT_TRUE(SameOutside(second.image(), image()));
}

TEST_F(FileTableTest, DamagedUfidFieldDoesNotLeadTheClearingAstray) {
  // Entry 0's ufid field names the bitmap; its own chain is at 308.
  const ImageBuilder builder = ImageBuilder()
                                   .entry(0, "notes", "100", "1")
                                   .blocks(308, {37, 38, 39, 40, 41, 42, 43})
                                   .allocated_range(800, 950);
  // What create should leave: the ufid field repaired to the entry's own 308, the flag closed and
  // the seven blocks freed, with the bitmap range untouched.
  const ImageBuilder emptied = ImageBuilder().file(0, "notes").allocated_range(800, 950);
  int result = -2;

  install(builder);
  // All seven slots of the inode at 308 name blocks, so no range line is printed.
  expect_output([&] { result = create_name("notes"); }, "");
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(SameOutside(emptied.image(), image()));

  // The create above has already repaired the entry, so the damaged image is installed again to
  // test delete on its own.
  install(builder);
  expect_output([&] { result = delete_name("notes"); }, "");
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(SameOutside(ImageBuilder(emptied).entry(0, "", "0", "0").image(), image()));
}

// Open gives what the entry's ufid field reads, whether or not it is the
// entry's own, and close finds the file by that same field.
TEST_F(FileTableTest, OpenAndCloseGoByWhatTheUfidFieldReads) {
  struct {
    const char* name;
    ImageBuilder builder;
    int entry;
    int ufid;
  } const cases[] = {
      {"a sound entry", ImageBuilder().file(3, "notes"), 3, 362},
      {"a ufid field of 100", ImageBuilder().file(0, "todo").entry(3, "notes", "100", "0"), 3, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install(c.builder);
    // For entry 3 this is 128 + 54 + 16 = 198.
    const std::size_t flag = layout::entry_offset(c.entry) + layout::kOpenFlagOffset;
    int result = -2;
    expect_output([&] { result = open_name("notes"); }, "");
    EXPECT_EQ(result, c.ufid);
    EXPECT_EQ(region(image(), flag, 2), std::string("1\0", 2));
    EXPECT_TRUE(SameOutside(c.builder.image(), image(), {{flag, 2}}));
    expect_output([&] { result = my_close(c.ufid); }, "");
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(SameOutside(c.builder.image(), image()));
  }
}

TEST_F(FileTableTest, FullTableRefusesANewName) {
  ImageBuilder builder;
  // Even entries are open and odd ones closed, so the refusal does not depend on the flags. Each
  // file owns a block, which would show if the failed create had cleared a chain.
  for (int i = 0; i < layout::kEntryCount; ++i) {
    builder.file(i, std::string("f").append(std::to_string(i)), i % 2 == 0)
        .blocks(layout::entry_ufid(i), {40 + i});
  }
  install(builder);
  int result = -2;
  // With no free entry and no file of that name, create returns -1 without printing a line.
  expect_output([&] { result = create_name("notes"); }, "");
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(SameOutside(builder.image(), image()));
}

TEST_F(FileTableTest, TwelveByteNameFillsTheFieldWithoutANul) {
  install(ImageBuilder());
  int result = -2;
  expect_output([&] { result = create_name("abcdefghijkl"); }, repeated(kRange, 7));
  EXPECT_EQ(result, 0);
  // The ufid field's digits follow the name directly.
  EXPECT_EQ(region(image(), 128, 18), raw_entry({"abcdefghijkl"
                                                 "308\0"
                                                 "0\0",
                                                 18}));

  // With no NUL to end the name, the listing has to stop after 12 bytes; otherwise it would run on
  // into the ufid and print "abcdefghijkl308".
  expect_output([&] { result = my_files(); }, lines({kHeader, "1) abcdefghijkl", footer(1)}));
  EXPECT_EQ(result, 1);
  expect_output([&] { result = open_name("abcdefghijkl"); }, "");
  EXPECT_EQ(result, 308);
  expect_output([&] { result = delete_name("abcdefghijkl"); }, repeated(kRange, 7));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(region(image(), 128, 18), kFreeEntry);
}

TEST_F(FileTableTest, LongNameIsStoredAsItsFirstTwelveBytes) {
  install(ImageBuilder());
  int result = -2;
  expect_output([&] { result = create_name("abcdefghijklm"); }, repeated(kRange, 7));
  EXPECT_EQ(result, 0);
  const Image stored = image();
  EXPECT_EQ(region(stored, 128, 18), raw_entry({"abcdefghijkl"
                                                "308\0"
                                                "0\0",
                                                18}));

  // my_create cuts the name again and so finds entry 0; entry 1 stays free.
  expect_output([&] { result = create_name("abcdefghijklm"); }, repeated(kRange, 7));
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(SameOutside(stored, image()));

  // The whole-name test never passes for a name longer than the field.
  expect_output([&] { result = open_name("abcdefghijklm"); }, lines({kNoName}));
  EXPECT_EQ(result, 0);
  expect_output([&] { result = delete_name("abcdefghijklm"); }, lines({kNoName}));
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(SameOutside(stored, image()));

  // The file can be reached under the 12 bytes that were stored.
  expect_output([&] { result = open_name("abcdefghijkl"); }, "");
  EXPECT_EQ(result, 308);
}

TEST_F(FileTableTest, EmptyName) {
  install(ImageBuilder().file(0, "notes"));
  int result = -2;
  expect_output([&] { result = create_name(""); }, repeated(kRange, 7));
  EXPECT_EQ(result, 0);
  // Entry 1 starts at 128 + 18 = 146. Its blank name looks like that of a free entry; the ufid
  // field, 326 instead of 0, is what marks it as in use.
  EXPECT_EQ(region(image(), 146, 18), raw_entry({"\0\0\0\0\0\0\0\0\0\0\0\0"
                                                 "326\0"
                                                 "0\0",
                                                 18}));
  expect_output([&] { result = my_files(); }, lines({kHeader, "1) notes", "2) ", footer(2)}));
  EXPECT_EQ(result, 2);
  expect_output([&] { result = open_name(""); }, "");
  EXPECT_EQ(result, 326);
}

TEST_F(FileTableTest, UnknownNamesAndUfidsChangeNothing) {
  // Entry 1 is free although its name field still holds a name.
  const ImageBuilder builder = ImageBuilder()
                                   .file(0, "notes")
                                   .entry(1, "ghost", "0", "0")
                                   .file(3, "todo", true)
                                   .blocks(362, {40});
  struct {
    const char* name;
    std::function<int()> call;
    // The refusal value differs by call: 0 for open, -1 for delete and close.
    int expected;
    const char* line;
  } const cases[] = {
      {"open of a prefix", [] { return open_name("note"); }, 0, kNoName},
      {"open of a longer name", [] { return open_name("notes2"); }, 0, kNoName},
      {"open of another case", [] { return open_name("Notes"); }, 0, kNoName},
      {"open of a free entry's name", [] { return open_name("ghost"); }, 0, kNoName},
      {"delete of an unknown name", [] { return delete_name("todo "); }, -1, kNoName},
      {"delete of a free entry's name", [] { return delete_name("ghost"); }, -1, kNoName},
      {"close of 0", [] { return my_close(0); }, -1, kNoUfid},
      {"close of a free entry's ufid", [] { return my_close(326); }, -1, kNoUfid},
      {"close of no ufid", [] { return my_close(309); }, -1, kNoUfid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh image, so a change made by one cannot hide in or spoil the next.
    install(builder);
    int result = -2;
    // The close cases cover three ways to miss: 0 is what a free entry's field reads, 326 would be
    // entry 1's own ufid though its field reads 0, and 309 falls between two inodes.
    expect_output([&] { result = c.call(); }, lines({c.line}));
    EXPECT_EQ(result, c.expected);
    EXPECT_TRUE(SameOutside(builder.image(), image()));
  }
}

TEST_F(FileTableTest, ListingShowsTheFilesInUse) {
  struct {
    const char* name;
    ImageBuilder builder;
    std::string out;
    int count;
  } const cases[] = {
      {"entries 0 and 5",
       ImageBuilder()
           .file(0, "notes", true)
           .entry(2, "ghost", "0", "1")
           .file(5, "todo")
           .blocks(398, {40}),
       lines({kHeader, "1) notes", "2) todo", footer(2)}), 2},
      {"an empty table", ImageBuilder(), lines({kHeader, footer(0)}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install(c.builder);
    int count = -2;
    expect_output([&] { count = my_files(); }, c.out);
    EXPECT_EQ(count, c.count);
    // Listing is read-only, so no range is exempted.
    EXPECT_TRUE(SameOutside(c.builder.image(), image()));
  }
}

}  // namespace
}  // namespace vdisk::testing
