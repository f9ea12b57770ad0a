// diskcheck run as a user runs it: in a process of its own, in the
// fixture's scratch folder, judged by its exit status, its two outputs and
// what it left on the disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "check.h"
#include "disk_model.h"
#include "image_builder.h"
#include "image_test.h"
#include "layout.h"
#include "programs.h"

namespace vdisk::testing {
namespace {

// Runs the built diskcheck program on disk images with known damage and compares its exit status,
// both outputs and the resulting image bytes with exact expectations. Builder functions describe a
// sound image and damaged variants of it; a test installs one in the working folder, runs the
// program and compares the file left behind with an image built in memory. Small string helpers
// compose the expected report from its counts. The tests expect status 0 for no problems, 1 when
// every problem was repaired, 4 when some are left, 8 when the image or folder cannot be used and
// 16 for a bad command line. expect_untouched() relies on install_aged() having run first, because
// it looks for the old modification time set there.
constexpr char kDiskcheck[] = DISKCHECK_PATH;

Ran diskcheck(const std::vector<std::string>& args) { return run_program(kDiskcheck, args); }

// Built from the iterator range, so zero bytes in the image are kept and the string can be
// compared with a whole file.
std::string as_bytes(const Image& image) { return std::string(image.begin(), image.end()); }

// "3 files", "1 file".
std::string counted(int count, const std::string& noun) {
  // Only a count of exactly 1 is singular: 0 gives "0 problems" and 2 gives "2 problems".
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// The last number has no noun, so summary(2, 3, 2, 1) gives "virtualDisk.dat: 2 files, 3 blocks in
// use, 2 problems, 1 repaired". The newline is left to with_summary().
std::string summary(int files, int blocks, int problems, int repaired) {
  return "virtualDisk.dat: " + counted(files, "file") + ", " + counted(blocks, "block") +
         " in use, " + counted(problems, "problem") + ", " + std::to_string(repaired) + " repaired";
}

// The line after the summary when problems are left.
std::string left_line(int left, const char* mode) {
  // left_line(1, "-y") gives "1 problem left; run diskcheck -y to repair it"; any other count ends
  // in "them". There is no trailing newline here either.
  return counted(left, "problem") + " left; run diskcheck " + mode + " to repair " +
         (left == 1 ? "it" : "them");
}

// A relative name, resolved against the working directory that the test process and diskcheck
// share.
const std::string kImage = layout::kImageName;

// Lines of the problems used below, as diskcheck prints them under -n and
// -y, and (the last) under -p.
const char kT02[] = "T02 entry 2 has the open flag 7, neither 0 nor 1 (repair: mark it closed)";
const char kB03[] = "B03 block 40 is marked allocated but no file lists it (repair: mark it free)";
const char kI01[] = "I01 inode 506 holds data but is in no chain (repair: blank it)";
// Slot damage that -p may not repair. The same problem ends in "(repair: ...)" under -n and -y but
// in "(left for -y: ...)" under -p, which is why kS01Left exists beside it.
const char kS01[] =
    "S01 inode 308 slot 2 of entry 0 reads 12, which is no block a file can hold (repair: "
    "empty the slot)";
// The copy goes to block 40 because sound() occupies 37, 38 and 39. Changing the blocks of sound()
// changes this text.
const char kS02[] =
    "S02 block 37 is listed by entry 0 and again by inode 326 slot 0 of entry 1 (repair: copy "
    "block 37 to block 40 for entry 1)";
const char kS01Left[] =
    "S01 inode 308 slot 2 of entry 0 reads 12, which is no block a file can hold (left for -y: "
    "empty the slot)";
// The line after -p's summary when its repairs let go of anything.
const char kLetGoOfOneOfEach[] = "let go of 1 inode and 1 block that an interrupted write left";
const char kLetGoOfOneBlock[] = "let go of 1 block that an interrupted write left";

// A sound image with two files, three blocks, and bytes in the 64 bytes
// past block 1023 that no operation touches.
ImageBuilder sound() {
  // Entries 0 and 2 are used and entry 1 stays free, so shared_block() can add a file there and a
  // repair can gather orphans into it. Offset 65500 lies in the last 64 bytes of the 65536-byte
  // image, so a repair that disturbed that tail would fail the byte comparisons.
  return ImageBuilder()
      .file(0, "notes")
      .blocks(308, {37, 38})
      .block(37, "first")
      .file(2, "todo", true)
      .blocks(344, {39})
      .bytes(65500, "tail");
}

// Only problems that -p may repair.
ImageBuilder preen_safe_damage() {
  // Three independent faults: an open flag of 7, block 40 allocated without an owner, and inode
  // 506 holding data outside any chain. Slot 3 of that inode names block 41, which is not marked
  // allocated, so a repair lets go of one block (40) and not two.
  return sound().entry(2, "todo", "344", "7").allocated({40}).slot(506, 3, "41");
}
// One problem -p may repair and one it may not.
ImageBuilder mixed_damage() { return sound().slot(308, 2, "12").allocated({40}); }
// Entry 1 lists block 37, which entry 0 already holds. Three files then share three distinct
// blocks, and a full repair brings that to four by giving entry 1 its own copy.
ImageBuilder shared_block() { return sound().file(1, "more").blocks(326, {37}); }

// One damaged image with what diskcheck should say about it, shared by the check-only and the
// repair-all tests.
struct Damage {
  const char* name;
  ImageBuilder image;
  // In the order diskcheck prints them, in the wording of -n and -y. The size of this list also
  // serves as the expected problem count.
  std::vector<std::string> lines;  // the problem lines
  int files_after;                 // the summary's counts after a full repair
  int blocks_after;
  // "-p" only when -p may repair every problem of the image; a single one that it may not repair
  // makes this "-y".
  const char* mode_to_repair;  // what the line after -n's summary names
};

const std::vector<Damage>& damages() {
  // Built on the first call and kept for the rest of the process, so callers may hold references
  // into it.
  static const std::vector<Damage> table = {
      {"preen-safe problems", preen_safe_damage(), {kT02, kB03, kI01}, 2, 3, "-p"},
      {"mixed problems", mixed_damage(), {kS01, kB03}, 2, 3, "-y"},
      {"block in two files", shared_block(), {kS02}, 3, 4, "-y"},
  };
  return table;
}

// Ends every line with a newline, the last one included. With no problem lines the result is the
// summary alone. When something follows the summary, callers pass the summary as the final element
// of `problem_lines` and the later line as `last`.
std::string with_summary(const std::vector<std::string>& problem_lines, const std::string& last) {
  std::string text;
  for (const std::string& line : problem_lines) {
    text += line + "\n";
  }
  return text + last + "\n";
}

class DiskcheckTest : public ImageTest {
 protected:
  // Installs `builder` with an old modification time, so that any write
  // by diskcheck shows in it.
  void install_aged(const ImageBuilder& builder) {
    // The image must be in place before its times are set, since writing it would bring the
    // modification time back to the present.
    install(builder);
    // The first element is the access time and the second the modification time; both are set to
    // second 1000000000.
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    // A fatal assertion here leaves only this helper, not the test that called it.
    ASSERT_EQ(utimensat(AT_FDCWD, kImage.c_str(), times, 0), 0);
  }
  // Checks the bytes and the modification time. The time catches what the bytes cannot: a write
  // that puts back the same contents.
  void expect_untouched(const Image& expected) {
    EXPECT_TRUE(SameOutside(expected, image()));
    EXPECT_EQ(stat_of(kImage).st_mtim.tv_sec, 1000000000) << "the image was written";
  }
};

// With nothing to repair, even -y must leave the file unwritten, and --backup must not create
// old.dat.
TEST_F(DiskcheckTest, CleanImageExitsZeroInEveryMode) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"-n"}, {"-p"}, {"-y"}, {"-y", "--backup", "old.dat"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    install_aged(sound());
    const Ran ran = diskcheck(args);
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, with_summary({}, summary(2, 3, 0, 0)));
    EXPECT_EQ(ran.err, "");
    expect_untouched(sound().image());
    // The listing must hold the image and nothing else, so a backup or a stray temporary file
    // would both show.
    EXPECT_EQ(folder_names(folder()), std::vector<std::string>{kImage}) << "made a backup";
  }
}

TEST_F(DiskcheckTest, CheckOnlyReportsEachProblemAndChangesNothing) {
  for (const Damage& d : damages()) {
    // No arguments at all must behave just as -n does.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-n"}}) {
      SCOPED_TRACE(std::string(d.name) + " " + ::testing::PrintToString(args));
      install_aged(d.image);
      const Ran ran = diskcheck(args);
      EXPECT_EQ(ran.status, 4);
      const Image& damaged = d.image.image();
      const int problems = static_cast<int>(d.lines.size());
      // The counts come from the damaged image, not from files_after and blocks_after, because
      // nothing was repaired. For the block in two files that means 3 blocks in use here, against
      // 4 after a repair.
      EXPECT_EQ(ran.out,
                with_summary(d.lines, summary(model::files_in_use(damaged),
                                              model::blocks_in_use(damaged), problems, 0)) +
                    left_line(problems, d.mode_to_repair) + "\n");
      EXPECT_EQ(ran.err, "");
      expect_untouched(d.image.image());
    }
  }
}

// -q drops the problem lines and the line about what is left, but the exit status still tells the
// outcome. It can stand alone, where the run only checks, or be joined to a mode as in -yq.
TEST_F(DiskcheckTest, QuietPrintsOnlyTheSummary) {
  install_aged(mixed_damage());
  Ran ran = diskcheck({"-q"});
  EXPECT_EQ(ran.status, 4);
  EXPECT_EQ(ran.out, with_summary({}, summary(2, 3, 2, 0)));
  expect_untouched(mixed_damage().image());

  // The damaged image is still in place, as the first run was shown not to touch it.
  ran = diskcheck({"-yq"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, with_summary({}, summary(2, 3, 2, 2)));
  EXPECT_EQ(ran.err, "");
}

// -y mends everything in place, changing only the bytes of the repairs,
// and a second run finds nothing.
TEST_F(DiskcheckTest, RepairAllThenASecondRunIsClean) {
  for (const Damage& d : damages()) {
    SCOPED_TRACE(d.name);
    install_aged(d.image);
    // Taken before the run, to show afterwards that the same file was written and not a new one
    // renamed over it.
    const ino_t inode = stat_of(kImage).st_ino;
    const int problems = static_cast<int>(d.lines.size());

    const Ran ran = diskcheck({"-y"});
    EXPECT_EQ(ran.status, 1);
    // Every problem is also counted as repaired, so no line about problems left follows the
    // summary.
    EXPECT_EQ(ran.out,
              with_summary(d.lines, summary(d.files_after, d.blocks_after, problems, problems)));
    EXPECT_EQ(ran.err, "");
    // The expected bytes come from running the repair on a copy in memory, so the program must
    // leave on disk exactly what check::repair_image() produces. The model then confirms
    // separately that no problem remains.
    Image expected = d.image.image();
    check::repair_image(expected, false, nullptr);
    EXPECT_TRUE(SameOutside(expected, image()));
    EXPECT_EQ(model::codes(model::problems(image())), std::vector<std::string>{});
    EXPECT_EQ(stat_of(kImage).st_ino, inode) << "replaced, not repaired in place";

    // A repaired image must count as sound: status 0 and the counts reached by the repair.
    const Ran again = diskcheck({});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, with_summary({}, summary(d.files_after, d.blocks_after, 0, 0)));
  }
}

TEST_F(DiskcheckTest, PreenRepairsOnlyTheSafeProblems) {
  install_aged(preen_safe_damage());
  Ran ran = diskcheck({"-p"});
  EXPECT_EQ(ran.status, 1);
  // The summary goes in as a problem line because the line about what was let go comes after it.
  EXPECT_EQ(ran.out, with_summary({kT02, kB03, kI01, summary(2, 3, 3, 3)}, kLetGoOfOneOfEach));
  // The result is the sound image except for one byte: sound() has entry 2 open, while the repair
  // of flag 7 marks it closed.
  Image expected = sound().image();
  expected[layout::entry_offset(2) + layout::kOpenFlagOffset] = '0';
  EXPECT_TRUE(SameOutside(expected, image()));
  EXPECT_EQ(diskcheck({}).status, 0);

  // Now one of two problems may be repaired. Block 40 is freed and slot 2 keeps its 12, so the
  // summary reads 2 problems, 1 repaired, and the status is 4 because one is left.
  install_aged(mixed_damage());
  ran = diskcheck({"-p"});
  EXPECT_EQ(ran.status, 4);
  EXPECT_EQ(ran.out, with_summary({kS01Left, kB03, summary(2, 3, 2, 1), kLetGoOfOneBlock},
                                  left_line(1, "-y")));
  EXPECT_EQ(ran.err, "");
  // Only the slot damage may remain, byte for byte, after the partial repair.
  EXPECT_TRUE(SameOutside(sound().slot(308, 2, "12").image(), image()));
  // A plain check now finds just the slot problem and names -y, since -p has already done what it
  // may.
  ran = diskcheck({});
  EXPECT_EQ(ran.status, 4);
  EXPECT_EQ(ran.out, with_summary({kS01, summary(2, 3, 1, 0)}, left_line(1, "-y")));
}

// Each mode's whole output: under -p a problem it may not repair is shown
// as left for -y, and whenever problems are left a last line says how
// many and which mode repairs them; -q prints the summary line alone.
TEST_F(DiskcheckTest, TheOutputSaysWhatIsLeftAndHowToGoOn) {
  struct Case {
    const char* name;
    ImageBuilder image;
    std::vector<std::string> args;
    int status;
    const char* out;
  };
  // The outputs are spelled out in full instead of being composed by summary() and left_line(), so
  // an error in those helpers cannot hide here. The rows cover singular and plural endings, and
  // the line about what was let go appears only where -p freed something.
  const Case cases[] = {
      {"one problem -p repairs, -n",
       sound().allocated({40}),
       {"-n"},
       4,
       "B03 block 40 is marked allocated but no file lists it (repair: mark it free)\n"
       "virtualDisk.dat: 2 files, 3 blocks in use, 1 problem, 0 repaired\n"
       "1 problem left; run diskcheck -p to repair it\n"},
      {"only problems -p repairs, -n",
       preen_safe_damage(),
       {},
       4,
       "T02 entry 2 has the open flag 7, neither 0 nor 1 (repair: mark it closed)\n"
       "B03 block 40 is marked allocated but no file lists it (repair: mark it free)\n"
       "I01 inode 506 holds data but is in no chain (repair: blank it)\n"
       "virtualDisk.dat: 2 files, 3 blocks in use, 3 problems, 0 repaired\n"
       "3 problems left; run diskcheck -p to repair them\n"},
      {"only problems -p repairs, -p",
       preen_safe_damage(),
       {"-p"},
       1,
       "T02 entry 2 has the open flag 7, neither 0 nor 1 (repair: mark it closed)\n"
       "B03 block 40 is marked allocated but no file lists it (repair: mark it free)\n"
       "I01 inode 506 holds data but is in no chain (repair: blank it)\n"
       "virtualDisk.dat: 2 files, 3 blocks in use, 3 problems, 3 repaired\n"
       "let go of 1 inode and 1 block that an interrupted write left\n"},
      {"mixed, -n",
       mixed_damage(),
       {"-n"},
       4,
       "S01 inode 308 slot 2 of entry 0 reads 12, which is no block a file can hold (repair: "
       "empty the slot)\n"
       "B03 block 40 is marked allocated but no file lists it (repair: mark it free)\n"
       "virtualDisk.dat: 2 files, 3 blocks in use, 2 problems, 0 repaired\n"
       "2 problems left; run diskcheck -y to repair them\n"},
      {"mixed, -p",
       mixed_damage(),
       {"-p"},
       4,
       "S01 inode 308 slot 2 of entry 0 reads 12, which is no block a file can hold (left for "
       "-y: empty the slot)\n"
       "B03 block 40 is marked allocated but no file lists it (repair: mark it free)\n"
       "virtualDisk.dat: 2 files, 3 blocks in use, 2 problems, 1 repaired\n"
       "let go of 1 block that an interrupted write left\n"
       "1 problem left; run diskcheck -y to repair it\n"},
      {"mixed, -y",
       mixed_damage(),
       {"-y"},
       1,
       "S01 inode 308 slot 2 of entry 0 reads 12, which is no block a file can hold (repair: "
       "empty the slot)\n"
       "B03 block 40 is marked allocated but no file lists it (repair: mark it free)\n"
       "virtualDisk.dat: 2 files, 3 blocks in use, 2 problems, 2 repaired\n"},
      {"two problems only -y repairs, -p",
       shared_block().slot(308, 2, "12"),
       {"-p"},
       4,
       "S01 inode 308 slot 2 of entry 0 reads 12, which is no block a file can hold (left for "
       "-y: empty the slot)\n"
       "S02 block 37 is listed by entry 0 and again by inode 326 slot 0 of entry 1 (left for -y: "
       "copy block 37 to block 40 for entry 1)\n"
       "virtualDisk.dat: 3 files, 3 blocks in use, 2 problems, 0 repaired\n"
       "2 problems left; run diskcheck -y to repair them\n"},
      {"mixed, -q",
       mixed_damage(),
       {"-q"},
       4,
       "virtualDisk.dat: 2 files, 3 blocks in use, 2 problems, 0 repaired\n"},
      {"mixed, -pq",
       mixed_damage(),
       {"-pq"},
       4,
       "virtualDisk.dat: 2 files, 3 blocks in use, 2 problems, 1 repaired\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install_aged(c.image);
    const Ran ran = diskcheck(c.args);
    EXPECT_EQ(ran.status, c.status);
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(ran.err, "");
  }
}

// The repairs that keep data, in each mode, on four files of 8 blocks:
// two chains that meet, a block two files list, names no file can be
// opened by and a deletion that did not finish, and the leftovers of an
// interrupted write, which -p lets go of and -y keeps.
TEST_F(DiskcheckTest, RepairsKeepTheDataFilesAndOrphansHold) {
  // Entry 0 now links to inode 542, which entry 3's chain also reaches, and its own second inode
  // 488 is cut off together with block 44. That leaves 31 of 32 blocks in use. With -y, copying
  // block 68 to 69 and gathering block 44 into a fifth file gives 33.
  const ImageBuilder meeting = four_files().link(308, 542);
  // Overwriting slot 0 of inode 326 loses the reference to block 45, so this one change causes two
  // problems: block 37 is listed twice and 45 is allocated without an owner.
  const ImageBuilder shared = four_files().slot(326, 0, "37");
  // Entry 1 takes the name of entry 0, entry 2 gets an empty name, and entry 3 gets first inode 0,
  // which makes it free while inode 362 still holds its data. So 3 files and 24 blocks are counted
  // until -y brings back the fourth, for 32.
  const ImageBuilder names = four_files()
                                 .entry(1, "alpha", "326", "0")
                                 .entry(2, "", "344", "0")
                                 .entry(3, "delta", "0", "0");
  // A chain of two inodes, 524 and 542, holds blocks 41 to 48 but belongs to no entry, and block
  // 60 is allocated without being listed anywhere.
  const ImageBuilder leftovers = sound()
                                     .blocks(524, {41, 42, 43, 44, 45, 46, 47})
                                     .link(524, 542)
                                     .blocks(542, {48})
                                     .allocated({60});
  const std::string kL03 =
      "L03 inode 362 of entry 3 links to inode 542 of entry 0's chain (repair: copy inode 542 and "
      "block 68 to inode 560 and block 69 for entry 3)";
  const std::string kGather488 =
      "I01 inode 488 holds data but is in no chain (repair: gather it into entry 4 as found-488)";
  const std::string kShared =
      "S02 block 37 is listed by entry 0 and again by inode 326 slot 0 of entry 1 (repair: copy "
      "block 37 to block 69 for entry 1)";
  const std::string kFree45 =
      "B03 block 45 is marked allocated but no file lists it (repair: mark it free)";
  // This and the other strings ending in "(" are completed in the table with "repair: ..." or
  // "left for -y: ...", depending on the mode.
  const std::string kT03 = "T03 entry 1 is named \"alpha\", as entry 0 is (";
  const std::string kT04 = "T04 entry 2 is in use but its name is empty (";
  const std::string kI02 = "I02 the first inode 362 of free entry 3 holds data (";
  const std::string kFree60 =
      "B03 block 60 is marked allocated but no file lists it (repair: mark it free)";
  const std::string kOrphans =
      "I01 inode 524 and the 1 further inode it links to hold data but are in no chain (";
  // Under -p, blanking the two orphan inodes leaves their eight blocks without an owner, and each
  // is then reported as a problem of its own. That makes 1 + 1 + 8 = 10 problems and, with block
  // 60, 9 blocks let go. Under -y the chain is gathered into a file, so only 2 problems are
  // reported.
  std::vector<std::string> preened_leftovers = {kFree60, kOrphans + "repair: blank them)"};
  for (int block = 41; block <= 48; ++block) {
    preened_leftovers.push_back("B03 block " + std::to_string(block) +
                                " is marked allocated but no file lists it (repair: mark it free)");
  }
  preened_leftovers.push_back(summary(2, 3, 10, 10));
  preened_leftovers.emplace_back("let go of 2 inodes and 9 blocks that an interrupted write left");
  struct Case {
    const char* name;
    // A reference to one of the builders above, which must outlive the table.
    const ImageBuilder& image;
    std::vector<std::string> args;
    int status;
    // Must not be empty: the check below splits off the last element to pass it to with_summary().
    std::vector<std::string> out;  // its lines
  };
  const Case cases[] = {
      {"two chains meet, -n",
       meeting,
       {},
       4,
       {kL03, kGather488, summary(4, 31, 2, 0), left_line(2, "-y")}},
      {"two chains meet, -p",
       meeting,
       {"-p"},
       4,
       {"L03 inode 362 of entry 3 links to inode 542 of entry 0's chain (left for -y: copy inode "
        "542 and block 68 to inode 560 and block 69 for entry 3)",
        "I01 inode 488 holds data but is in no chain (repair: blank it)",
        "B03 block 44 is marked allocated but no file lists it (repair: mark it free)",
        summary(4, 31, 3, 2), "let go of 1 inode and 1 block that an interrupted write left",
        left_line(1, "-y")}},
      {"two chains meet, -y", meeting, {"-y"}, 1, {kL03, kGather488, summary(5, 33, 2, 2)}},
      {"a block two files list, -y", shared, {"-y"}, 1, {kShared, kFree45, summary(4, 32, 2, 2)}},
      {"names and a deletion, -n",
       names,
       {"-n"},
       4,
       {kT03 + "repair: rename it found-0)", kT04 + "repair: rename it found-1)",
        kI02 + "repair: gather it into entry 3 as found-362)", summary(3, 24, 3, 0),
        left_line(3, "-y")}},
      {"names and a deletion, -p",
       names,
       {"-p"},
       4,
       {kT03 + "left for -y: rename it found-0)", kT04 + "left for -y: rename it found-1)",
        kI02 + "left for -y: gather it into entry 3 as found-362)", summary(3, 24, 3, 0),
        left_line(3, "-y")}},
      {"names and a deletion, -y",
       names,
       {"-y"},
       1,
       {kT03 + "repair: rename it found-0)", kT04 + "repair: rename it found-1)",
        kI02 + "repair: gather it into entry 3 as found-362)", summary(4, 32, 3, 3)}},
      {"an interrupted write's leftovers, -p", leftovers, {"-p"}, 1, preened_leftovers},
      {"an interrupted write's leftovers, -pq", leftovers, {"-pq"}, 1, {summary(2, 3, 10, 10)}},
      {"an interrupted write's leftovers, -y",
       leftovers,
       {"-y"},
       1,
       {kFree60, kOrphans + "repair: gather them into entry 1 as found-524)",
        summary(3, 11, 2, 2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install_aged(c.image);
    const Image before = c.image.image();
    const Ran ran = diskcheck(c.args);
    EXPECT_EQ(ran.status, c.status);
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(ran.out,
              with_summary(std::vector<std::string>(c.out.begin(), c.out.end() - 1), c.out.back()));
    // Status 1 claims that everything was mended, so the model and a second run must both find
    // nothing.
    if (c.status == 1) {
      EXPECT_EQ(model::codes(model::problems(image())), std::vector<std::string>{});
      EXPECT_EQ(diskcheck({}).status, 0);
    }
    // Limited to plain -y because -p blanks orphan inodes and frees their blocks, so their data
    // need not survive it.
    if (c.args == std::vector<std::string>{"-y"}) {
      // Every block of data the image held is still in some file.
      std::vector<std::string> kept;
      for (const model::File& file : model::files(image())) {
        for (int block : file.blocks) {
          kept.push_back(region(image(), layout::block_offset(block), layout::kBlockSize));
        }
      }
      // Blocks are matched by their bytes and not by number, since a repair may leave the data in
      // a copy under another number.
      for (int block : model::held_blocks(before)) {
        EXPECT_NE(std::find(kept.begin(), kept.end(),
                            region(before, layout::block_offset(block), layout::kBlockSize)),
                  kept.end())
            << "block " << block;
      }
    }
  }
  // The two reproductions in detail: both files keep their blocks.
  install_aged(meeting);
  ASSERT_EQ(diskcheck({"-y"}).status, 1);
  // Entry 3 reads as it did before the damage, although the second part of its chain is now the
  // copy in inode 560.
  EXPECT_EQ(model::contents(image(), 362), model::contents(four_files().image(), 362));
  // The gathered file is the last one listed, and it holds the single block that entry 0 lost.
  EXPECT_EQ(model::files(image()).back().name, "found-488");
  EXPECT_EQ(model::files(image()).back().blocks, std::vector<int>{44});
  install_aged(shared);
  ASSERT_EQ(diskcheck({"-y"}).status, 1);
  // Only slot 0 changes, from the shared block 37 to its copy in 69; the other seven blocks stay
  // where they were.
  EXPECT_EQ(model::blocks(image(), 326), (std::vector<int>{69, 46, 47, 48, 49, 50, 51, 52}));
  // The first 64 bytes are now entry 0's data, because the copy was made from block 37. Everything
  // from the second block on must still be the file's own original contents.
  EXPECT_EQ(model::contents(image(), 326)->substr(0, 7), "alpha 0");
  EXPECT_EQ(model::contents(image(), 326)->substr(64),
            model::contents(four_files().image(), 326)->substr(64));
}

TEST_F(DiskcheckTest, BackupHoldsTheWholeOldImage) {
  for (const char* flag : {"--backup", "--backup="}) {
    SCOPED_TRACE(flag);
    // An old.dat left by the previous round would make diskcheck refuse to run.
    std::filesystem::remove("old.dat");
    install_aged(shared_block());
    // "--backup" is 8 characters long, so flag[8] is the terminating zero in the first spelling
    // and '=' in the second. The file name is then a separate argument or joined to the flag.
    const std::vector<std::string> args =
        flag[8] == '=' ? std::vector<std::string>{"-y", std::string(flag) + "old.dat"}
                       : std::vector<std::string>{"-y", flag, "old.dat"};
    const Ran ran = diskcheck(args);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "");
    // Compared inside EXPECT_TRUE so that a mismatch does not print two whole images.
    EXPECT_TRUE(file_bytes("old.dat") == as_bytes(shared_block().image()))
        << "the backup is not the old image";
    EXPECT_EQ(diskcheck({}).status, 0);
  }

  // An existing file is never overwritten, and then nothing is repaired.
  install_aged(shared_block());
  // With the backup name taken, diskcheck must stop before the repair: the other file and the
  // image both stay as they were.
  write_bytes("old.dat", "keep me");
  const Ran refused = diskcheck({"-y", "--backup", "old.dat"});
  EXPECT_EQ(refused.status, 8);
  EXPECT_EQ(refused.err, "diskcheck: old.dat: File exists\n");
  EXPECT_EQ(file_bytes("old.dat"), "keep me");
  expect_untouched(shared_block().image());

  // When -p has nothing it may change, no backup is made.
  std::filesystem::remove("old.dat");
  // The only damage is a slot that -p may not touch, so the status is 4 and the folder holds just
  // the image.
  install_aged(sound().slot(308, 2, "12"));
  EXPECT_EQ(diskcheck({"-p", "--backup", "old.dat"}).status, 4);
  EXPECT_EQ(folder_names(folder()), std::vector<std::string>{kImage});
}

TEST_F(DiskcheckTest, ChangesDirectoryFirst) {
  std::filesystem::create_directory("disk");
  const Image damaged = mixed_damage().image();
  // The image exists only inside "disk", so a run that did not change directory would find none.
  write_bytes("disk/" + kImage, as_bytes(damaged));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-C", "disk"}, {"-Cdisk"}, {"-qC", "disk"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Ran ran = diskcheck(args);
    EXPECT_EQ(ran.status, 4);
    // Searches for the summary instead of comparing the whole output, because the -qC form prints
    // fewer lines than the other two.
    EXPECT_NE(ran.out.find(summary(2, 3, 2, 0)), std::string::npos) << ran.out;
    EXPECT_EQ(ran.err, "");
  }
  EXPECT_EQ(diskcheck({"-y", "-C", "disk"}).status, 1);
  EXPECT_EQ(diskcheck({"-C", "disk"}).status, 0);
  // Repairing inside "disk" must leave nothing behind in the outer folder.
  EXPECT_EQ(folder_names(folder()), std::vector<std::string>{"disk"});

  const Ran missing = diskcheck({"-C", "nowhere"});
  EXPECT_EQ(missing.status, 8);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "diskcheck: nowhere: No such file or directory\n");
}

TEST_F(DiskcheckTest, ImageItCannotReadIsAnOperationalError) {
  struct Case {
    const char* name;
    // The lambdas in the table capture nothing, so they convert to plain function pointers; kImage
    // is reachable because it has namespace scope.
    void (*make)();
    const char* reason;
  };
  // The short image is one byte under the full 65536. Opening a FIFO for reading normally waits
  // for a writer, so that row also requires diskcheck to return at all.
  const Case cases[] = {
      {"missing", [] {}, "No such file or directory"},
      {"65,535 bytes", [] { write_bytes(kImage, std::string(65535, '\0')); },
       "shorter than 65536 bytes"},
      {"a directory", [] { ASSERT_EQ(mkdir(kImage.c_str(), 0755), 0); }, "Is a directory"},
      {"a FIFO", [] { ASSERT_EQ(mkfifo(kImage.c_str(), 0644), 0); }, "not a regular file"},
  };
  const std::vector<std::vector<std::string>> modes = {
      {"-n"}, {"-y"}, {"-y", "--backup", "old.dat"}};
  for (const Case& c : cases) {
    for (const auto& args : modes) {
      SCOPED_TRACE(std::string(c.name) + " " + ::testing::PrintToString(args));
      // remove_all() and not remove() alone, since the same name may be a file, a directory or a
      // FIFO from the round before; each mode starts from a fresh one.
      std::filesystem::remove_all(kImage);
      c.make();
      const Ran ran = diskcheck(args);
      EXPECT_EQ(ran.status, 8);
      EXPECT_EQ(ran.out, "");
      EXPECT_EQ(ran.err, std::string("diskcheck: virtualDisk.dat: ") + c.reason + "\n");
      // The failure must come before the backup file is created.
      EXPECT_FALSE(std::filesystem::exists("old.dat"));
    }
  }
}

TEST_F(DiskcheckTest, UsageErrorsChangeNothing) {
  // Covers conflicting modes, unknown options, stray operands and missing values. --backup is
  // refused without a repairing mode, whether the mode is left out or is -n, and also when its
  // name is empty.
  const std::vector<std::vector<std::string>> cases = {{"-n", "-y"},
                                                       {"-y", "-p"},
                                                       {"-py"},
                                                       {"-x"},
                                                       {"--bogus"},
                                                       {"image"},
                                                       {"-"},
                                                       {"-C"},
                                                       {"-y", "--backup"},
                                                       {"--backup", "old.dat"},
                                                       {"-n", "--backup=old.dat"},
                                                       {"-y", "--backup="}};
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    install_aged(mixed_damage());
    const Ran ran = diskcheck(args);
    EXPECT_EQ(ran.status, 16);
    EXPECT_EQ(ran.out, "");
    // rfind() with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(ran.err.rfind("diskcheck: ", 0), 0u) << ran.err;
    expect_untouched(mixed_damage().image());
    EXPECT_EQ(folder_names(folder()), std::vector<std::string>{kImage});
  }
  // One mode named twice is no conflict.
  EXPECT_EQ(diskcheck({"-n", "-n"}).status, 4);
}

TEST_F(DiskcheckTest, HelpAndVersionTouchNothing) {
  // No image is installed, so --help and --version must succeed without one.
  const Ran help = diskcheck({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: diskcheck", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
  const Ran version = diskcheck({"--version"});
  EXPECT_EQ(version.status, 0);
  // regex_match() must consume the whole output. A dot does not match a newline, so each ".+\n" in
  // the last group takes one line that is not empty.
  EXPECT_TRUE(
      std::regex_match(version.out, std::regex("diskcheck \\(vdisk\\) [0-9]+\\.[0-9]+\\.[0-9]+\n"
                                               "Copyright .*\nLicense MIT.*\n(.+\n)*")))
      << version.out;
  EXPECT_TRUE(folder_names(folder()).empty());
}

// The image is opened once, under the lock its mode needs, and a repair
// writes each run of changed bytes once: here one bitmap byte and one open
// flag.
TEST_F(DiskcheckTest, RepairWritesOnlyTheChangedBytesUnderTheExclusiveLock) {
  const std::optional<std::string> strace = find_command("strace");
  if (!strace) {
    GTEST_SKIP() << "strace is not installed";
  }
  // Having the program is not enough, as a system may forbid tracing. A trial run on /bin/true
  // tells that apart from a failure of diskcheck.
  if (run_program(*strace, {"-o", "/dev/null", "/bin/true"}).status != 0) {
    GTEST_SKIP() << "strace cannot trace here";
  }
  const std::string trace = folder() + "/trace.txt";
  struct Case {
    const char* mode;
    const char* lock;
    // The arguments of each write after the descriptor: bytes, count and offset. For -y these are
    // the character 0 as entry 2's open flag at offset 180, and the bitmap byte "p" (0x70) at
    // offset 4, whose three set bits fit blocks 37 to 39 once block 40 is freed. The empty list
    // for -n means no write at all.
    std::vector<std::string> writes;
  };
  const Case cases[] = {
      {"-n", "LOCK_SH", {}},
      {"-y", "LOCK_EX", {"\"0\", 1, 180)", "\"p\", 1, 4)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    install(sound().entry(2, "todo", "344", "7").allocated({40}));
    // LeakSanitizer does not work in a traced process, so leak detection is switched off for the
    // child in case the build uses AddressSanitizer.
    const Ran ran =
        run_program(*strace, {"-E", "ASAN_OPTIONS=detect_leaks=0", "-e",
                              "trace=openat,flock,pwrite64", "-o", trace, kDiskcheck, c.mode});
    EXPECT_EQ(ran.status, c.mode[1] == 'n' ? 4 : 1) << ran.err;
    const std::string text = file_bytes(trace);
    std::filesystem::remove(trace);
    std::vector<std::string> writes;
    int openings = 0;
    std::istringstream lines_of(text);
    std::string line;
    while (std::getline(lines_of, line)) {
      // Among the traced calls only openat shows a path, so each line with the quoted image name
      // is one opening.
      openings += line.find("\"virtualDisk.dat\"") != std::string::npos ? 1 : 0;
      if (line.rfind("pwrite64(", 0) == 0) {
        // From `pwrite64(3, "p", 1, 4) = 1` this keeps `"p", 1, 4)`. The descriptor is dropped
        // because its number may vary, and the closing parenthesis is sought backwards from " = "
        // so that one inside the written data is not taken for it.
        const std::size_t comma = line.find(", ");
        const std::size_t close = line.rfind(')', line.rfind(" = "));
        writes.push_back(line.substr(comma + 2, close + 1 - (comma + 2)));
      }
    }
    EXPECT_EQ(openings, 1) << text;
    // The lock name must stand between ", " and ")", so a call that combined it with another flag
    // would not match.
    EXPECT_NE(text.find(std::string(", ") + c.lock + ")"), std::string::npos) << text;
    // Both lists are sorted because the order of the writes is not fixed. A byte written twice
    // would still show as an extra element.
    std::sort(writes.begin(), writes.end());
    std::vector<std::string> expected = c.writes;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(writes, expected) << text;
  }
}

}  // namespace
}  // namespace vdisk::testing
