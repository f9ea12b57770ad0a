// The consistency check on images built in memory: one damaged image for
// each kind of problem, what the check reports for it, what the two kinds
// of repair leave, that every byte a repair changes belongs to a repair
// it reports, and that a repair with room keeps every block of data.
#include "check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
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

// A change of a repair, kept past the call that reported it.
struct KeptChange {
  std::size_t offset;
  std::string bytes;
  unsigned char mask;
  bool operator==(const KeptChange&) const = default;
};

// A problem as reported, kept past the call.
struct Kept {
  check::Code code;
  int place;
  std::string text;
  std::string repair;
  bool repaired;
  std::vector<KeptChange> changes;
};

// Keeps every problem reported, in order.
class Collect final : public check::Sink {
 public:
  explicit Collect(bool wants_text = true) : wants_text_(wants_text) {}
  ~Collect() = default;
  void problem(const Problem& problem) override {
    Kept kept{problem.code,          problem.place,    problem.text.data(),
              problem.repair.data(), problem.repaired, {}};
    for (const check::Change& change : problem.changes) {
      kept.changes.push_back(
          {change.offset, std::string(change.bytes.begin(), change.bytes.end()), change.mask});
    }
    problems.push_back(kept);
  }
  bool wants_text() const override { return wants_text_; }

  // Each problem as diskcheck prints it: "CODE sentence (repair: phrase)",
  // or "(left: phrase)" for a problem that a repair passed on unrepaired.
  std::vector<std::string> lines(bool repairing = false) const {
    std::vector<std::string> out;
    for (const Kept& p : problems) {
      out.push_back(std::string(check::code_name(p.code)) + " " + p.text +
                    (repairing && !p.repaired ? " (left: " : " (repair: ") + p.repair + ")");
    }
    return out;
  }
  std::vector<std::string> codes() const {
    std::vector<std::string> out;
    for (const Kept& p : problems) {
      out.emplace_back(check::code_name(p.code));
    }
    return out;
  }
  // The image that the repairs reported as made give, made in order on
  // `image`.
  Image replayed(Image image) const {
    for (const Kept& p : problems) {
      if (p.repaired) {
        apply(image, p);
      }
    }
    return image;
  }
  static void apply(Image& image, const Kept& p) {
    for (const KeptChange& c : p.changes) {
      for (std::size_t i = 0; i < c.bytes.size(); ++i) {
        unsigned char& byte = image[c.offset + i];
        byte = static_cast<unsigned char>((byte & ~c.mask) |
                                          (static_cast<unsigned char>(c.bytes[i]) & c.mask));
      }
    }
  }

  std::vector<Kept> problems;

 private:
  bool wants_text_;
};

Collect check_of(const Image& image, check::Policy policy = check::Policy::kKeep) {
  Collect found;
  const check::Analysis analysis = check::check_image(image, &found, policy);
  EXPECT_EQ(analysis.problems, static_cast<int>(found.problems.size()));
  return found;
}

// The lines repair_image reports, and the image it leaves in `image`.
std::vector<std::string> repair_lines(Image& image, bool preen_only) {
  Collect made;
  const Image before = image;
  check::repair_image(image, preen_only, &made);
  EXPECT_EQ(made.replayed(before), image) << "a byte changed that no reported repair changes";
  return made.lines(true);
}

std::string block_bytes(const Image& image, int block) {
  return region(image, layout::block_offset(block), layout::kBlockSize);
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
      {"ufid field negative",
       ImageBuilder().entry(1, "notes", "-1", "0"),
       {"T01 entry 1 holds the ufid -1, not its own 326 (repair: write 326)"}},
      {"open flag 7",
       ImageBuilder().entry(2, "notes", "344", "7"),
       {"T02 entry 2 has the open flag 7, neither 0 nor 1 (repair: mark it closed)"}},
      {"open flag -1",
       ImageBuilder().entry(3, "notes", "362", "-1"),
       {"T02 entry 3 has the open flag -1, neither 0 nor 1 (repair: mark it closed)"}},
      {"two entries of one name",
       ImageBuilder().file(0, "notes").file(1, "todo").file(2, "notes").file(4, "notes"),
       {"T03 entry 2 is named \"notes\", as entry 0 is (repair: rename it found-0)",
        "T03 entry 4 is named \"notes\", as entry 0 is (repair: rename it found-1)"}},
      {"a name of odd bytes twice",
       ImageBuilder().entry(0, "a\"b\x01", "308", "0").entry(1, "a\"b\x01", "326", "0"),
       {R"(T03 entry 1 is named "a\x22b\x01", as entry 0 is (repair: rename it found-0))"}},
      {"an entry in use with an empty name",
       ImageBuilder().file(0, "found-0").entry(1, "", "326", "0"),
       {"T04 entry 1 is in use but its name is empty (repair: rename it found-1)"}},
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
       {"L03 inode 326 of entry 1 links to inode 488 of entry 0's chain (repair: copy inode 488 "
        "and block 44 to inode 506 and block 52 for entry 1)"}},
      {"a tail of two inodes in two chains",
       full_first_inode()
           .link(308, 488)
           .blocks(488, {44, 45, 46, 47, 48, 49, 50})
           .link(488, 506)
           .blocks(506, {51})
           .file(1, "todo")
           .blocks(326, {52, 53, 54, 55, 56, 57, 58})
           .link(326, 488),
       {"L03 inode 326 of entry 1 links to inode 488 of entry 0's chain (repair: copy the 2 "
        "inodes from 488 and their 8 blocks to inodes from 524 and blocks from 59 for entry 1)"}},
      {"a file that ended before the inode it shares",
       full_first_inode().link(308, 488).blocks(488, {44}).file(1, "todo").blocks(326, {45}).link(
           326, 488),
       {"L03 inode 326 of entry 1 links to inode 488 of entry 0's chain (repair: end the chain "
        "there)"}},
      // The file of entry 0 ends before inode 488, which entry 1's holds.
      {"a file that ended links to an inode another file holds",
       ImageBuilder()
           .file(0, "notes")
           .blocks(308, {37})
           .link(308, 488)
           .blocks(488, {38})
           .file(1, "todo")
           .blocks(326, {39, 40, 41, 42, 43, 44, 45})
           .link(326, 488),
       {"L03 inode 308 of entry 0 links to inode 488 of entry 1's chain (repair: end the chain "
        "there)"}},
      {"a file that ended links to an inode a deletion left",
       ImageBuilder()
           .file(0, "notes")
           .blocks(308, {37})
           .link(308, 488)
           .blocks(488, {38})
           .blocks(326, {39, 40, 41, 42, 43, 44, 45})
           .link(326, 488),
       {"L03 inode 308 of entry 0 links to inode 488 of entry 1's chain (repair: end the chain "
        "there)",
        "I02 the first inode 326 of free entry 1 holds data (repair: gather it into entry 1 as "
        "found-326)"}},
      {"slot names a metadata block",
       ImageBuilder().file(0, "notes").slot(308, 0, "12"),
       {"S01 inode 308 slot 0 of entry 0 reads 12, which is no block a file can hold (repair: "
        "empty the slot)"}},
      {"slot reads -1",
       ImageBuilder().file(0, "notes").blocks(308, {37}).slot(308, 1, "-1"),
       {"S01 inode 308 slot 1 of entry 0 reads -1, which is no block a file can hold (repair: "
        "empty the slot)"}},
      {"a bad slot before more blocks",
       ImageBuilder().file(0, "notes").blocks(308, {37, 38}).slot(308, 1, "12").slot(308, 2, "38"),
       {"S01 inode 308 slot 1 of entry 0 reads 12, which is no block a file can hold (repair: "
        "put block 39, zeroed, in its place)"}},
      {"a bad slot before the blocks of the next inode",
       ImageBuilder()
           .file(0, "notes")
           .blocks(308, {37, 38, 39, 40, 41, 42})
           .slot(308, 6, "4")
           .link(308, 488)
           .blocks(488, {45}),
       {"S01 inode 308 slot 6 of entry 0 reads 4, which is no block a file can hold (repair: "
        "put block 43, zeroed, in its place)"}},
      {"block in two files",
       ImageBuilder().file(0, "notes").blocks(308, {37}).file(1, "todo").blocks(326, {37}),
       {"S02 block 37 is listed by entry 0 and again by inode 326 slot 0 of entry 1 (repair: "
        "copy block 37 to block 38 for entry 1)"}},
      {"block twice in one file",
       ImageBuilder().file(0, "notes").blocks(308, {38, 38}),
       {"S02 block 38 is listed by entry 0 and again by inode 308 slot 1 of entry 0 (repair: "
        "copy block 38 to block 37 for entry 0)"}},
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
      // Above 99 the pass skips a clear bitmap byte whole: block 113 is the
      // first block of the byte after the clear byte of blocks 105 .. 112.
      {"an allocated block first in its byte after a clear byte",
       ImageBuilder().allocated({113}),
       {"B03 block 113 is marked allocated but no file lists it (repair: mark it free)"}},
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
      {"an orphan that holds an allocated block",
       ImageBuilder().blocks(488, {40}).block(40, "orphan's"),
       {"I01 inode 488 holds data but is in no chain (repair: gather it into entry 0 as "
        "found-488)"}},
      {"an orphan chain of three",
       ImageBuilder()
           .file(0, "found-524")
           .blocks(524, {40, 41, 42, 43, 44, 45, 46})
           .link(524, 2270)
           .blocks(2270, {47, 48, 49, 50, 51, 52, 53})
           .link(2270, 506)
           .blocks(506, {54}),
       {"I01 inode 524 and the 2 further inodes it links to hold data but are in no chain "
        "(repair: gather them into entry 1 as found-0)"}},
      {"orphans that link to one another in a cycle, and one that links into it",
       ImageBuilder()
           .blocks(488, {37, 38, 39, 40, 41, 42, 43})
           .link(488, 524)
           .blocks(524, {44, 45, 46, 47, 48, 49, 50})
           .link(524, 506)
           .blocks(506, {51})
           .link(506, 524),
       {"I01 inode 488 and the 2 further inodes it links to hold data but are in no chain "
        "(repair: gather them into entry 0 as found-488)"}},
      // A cycle starts at its lowest inode.
      {"an orphan cycle alone",
       ImageBuilder()
           .blocks(506, {37, 38, 39, 40, 41, 42, 43})
           .link(506, 524)
           .blocks(524, {44})
           .link(524, 506),
       {"I01 inode 506 and the 1 further inode it links to hold data but are in no chain "
        "(repair: gather them into entry 0 as found-506)"}},
      {"an orphan after the end of another",
       ImageBuilder().blocks(488, {40}).link(488, 506).blocks(506, {41}),
       {"B03 block 41 is marked allocated but no file lists it (repair: mark it free)",
        "I01 inode 488 and the 1 further inode it links to hold data but are in no chain "
        "(repair: gather them into entry 0 as found-488)"}},
      {"an orphan that links into a file's chain",
       ImageBuilder()
           .file(0, "notes")
           .blocks(308, {37, 38, 39, 40, 41, 42, 43})
           .link(308, 488)
           .blocks(488, {44})
           .blocks(506, {45})
           .link(506, 488),
       {"I01 inode 506 holds data but is in no chain (repair: gather it into entry 1 as "
        "found-506)"}},
      {"first inode of a free entry holds data",
       ImageBuilder().slot(308, 0, "37"),
       {"I02 the first inode 308 of free entry 0 holds data (repair: blank it)"}},
      {"a file whose deletion did not finish",
       ImageBuilder()
           .entry(1, "gone", "0", "0")
           .blocks(326, {45, 46})
           .link(326, 488)
           .slot(488, 0, "47"),
       {"I02 the first inode 326 of free entry 1 holds data (repair: gather it into entry 1 as "
        "found-326)"}},
      // Its further inode lies on the free entry's chain, which the next
      // create in that entry clears: no orphan.
      {"a free entry's leftover chain",
       ImageBuilder().link(326, 488).slot(488, 0, "37"),
       {"I02 the first inode 326 of free entry 1 holds data (repair: blank it)"}},
  };
  return table;
}

bool all_preen_safe(const Collect& found) {
  return std::ranges::all_of(found.problems,
                             [](const Kept& p) { return check::is_preen_safe(p.code); });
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
      four_files(),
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
  for (const Damage& d : damages()) {
    SCOPED_TRACE(d.name);
    const Collect worded = check_of(d.image.image());
    Collect silent(false);
    (void)check::check_image(d.image.image(), &silent);
    ASSERT_EQ(silent.problems.size(), worded.problems.size());
    for (std::size_t i = 0; i < silent.problems.size(); ++i) {
      const Kept& p = silent.problems[i];
      const Kept& w = worded.problems[i];
      EXPECT_EQ(p.code, w.code);
      EXPECT_EQ(p.place, w.place);
      EXPECT_EQ(p.text, "");
      EXPECT_EQ(p.repair, "");
      EXPECT_EQ(p.changes, w.changes);
    }
  }
}

// Each problem's repair changes only the bytes it names and changes some,
// and repairing everything leaves an image that checks clean.
TEST(CheckTest, RepairingEverythingLeavesACleanImage) {
  for (const Damage& d : damages()) {
    SCOPED_TRACE(d.name);
    const Collect found = check_of(d.image.image());
    for (const Kept& p : found.problems) {
      Image one = d.image.image();
      Collect::apply(one, p);
      for (std::size_t i = 0; i < one.size(); ++i) {
        const bool named = std::ranges::any_of(p.changes, [i](const KeptChange& c) {
          return i >= c.offset && i < c.offset + c.bytes.size();
        });
        ASSERT_TRUE(named || one[i] == d.image.image()[i]) << "byte " << i;
      }
      EXPECT_NE(one, d.image.image()) << check::code_name(p.code) << " repair changes nothing";
      EXPECT_FALSE(p.repaired);
    }

    Image repaired = d.image.image();
    Collect made;
    const check::Analysis after = check::repair_image(repaired, false, &made);
    EXPECT_EQ(after.problems, 0);
    EXPECT_EQ(check_of(repaired).lines(), std::vector<std::string>{});
    EXPECT_EQ(model::codes(model::problems(repaired)), std::vector<std::string>{});
    // What a single check reports comes first, as repaired.
    const std::vector<std::string> lines = made.lines(true);
    ASSERT_GE(lines.size(), d.lines.size());
    EXPECT_EQ(
        std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(d.lines.size())),
        d.lines);
  }
}

// The repairs that repair_image reports, made one after another on the
// damaged image, give exactly the image it repaired: no byte changes
// without a reported repair, in any round, under either mode.
TEST(CheckTest, EveryByteARepairChangesBelongsToAReportedRepair) {
  std::vector<std::pair<std::string, Image>> images;
  for (const Damage& d : damages()) {
    images.emplace_back(d.name, d.image.image());
  }
  images.emplace_back("two chains meet", four_files().link(308, 542).image());
  images.emplace_back("a block two files list", four_files().slot(326, 0, "37").image());
  images.emplace_back("many at once", four_files()
                                          .slot(326, 0, "37")
                                          .link(344, 542)
                                          .slot(362, 2, "12")
                                          .entry(1, "alpha", "326", "7")
                                          .entry(2, "", "0", "0")
                                          .slot(1010, 0, "88")
                                          .allocated({88, 90})
                                          .image());
  for (const auto& [name, damaged] : images) {
    for (const bool preen : {false, true}) {
      SCOPED_TRACE(name + (preen ? " -p" : " -y"));
      Image repaired = damaged;
      Collect made;
      const check::Analysis after = check::repair_image(repaired, preen, &made);
      EXPECT_EQ(made.replayed(damaged), repaired);
      int left = 0;
      for (const Kept& p : made.problems) {
        EXPECT_EQ(p.repaired, !preen || check::is_preen_safe(p.code)) << p.text;
        left += p.repaired ? 0 : 1;
      }
      EXPECT_EQ(after.problems, left) << "problems left that were not reported once";
      // Every change of an image is reported once, in one of the rounds:
      // the check of the repaired image finds just what was left.
      EXPECT_EQ(check_of(repaired).problems.size(), static_cast<std::size_t>(left));
    }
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

// A block listed twice in one file gets a copy for its second slot, so the
// file keeps its three blocks and its bytes. (Emptying the second slot
// instead cut the file there, and its third block went with it.)
TEST(CheckTest, ABlockListedTwiceInOneFileIsCopiedForTheSecondSlot) {
  const ImageBuilder image = ImageBuilder()
                                 .file(0, "notes")
                                 .blocks(308, {37, 37, 38})
                                 .block(37, "first")
                                 .block(38, "last");
  EXPECT_EQ(check_of(image.image()).codes(), std::vector<std::string>{"S02"});
  Image repaired = image.image();
  EXPECT_EQ(check::repair_image(repaired, false, nullptr).problems, 0);
  EXPECT_EQ(region(repaired, 308, layout::kInodeSize), "373938" + std::string(12, '\0'));
  EXPECT_EQ(repaired[4], 0x70) << "blocks 37, 38 and 39 allocated";
  EXPECT_EQ(block_bytes(repaired, 39), block_bytes(repaired, 37));
  EXPECT_EQ(model::contents(repaired, 308), model::contents(image.image(), 308));
  EXPECT_TRUE(SameOutside(image.image(), repaired,
                          {{308, 18}, {4, 1}, {layout::block_offset(39), layout::kBlockSize}}));
}

// A file of entry 0 that lists every block a slot can name, 37 .. 99, in
// nine inodes from 308: a disk with no room for a copy.
ImageBuilder every_block_listed() {
  ImageBuilder builder = ImageBuilder().file(0, "all");
  int inode = 308;
  for (int first = 37; first <= 99; first += 7) {
    builder.blocks(inode,
                   {first, first + 1, first + 2, first + 3, first + 4, first + 5, first + 6});
    const int next = inode == 308 ? 488 : inode + layout::kInodeSize;
    if (first + 7 <= 99) {
      builder.link(inode, next);
    }
    inode = next;
  }
  return builder;
}

// With no room, a repair lets go of what it cannot keep, and says so; what
// that uncovers (the slots behind a new end, then their blocks) comes in
// the next rounds, each reported.
TEST(CheckTest, WithNoRoomARepairSaysWhatItLetsGo) {
  ASSERT_EQ(check_of(every_block_listed().image()).lines(), std::vector<std::string>{});
  struct Case {
    const char* name;
    ImageBuilder image;
    std::vector<std::string> lines;  // what repair_image reports
  };
  const Case cases[] = {
      {"a block listed twice",
       every_block_listed().file(1, "todo").blocks(326, {37}),
       {"S02 block 37 is listed by entry 0 and again by inode 326 slot 0 of entry 1 (repair: "
        "empty the second slot; no free block is left for a copy)"}},
      {"a block listed twice, before another",
       every_block_listed().file(1, "todo").blocks(326, {37, 38}),
       {"S02 block 37 is listed by entry 0 and again by inode 326 slot 0 of entry 1 (repair: "
        "empty the second slot; no free block is left for a copy)",
        "S02 block 38 is listed by entry 0 and again by inode 326 slot 1 of entry 1 (repair: "
        "empty the second slot; no free block is left for a copy)"}},
      // Block 37 is named only after the end of todo, which keeps it from
      // the copies.
      {"a bad slot before blocks",
       every_block_listed().slot(308, 0, "12").file(1, "todo").slot(326, 1, "37"),
       {"S01 inode 308 slot 0 of entry 0 reads 12, which is no block a file can hold (repair: "
        "empty the slot; no free block is left to put in its place)",
        "S03 inode 326 slot 1 of entry 1 names 37 after the end of the file (repair: empty the "
        "slot)",
        "B03 block 37 is marked allocated but no file lists it (repair: mark it free)",
        "S03 inode 308 slot 1 of entry 0 names 38 after the end of the file (repair: empty the "
        "slot)"}},
      {"an orphan with no free entry",
       ImageBuilder()
           .file(0, "a")
           .file(1, "b")
           .file(2, "c")
           .file(3, "d")
           .file(4, "e")
           .file(5, "f")
           .file(6, "g")
           .file(7, "h")
           .file(8, "i")
           .file(9, "j")
           .blocks(488, {40}),
       {"I01 inode 488 holds data but is in no chain (repair: blank it; no free entry is left "
        "for a found file)",
        "B03 block 40 is marked allocated but no file lists it (repair: mark it free)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image = c.image.image();
    const std::vector<std::string> lines = repair_lines(image, false);
    ASSERT_GE(lines.size(), c.lines.size());
    EXPECT_EQ(
        std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(c.lines.size())),
        c.lines);
    EXPECT_EQ(model::codes(model::problems(image)), std::vector<std::string>{});
  }

  // A tail two chains share, with no block left to copy it to.
  ImageBuilder shared = every_block_listed().file(1, "todo");
  for (int s = 0; s < layout::kSlotsPerInode; ++s) {
    shared.slot(326, s, "5");
  }
  shared.link(326, 596);
  Image image = shared.image();
  const std::vector<std::string> lines = repair_lines(image, false);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            "L03 inode 326 of entry 1 links to inode 596 of entry 0's chain (repair: end the chain "
            "there; no free block or inode is left for a copy of its tail)");
  EXPECT_EQ(model::codes(model::problems(image)), std::vector<std::string>{});
}

// When the only blocks a copy can take are marked allocated but named by no
// slot, the copy takes one, and its bit is no longer the check's to free.
TEST(CheckTest, ACopyTakesABlockThatOnlyItsBitKeeps) {
  Image image = every_block_listed()
                    .slot(614, 6, "0")
                    .block(99, "nobody's")
                    .file(1, "todo")
                    .blocks(326, {37})
                    .image();
  ASSERT_TRUE(model::allocated(image, 99));
  EXPECT_EQ(check_of(image).lines(),
            (std::vector<std::string>{
                "S02 block 37 is listed by entry 0 and again by inode 326 slot 0 of entry 1 "
                "(repair: copy block 37 to block 99 for entry 1)",
                "B03 block 99 is marked allocated but no file lists it (repair: mark it free)"}));
  EXPECT_EQ(repair_lines(image, false),
            std::vector<std::string>{
                "S02 block 37 is listed by entry 0 and again by inode 326 slot 0 of entry 1 "
                "(repair: copy block 37 to block 99 for entry 1)"});
  EXPECT_EQ(block_bytes(image, 99), block_bytes(image, 37));
  EXPECT_EQ(model::codes(model::problems(image)), std::vector<std::string>{});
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

// The two reproductions of the issue "repair keeps data", four files of 8
// blocks each: every block stays in some file.
TEST(CheckTest, TwoChainsThatMeetBothKeepTheirBlocks) {
  // alpha's link points at delta's further inode 542.
  Image image = four_files().link(308, 542).image();
  EXPECT_EQ(repair_lines(image, false),
            (std::vector<std::string>{
                "L03 inode 362 of entry 3 links to inode 542 of entry 0's chain (repair: copy "
                "inode 542 and block 68 to inode 560 and block 69 for entry 3)",
                "I01 inode 488 holds data but is in no chain (repair: gather it into entry 4 as "
                "found-488)"}));
  EXPECT_EQ(model::codes(model::problems(image)), std::vector<std::string>{});
  EXPECT_EQ(model::blocks(image, 308), (std::vector<int>{37, 38, 39, 40, 41, 42, 43, 68}));
  EXPECT_EQ(model::blocks(image, 362), (std::vector<int>{61, 62, 63, 64, 65, 66, 67, 69}));
  EXPECT_EQ(model::contents(image, 362), model::contents(four_files().image(), 362))
      << "delta keeps all its bytes";
  EXPECT_EQ(model::name(image, 4), "found-488");
  EXPECT_EQ(model::blocks(image, 380), std::vector<int>{44});
  EXPECT_EQ(region(image, 488, 18), std::string(18, '\0')) << "the found file starts at 380";
  EXPECT_EQ(model::blocks_in_use(image), 33);
}

TEST(CheckTest, ABlockTwoFilesListIsCopiedForTheSecond) {
  // beta's slot 0 names alpha's block 37.
  Image image = four_files().slot(326, 0, "37").image();
  EXPECT_EQ(model::blocks_in_use(image), 31);
  EXPECT_EQ(repair_lines(image, false),
            (std::vector<std::string>{
                "S02 block 37 is listed by entry 0 and again by inode 326 slot 0 of entry 1 "
                "(repair: copy block 37 to block 69 for entry 1)",
                "B03 block 45 is marked allocated but no file lists it (repair: mark it free)"}));
  EXPECT_EQ(model::codes(model::problems(image)), std::vector<std::string>{});
  EXPECT_EQ(model::blocks(image, 326), (std::vector<int>{69, 46, 47, 48, 49, 50, 51, 52}));
  EXPECT_EQ(model::contents(image, 326)->substr(64),
            model::contents(four_files().image(), 326)->substr(64))
      << "beta keeps its seven other blocks";
  EXPECT_EQ(block_bytes(image, 69), block_bytes(image, 37));
  EXPECT_EQ(model::blocks_in_use(image), 32);
}

// Under -p an orphan chain is let go as what an interrupted write left:
// blanked, and then the blocks only it listed are freed.
TEST(CheckTest, PreenLetsGoOfOrphansAndThenOfTheirBlocks) {
  Image image = ImageBuilder()
                    .file(0, "notes")
                    .blocks(308, {37})
                    .blocks(488, {40, 41, 42, 43, 44, 45, 46})
                    .link(488, 506)
                    .blocks(506, {47})
                    .image();
  const std::string orphans =
      "I01 inode 488 and the 1 further inode it links to hold data but are in no chain (repair: "
      "blank them)";
  EXPECT_EQ(check_of(image, check::Policy::kRollBack).lines(), std::vector<std::string>{orphans});
  std::vector<std::string> expected = {orphans};
  for (int block = 40; block <= 47; ++block) {
    expected.push_back("B03 block " + std::to_string(block) +
                       " is marked allocated but no file lists it (repair: mark it free)");
  }
  EXPECT_EQ(repair_lines(image, true), expected);
  EXPECT_EQ(model::codes(model::problems(image)), std::vector<std::string>{});
  EXPECT_EQ(model::files(image).size(), 1u);
}

// A found name is never one an entry in use bears.
TEST(CheckTest, FoundNamesAreNeverTaken) {
  Image image = ImageBuilder()
                    .file(0, "found-488")
                    .file(1, "found-0")
                    .entry(2, "", "344", "0")
                    .blocks(488, {40})
                    .image();
  EXPECT_EQ(repair_lines(image, false),
            (std::vector<std::string>{
                "T04 entry 2 is in use but its name is empty (repair: rename it found-1)",
                "I01 inode 488 holds data but is in no chain (repair: gather it into entry 3 as "
                "found-2)"}));
  std::set<std::string> names;
  for (const model::File& file : model::files(image)) {
    names.insert(file.name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"found-488", "found-0", "found-1", "found-2"}));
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
