// The consistency check on images built in memory: one damaged image for
// each kind of problem, what the check reports for it, and what the two
// kinds of repair leave.
#include "check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "disk_model.h"
#include "image_builder.h"
#include "image_test.h"
#include "layout.h"
#include "library.h"

namespace vdisk::testing {
namespace {

using check::Problem;

// Keeps every problem reported, in order.
class Collect final : public check::Sink {
 public:
  ~Collect() = default;
  void problem(const Problem& problem) override { problems.push_back(problem); }

  // Each problem as diskcheck -n prints it: "CODE sentence (repair:
  // phrase)".
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const Problem& p : problems) {
      out.push_back(std::string(check::code_name(p.code)) + " " + p.text.data() +
                    " (repair: " + p.repair.data() + ")");
    }
    return out;
  }
  std::vector<std::string> codes() const {
    std::vector<std::string> out;
    for (const Problem& p : problems) {
      out.emplace_back(check::code_name(p.code));
    }
    return out;
  }

  std::vector<Problem> problems;
};

Collect check_of(const Image& image) {
  Collect found;
  const check::Analysis analysis = check::check_image(image, &found);
  EXPECT_EQ(analysis.problems, static_cast<int>(found.problems.size()));
  return found;
}

struct Damage {
  const char* name;
  ImageBuilder image;
  std::vector<std::string> lines;  // what the check reports, in order
};

// A first inode at 308 whose seven slots hold blocks 37 .. 43.
ImageBuilder full_first_inode() {
  return ImageBuilder().file(0, "notes").blocks(308, {37, 38, 39, 40, 41, 42, 43});
}

const std::vector<Damage>& damages() {
  static const std::vector<Damage> table = {
      {"ufid field not its own",
       ImageBuilder().entry(0, "notes", "326", "0"),
       {"T01 entry 0 holds the ufid 326, not its own 308 (repair: write 308)"}},
      {"open flag 7",
       ImageBuilder().entry(2, "notes", "344", "7"),
       {"T02 entry 2 has the open flag 7, neither 0 nor 1 (repair: mark it closed)"}},
      {"link to no inode",
       full_first_inode().link(308, "500"),
       {"L01 inode 308 of entry 0 links to 500, which is no further inode (repair: end the "
        "chain there)"}},
      {"link to a first inode",
       full_first_inode().link(308, 326),
       {"L01 inode 308 of entry 0 links to 326, which is no further inode (repair: end the "
        "chain there)"}},
      {"cycle",
       full_first_inode()
           .link(308, 488)
           .blocks(488, {44, 45, 46, 47, 48, 49, 50})
           .link(488, 506)
           .blocks(506, {51})
           .link(506, 488),
       {"L02 inode 506 of entry 0 links back to inode 488 of its own chain (repair: end the "
        "chain there)"}},
      {"inode in two chains",
       full_first_inode()
           .link(308, 488)
           .blocks(488, {44})
           .file(1, "todo")
           .blocks(326, {45, 46, 47, 48, 49, 50, 51})
           .link(326, 488),
       {"L03 inode 326 of entry 1 links to inode 488 of entry 0's chain (repair: end the chain "
        "there)"}},
      {"slot names a metadata block",
       ImageBuilder().file(0, "notes").slot(308, 0, "12"),
       {"S01 inode 308 slot 0 of entry 0 reads 12, which is no block a file can hold (repair: "
        "empty the slot)"}},
      {"slot reads -1",
       ImageBuilder().file(0, "notes").blocks(308, {37}).slot(308, 1, "-1"),
       {"S01 inode 308 slot 1 of entry 0 reads -1, which is no block a file can hold (repair: "
        "empty the slot)"}},
      {"block in two files",
       ImageBuilder().file(0, "notes").blocks(308, {37}).file(1, "todo").blocks(326, {37}),
       {"S02 block 37 is listed by entry 0 and again by inode 326 slot 0 of entry 1 (repair: "
        "empty the second slot)"}},
      {"block twice in one file",
       ImageBuilder().file(0, "notes").blocks(308, {38, 38}),
       {"S02 block 38 is listed by entry 0 and again by inode 308 slot 1 of entry 0 (repair: "
        "empty the second slot)"}},
      {"slot after the end",
       ImageBuilder().file(0, "notes").blocks(308, {37}).slot(308, 2, "38"),
       {"S03 inode 308 slot 2 of entry 0 names 38 after the end of the file (repair: empty the "
        "slot)"}},
      {"slot after the end, in the next inode",
       ImageBuilder().file(0, "notes").blocks(308, {37}).link(308, 488).slot(488, 0, "38"),
       {"S03 inode 488 slot 0 of entry 0 names 38 after the end of the file (repair: empty the "
        "slot)"}},
      {"listed block marked free",
       ImageBuilder().file(0, "notes").slot(308, 0, "37"),
       {"B01 block 37 is listed by entry 0 but marked free (repair: mark it allocated)"}},
      {"allocated blocks no file lists",
       ImageBuilder().allocated({40, 1023}),
       {"B03 block 40 is marked allocated but no file lists it (repair: mark it free)",
        "B03 block 1023 is marked allocated but no file lists it (repair: mark it free)"}},
      {"metadata bit",
       ImageBuilder().allocated({1, 36}),
       {"B04 block 1 of the metadata region is marked allocated (repair: mark it free)",
        "B04 block 36 of the metadata region is marked allocated (repair: mark it free)"}},
      {"mask 0x80 of byte 127",
       ImageBuilder().bitmap_byte(127, 0x80),
       {"B05 bitmap byte 127 has mask 0x80 set, which is no block (repair: clear it)"}},
      {"further inodes in no chain",
       ImageBuilder().slot(488, 0, "37").link(2270, "9999"),
       {"I01 inode 488 holds data but is in no chain (repair: blank it)",
        "I01 inode 2270 holds data but is in no chain (repair: blank it)"}},
      {"first inode of a free entry holds data",
       ImageBuilder().slot(308, 0, "37"),
       {"I02 the first inode 308 of free entry 0 holds data (repair: blank it)"}},
  };
  return table;
}

bool all_preen_safe(const Collect& found) {
  return std::ranges::all_of(found.problems,
                             [](const Problem& p) { return check::is_preen_safe(p.code); });
}

TEST(CheckTest, SoundImagesCheckClean) {
  const ImageBuilder sound[] = {
      ImageBuilder(),
      full_first_inode()
          .link(308, 488)
          .blocks(488, {44, 45})
          .file(9, "last", true)
          .blocks(470, {99}),
      ImageBuilder().file(1, "a").file(0, "b").entry(3, "", "0", "7"),
  };
  for (const ImageBuilder& image : sound) {
    EXPECT_EQ(check_of(image.image()).lines(), std::vector<std::string>{});
  }
}

TEST(CheckTest, EachDamageGivesItsCodeAndSentence) {
  for (const Damage& d : damages()) {
    SCOPED_TRACE(d.name);
    EXPECT_EQ(check_of(d.image.image()).lines(), d.lines);
    // The tests' model of the disk, which shares no code with the check,
    // finds the same problems.
    EXPECT_EQ(model::codes(model::problems(d.image.image())), check_of(d.image.image()).codes());
  }
}

// A sink that uses only the codes and repairs gets the same problems with
// the sentence and the repair phrase left empty.
TEST(CheckTest, ASinkThatWantsNoTextGetsTheSameRepairsWithoutWords) {
  class Silent final : public check::Sink {
   public:
    ~Silent() = default;
    void problem(const Problem& problem) override { problems.push_back(problem); }
    bool wants_text() const override { return false; }
    std::vector<Problem> problems;
  };
  for (const Damage& d : damages()) {
    SCOPED_TRACE(d.name);
    const Collect worded = check_of(d.image.image());
    Silent silent;
    (void)check::check_image(d.image.image(), &silent);
    ASSERT_EQ(silent.problems.size(), worded.problems.size());
    for (std::size_t i = 0; i < silent.problems.size(); ++i) {
      const Problem& p = silent.problems[i];
      const Problem& w = worded.problems[i];
      EXPECT_EQ(p.code, w.code);
      EXPECT_EQ(std::string(p.text.data()), "");
      EXPECT_EQ(std::string(p.repair.data()), "");
      EXPECT_EQ(p.offset, w.offset);
      EXPECT_EQ(p.size, w.size);
      EXPECT_EQ(p.bytes, w.bytes);
    }
  }
}

// Each problem's repair changes only the bytes it names, and repairing
// everything leaves an image that checks clean.
TEST(CheckTest, RepairingEverythingLeavesACleanImage) {
  for (const Damage& d : damages()) {
    SCOPED_TRACE(d.name);
    const Collect found = check_of(d.image.image());
    for (const Problem& p : found.problems) {
      Image one = d.image.image();
      std::copy(p.bytes.begin(), p.bytes.begin() + static_cast<long>(p.size),
                one.begin() + static_cast<long>(p.offset));
      EXPECT_TRUE(SameOutside(d.image.image(), one, {{p.offset, p.size}}));
      EXPECT_NE(region(one, p.offset, p.size), region(d.image.image(), p.offset, p.size))
          << check::code_name(p.code) << " repair changes nothing";
    }

    Image repaired = d.image.image();
    Collect first_round;
    const check::Analysis after = check::repair_image(repaired, false, &first_round);
    EXPECT_EQ(first_round.lines(), d.lines);
    EXPECT_EQ(after.problems, 0);
    EXPECT_EQ(check_of(repaired).lines(), std::vector<std::string>{});
  }
}

TEST(CheckTest, PreenRepairsOnlyTheSafeKinds) {
  for (const Damage& d : damages()) {
    SCOPED_TRACE(d.name);
    const Collect before = check_of(d.image.image());
    Image repaired = d.image.image();
    const check::Analysis after = check::repair_image(repaired, true, nullptr);
    if (all_preen_safe(before)) {
      EXPECT_EQ(after.problems, 0);
      EXPECT_EQ(check_of(repaired).lines(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(after.problems, static_cast<int>(before.problems.size()));
      EXPECT_TRUE(SameOutside(d.image.image(), repaired));
    }
  }
  const std::vector<std::string> safe = {"T02", "B03", "I01"};
  for (int c = static_cast<int>(check::Code::kBadUfid);
       c <= static_cast<int>(check::Code::kStaleFirstInode); ++c) {
    const auto code = static_cast<check::Code>(c);
    const bool listed = std::find(safe.begin(), safe.end(), check::code_name(code)) != safe.end();
    EXPECT_EQ(check::is_preen_safe(code), listed) << check::code_name(code);
  }
}

// On one image with safe and unsafe problems together, preening mends the
// safe ones and leaves the others exactly as they were.
TEST(CheckTest, PreenOnMixedDamageLeavesTheUnsafeProblems) {
  const ImageBuilder mixed = ImageBuilder()
                                 .entry(0, "notes", "308", "5")
                                 .slot(308, 0, "12")
                                 .allocated({60})
                                 .slot(506, 3, "41")
                                 .file(1, "todo")
                                 .blocks(326, {37})
                                 .slot(326, 1, "37");
  EXPECT_EQ(check_of(mixed.image()).codes(),
            (std::vector<std::string>{"T02", "S01", "S02", "B03", "I01"}));

  Image preened = mixed.image();
  const check::Analysis after = check::repair_image(preened, true, nullptr);
  EXPECT_EQ(after.problems, 2);
  EXPECT_EQ(check_of(preened).codes(), (std::vector<std::string>{"S01", "S02"}));
  // Only the open flag, bitmap byte 7 (block 60) and inode 506 changed.
  EXPECT_TRUE(SameOutside(
      mixed.image(), preened,
      {{layout::entry_offset(0) + layout::kOpenFlagOffset, 2}, {7, 1}, {506, layout::kInodeSize}}));
  EXPECT_EQ(region(preened, 506, layout::kInodeSize), std::string(layout::kInodeSize, '\0'));

  Image all = mixed.image();
  EXPECT_EQ(check::repair_image(all, false, nullptr).problems, 0);
  EXPECT_EQ(check_of(all).codes(), std::vector<std::string>{});
}

// Emptying a slot in the middle of a file cuts the file there: the later
// slots then lie after its end, and their blocks are no longer listed.
// The repair goes on until all of that is mended.
TEST(CheckTest, RepairFollowsTheProblemsItsRepairsUncover) {
  const ImageBuilder image = ImageBuilder().file(0, "notes").blocks(308, {37, 37, 38});
  EXPECT_EQ(check_of(image.image()).codes(), std::vector<std::string>{"S02"});
  Image repaired = image.image();
  EXPECT_EQ(check::repair_image(repaired, false, nullptr).problems, 0);
  EXPECT_EQ(region(repaired, 308, layout::kInodeSize), std::string("37") + std::string(16, '\0'));
  EXPECT_EQ(repaired[4], 0x10) << "block 37 stays allocated, block 38 is freed";
}

// Repairs of several blocks that share one bitmap byte all land, whether
// they set or clear their bits, and preening leaves the bit it may not set.
TEST(CheckTest, RepairsOfBitsInOneByteAllLand) {
  // Byte 5 holds blocks 41 .. 48: 41, 43 and 48 allocated but unlisted, 44
  // listed but free, 45 listed and allocated.
  const ImageBuilder image = ImageBuilder()
                                 .file(0, "notes")
                                 .slot(308, 0, "44")
                                 .slot(308, 1, "45")
                                 .allocated({41, 43, 45, 48});
  EXPECT_EQ(check_of(image.image()).codes(),
            (std::vector<std::string>{"B03", "B03", "B01", "B03"}));

  Image preened = image.image();
  EXPECT_EQ(check::repair_image(preened, true, nullptr).problems, 1);
  EXPECT_EQ(preened[5], 0x10) << "only block 45 stays allocated";
  EXPECT_TRUE(SameOutside(image.image(), preened, {{5, 1}}));

  Image repaired = image.image();
  EXPECT_EQ(check::repair_image(repaired, false, nullptr).problems, 0);
  EXPECT_EQ(repaired[5], 0x18) << "blocks 44 and 45 allocated";
  EXPECT_TRUE(SameOutside(image.image(), repaired, {{5, 1}}));
}

class CheckAfterOperationsTest : public ImageTest {};

// Whatever the library does on a sound image leaves it sound: after each
// operation the tests' model finds no problem, the image checks clean, and
// the check counts the files and blocks it holds.
TEST_F(CheckAfterOperationsTest, LibraryOperationsKeepTheImageClean) {
  install(ImageBuilder());
  std::vector<unsigned char> data(1000);
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<unsigned char>('a' + i % 26);
  }
  struct Step {
    const char* name;
    std::function<void()> call;
    int files;
    int blocks;
  };
  int notes = 0;
  int todo = 0;
  const Step steps[] = {
      {"create notes", [] { my_create("notes"); }, 1, 0},
      {"open notes", [&] { notes = my_open("notes"); }, 1, 0},
      {"write 1,000 bytes", [&] { my_write(notes, data.data(), 1000, 0); }, 1, 16},
      {"write at 64", [&] { my_write(notes, data.data(), 100, 64); }, 1, 16},
      {"create todo", [] { my_create("todo"); }, 2, 16},
      {"open todo", [&] { todo = my_open("todo"); }, 2, 16},
      {"write todo", [&] { my_write(todo, data.data(), 200, 0); }, 2, 20},
      {"create notes again", [] { my_create("notes"); }, 2, 4},
      {"open notes again", [&] { notes = my_open("notes"); }, 2, 4},
      {"write notes again", [&] { my_write(notes, data.data(), 500, 0); }, 2, 12},
      {"delete todo", [] { my_delete("todo"); }, 1, 8},
      {"delete notes", [] { my_delete("notes"); }, 0, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(run(step.call).err, "");
    EXPECT_EQ(model::codes(model::problems(image())), std::vector<std::string>{});
    Collect found;
    const check::Analysis analysis = check::check_image(image(), &found);
    EXPECT_EQ(found.lines(), std::vector<std::string>{});
    EXPECT_EQ(analysis.problems, 0);
    EXPECT_EQ(analysis.files, step.files);
    EXPECT_EQ(analysis.blocks_in_use, step.blocks);
  }
}

}  // namespace
}  // namespace vdisk::testing
