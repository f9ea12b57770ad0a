// Cutting a file to a size and renaming one, the two operations the
// mounted file system needs beyond the C interface: on a table of images,
// judged by the tests' own model, and the cut under a power cut after each
// of its writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contents.h"
#include "disk_model.h"
#include "fault_image.h"
#include "file_table.h"
#include "image_builder.h"
#include "image_test.h"
#include "memory_image.h"

namespace vdisk::testing {
namespace {

// notes in entry 0: eight blocks 37 .. 44 over inodes 308 and 488, each
// block's bytes its own; todo in entry 2, one block.
ImageBuilder two_files() {
  ImageBuilder builder = ImageBuilder()
                             .file(0, "notes")
                             .blocks(308, {37, 38, 39, 40, 41, 42, 43})
                             .link(308, 488)
                             .blocks(488, {44})
                             .file(2, "todo")
                             .blocks(344, {50})
                             .block(50, "todo's");
  for (int block = 37; block <= 44; ++block) {
    builder.block(block, std::string(64, static_cast<char>('a' + block - 37)));
  }
  return builder;
}

std::vector<int> run_of(int first, int last) {
  std::vector<int> blocks;
  for (int block = first; block <= last; ++block) {
    blocks.push_back(block);
  }
  return blocks;
}

TEST(CutTest, KeepsTheBlocksThatHoldTheBytesBeforeTheSize) {
  const struct {
    int size;
    int result;
    std::vector<int> blocks;  // notes' blocks after the cut
    std::vector<int> chain;   // its chain
  } cases[] = {
      {512, 0, run_of(37, 44), {308, 488}},
      {1000, 0, run_of(37, 44), {308, 488}},
      {500, 0, run_of(37, 44), {308, 488}},
      {448, 0, run_of(37, 43), {308}},
      {449, 0, run_of(37, 44), {308, 488}},
      {100, 0, {37, 38}, {308}},
      {64, 0, {37}, {308}},
      {0, 0, {}, {308}},
      {-1, -1, run_of(37, 44), {308, 488}},
  };
  const Image before = two_files().image();
  const std::string old_contents = *model::contents(before, 308);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Image bytes = before;
    MemoryImage image(bytes);
    int result = -2;
    const Output output =
        capture([&] { ASSERT_TRUE(truncate_file(image, 308, c.size, result).is_ok()); });
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(model::blocks(bytes, 308), c.blocks);
    EXPECT_EQ(model::entry_chain(bytes, 0), c.chain);
    EXPECT_TRUE(model::problems(bytes).empty()) << model::codes(model::problems(bytes)).size();
    // The bytes before the size stay; the rest of the last kept block is zero.
    const std::string now = *model::contents(bytes, 308);
    const std::size_t kept =
        c.size < 0 ? old_contents.size() : std::min<std::size_t>(c.size, old_contents.size());
    EXPECT_EQ(now.substr(0, kept), old_contents.substr(0, kept));
    EXPECT_EQ(now.substr(kept), std::string(now.size() - kept, '\0'));
    // todo is untouched.
    EXPECT_EQ(model::blocks(bytes, 344), std::vector<int>{50});
    EXPECT_EQ(region(bytes, layout::block_offset(50), 6), "todo's");
  }
}

// Of the last inode it keeps, a cut empties the slots past the end and
// nothing else: when no inode is dropped, there is no chain to end, and
// even a link that names no inode (only a damaged image holds one) stays.
// A slot that names no data block (damage too) is emptied like the others,
// but the cut neither zeroes the tail of what it names, metadata here, nor
// frees or prints anything for a slot that names no block at all.
TEST(CutTest, EmptiesOnlyTheSlotsPastTheEndOfTheLastInodeItKeeps) {
  const ImageBuilder notes = ImageBuilder()
                                 .file(0, "notes")
                                 .blocks(308, {37, 38, 39})
                                 .link(308, 5000)
                                 .block(37, std::string(64, 'a'));
  const ImageBuilder metadata_slot = ImageBuilder().file(0, "notes").blocks(308, {37, 5, 39});
  const ImageBuilder no_block_slot = ImageBuilder().file(0, "notes").blocks(308, {37, 38, -1});
  const struct {
    const char* name;
    ImageBuilder image;
    int size;
    ImageBuilder expected;
  } cases[] = {
      {"to one block", notes, 64,
       ImageBuilder(notes).slot(308, 1, "").slot(308, 2, "").freed({38, 39})},
      {"to nothing", notes, 0,
       ImageBuilder(notes).slot(308, 0, "").slot(308, 1, "").slot(308, 2, "").freed({37, 38, 39})},
      {"inside a slot that names block 5", metadata_slot, 100,
       ImageBuilder(metadata_slot).slot(308, 2, "").freed({39})},
      {"past a slot that reads -1", no_block_slot, 64,
       ImageBuilder(no_block_slot).slot(308, 1, "").slot(308, 2, "").freed({38})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image bytes = c.image.image();
    MemoryImage image(bytes);
    int result = -2;
    const Output output =
        capture([&] { ASSERT_TRUE(truncate_file(image, 308, c.size, result).is_ok()); });
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(SameOutside(c.expected.image(), bytes));
  }
}

TEST(CutTest, RefusesAFileThatIsNotThereOrDamaged) {
  const ImageBuilder damaged = two_files().entry(1, "odd", "999", "0");
  for (const int ufid : {326, 999, 0}) {
    SCOPED_TRACE(ufid);
    Image bytes = damaged.image();
    MemoryImage image(bytes);
    int result = 0;
    ASSERT_TRUE(truncate_file(image, ufid, 0, result).is_ok());
    EXPECT_EQ(result, -1);
    EXPECT_EQ(image.writes(), 0);
  }
}

// Killed after any of its writes, a cut leaves at worst blocks marked
// allocated that no file lists and further inodes in no chain.
TEST(CutTest, APowerCutAfterAnyWriteLeavesOnlyWhatARepairMends) {
  for (const int size : {0, 100, 448}) {
    int writes = 0;
    for (int cut = 0;; ++cut) {
      SCOPED_TRACE(std::to_string(size) + " cut after " + std::to_string(cut));
      Image bytes = two_files().image();
      MemoryImage memory(bytes);
      FaultImage image(memory);
      image.cut_power_after(cut);
      int result;
      ASSERT_TRUE(truncate_file(image, 308, size, result).is_ok());
      for (const model::Problem& problem : model::problems(bytes)) {
        EXPECT_TRUE(model::left_by_a_crash(problem.code))
            << model::code_name(problem.code) << " at " << problem.offset;
      }
      writes = image.writes();
      if (cut >= writes) {
        break;
      }
    }
    EXPECT_GE(writes, 2);
  }
}

// The cut's writes, one by one, in the order that its contract gives: the
// chain ends, then the slots past the end are emptied, then the dropped
// inode is blanked, then the dropped blocks' bits are cleared. A power cut
// after each write leaves the state before the next.
TEST(CutTest, WritesInTheOrderThatKeepsACrashHarmless) {
  const ImageBuilder ended = two_files().link(308, "");
  ImageBuilder emptied = ended;
  for (int slot = 2; slot < layout::kSlotsPerInode; ++slot) {
    emptied.slot(308, slot, "");
  }
  const ImageBuilder blanked = ImageBuilder(emptied).blank(488);
  const ImageBuilder freed = ImageBuilder(blanked).freed({39, 40, 41, 42, 43, 44});
  const ImageBuilder states[] = {two_files(), ended, emptied, blanked, freed};
  for (int cut = 0; cut < 5; ++cut) {
    SCOPED_TRACE("a power cut after write " + std::to_string(cut));
    Image bytes = two_files().image();
    MemoryImage memory(bytes);
    FaultImage image(memory);
    image.cut_power_after(cut);
    int result = -2;
    ASSERT_TRUE(truncate_file(image, 308, 128, result).is_ok());
    EXPECT_EQ(result, 0);
    EXPECT_EQ(image.writes(), 4);
    EXPECT_TRUE(SameOutside(states[cut].image(), bytes));
  }
}

TEST(RenameTest, RewritesTheNameAndNothingElse) {
  const struct {
    const char* from;
    const char* to;
    int result;
    const char* name_after;  // entry 0's name
  } cases[] = {
      {"notes", "diary", 0, "diary"},
      {"notes", "twelve_bytes", 0, "twelve_bytes"},
      {"notes", "thirteen_byte", -1, "notes"},
      {"notes", "", -1, "notes"},
      {"nosuch", "x", -1, "notes"},
      {"notes", "todo", 0, "todo"},  // the caller removes a target first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    const Image before = two_files().image();
    Image bytes = before;
    MemoryImage image(bytes);
    int result = -2;
    ASSERT_TRUE(rename_file(image, c.from, c.to, result).is_ok());
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(model::name(bytes, 0), c.name_after);
    EXPECT_TRUE(SameOutside(before, bytes, {{layout::entry_offset(0), layout::kNameSize}}));
  }
}

}  // namespace
}  // namespace vdisk::testing
