// Crash consistency: a script of file operations, and diskcheck's repair,
// interrupted at every write they make.
//
// What the order of writes guarantees: a killed process. Each operation
// sends its changes at its end in at most three transfers: the blocks'
// contents; the bitmap bits that come on with the file table and inodes
// (the bitmap first by address); the bits that go. The two of metadata lie
// in the first 2,304 bytes, within one 4 KiB page, so a process killed at
// any moment has made each of them whole or not at all, and the kernel
// keeps the ones it made;
// the contents may cross pages and land in part, which is as harmless as
// not landing (no bit or slot names those blocks yet). That is the power
// cut below: writes 1 .. k land, the rest never happen. Then the image
// holds at worst blocks marked allocated that no file lists (B03) and
// further inodes that no chain reaches (I01), `diskcheck -p` makes it
// clean, every file the interrupted operation did not touch reads back
// exactly, the interrupted file's bytes are each old, new or zero, and the
// library works on the result. A diskcheck killed while it writes its
// repairs back (through the same write-back: a copied block before its bit
// and its slot) leaves the problems it had not yet repaired and at worst
// B03 and I01, and a second `diskcheck -y` makes the image clean, exactly
// as one uninterrupted repair would, with every block of data kept.
//
// What it does not guarantee: power loss before the writes reach the
// device. Nothing is flushed (no fsync), so the device may keep any subset
// of the writes in any order, and a write across a sector boundary may
// land in part. Writes lost out of order are not covered at all. For loss
// in order with the last write cut short (a torn write: only its first j
// bytes land, the fields before the tear whole and those after it old; so
// bits that come on land before the table and inodes that name them), the
// tests below show:
//   - torn block contents are as harmless as a power cut: they land before
//     the bitmap or a slot names the blocks;
//   - a torn decimal field is a shorter number, never a valid one: a slot
//     of one digit names no data block (S01), a link of one to three digits
//     no further inode (L01), a ufid field "3" or "30" is not its entry's
//     own, nor is "008", what a deletion's "0" makes of "308" (T01); the
//     torn blanking of an inode empties its first slots and leaves later
//     ones behind the end of the file (S03); a deletion torn after its
//     entry leaves the entry free and its inodes as they were (I02); a
//     deletion whose bytes land on the entry's name but not on its ufid
//     field leaves the file in place, whole, under the empty name (T04).
//     The checker reports each of these, and `diskcheck -y` makes the image
//     clean, losing no more than the interrupted operation's part of its
//     file and keeping what the operation left (the deleted file, the file
//     under no name, an orphan's blocks) as found files;
//   - diskcheck's write-back torn at any write, or failing at any transfer,
//     is finished by a second `diskcheck -y`, with every block of data the
//     damaged image held still in a file and every byte that neither repair
//     wrote as it was.
// The tests' model of the disk judges every image here; the checker must
// agree with it on whether a crash did harm.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "check.h"
#include "contents.h"
#include "differences.h"
#include "disk_image.h"
#include "disk_model.h"
#include "diskcheck.h"
#include "fault_image.h"
#include "file_table.h"
#include "image_builder.h"
#include "image_test.h"
#include "layout.h"
#include "memory_image.h"
#include "messages.h"
#include "write_back.h"

namespace vdisk::testing {
namespace {

using Files = std::map<std::string, std::string>;  // name -> contents

std::string pattern(char first, int length) {
  std::string bytes;
  for (int i = 0; i < length; ++i) {
    bytes.push_back(static_cast<char>(first + i % 23));
  }
  return bytes;
}

const std::string kNotesData = pattern('a', 1000);
const std::string kOverwrite = pattern('A', 100);
const std::string kTodoData = pattern('0', 200);
const std::string kTodoMore = pattern('!', 300);

// The bytes of a file after writing `data` at `position`.
void model_write(std::string& file, const std::string& data, std::size_t position) {
  file = model::after_write(file, data, position);
}

// One operation of the script: what it does through the image it is
// given, which file it touches, and what it does to the model.
struct Step {
  const char* name;
  const char* file;
  std::function<Status(DiskImage&)> run;
  std::function<void(Files&)> model;
};

Status write_text(DiskImage& image, int ufid, const std::string& data, int position) {
  return write_file(image, ufid, reinterpret_cast<const unsigned char*>(data.data()),
                    static_cast<int>(data.size()), position);
}

// diskshell's undo and redo of one operation, as the shell keeps them:
// the image before and after the operation, read through the opening it
// ran on, and every run of bytes that differs written back (or again)
// through a write-back of its own.
struct Undo {
  Image before{};
  Image after{};
};

// `operation`, noting in `undo` what it changed.
std::function<Status(DiskImage&)> recorded(std::shared_ptr<Undo> undo,
                                           std::function<Status(DiskImage&)> operation) {
  return [undo, operation](DiskImage& image) {
    VDISK_TRY(image.read(0, std::span(undo->before).first(layout::kUsedSize)));
    VDISK_TRY(operation(image));
    return image.read(0, std::span(undo->after).first(layout::kUsedSize));
  };
}

// Puts back the bytes from before the operation (`back`), or those after.
std::function<Status(DiskImage&)> take(std::shared_ptr<Undo> undo, bool back) {
  return [undo, back](DiskImage& image) {
    return back ? write_differences(image, undo->after, undo->before)
                : write_differences(image, undo->before, undo->after);
  };
}

// The script, with the ufids that its opens return kept in `ufids`.
std::vector<Step> script(std::map<std::string, int>& ufids) {
  const auto undo = std::make_shared<Undo>();
  auto create = [](const char* name) {
    return [name](DiskImage& image) {
      int result = 0;
      return create_file(image, name, result);
    };
  };
  auto open = [&ufids](const char* name) {
    return [name, &ufids](DiskImage& image) { return open_file(image, name, ufids[name]); };
  };
  return {
      {"create notes", "notes", create("notes"), [](Files& f) { f["notes"] = ""; }},
      {"open notes", "notes", open("notes"), [](Files&) {}},
      {"write 1,000 bytes at 0", "notes",
       [&ufids](DiskImage& image) { return write_text(image, ufids["notes"], kNotesData, 0); },
       [](Files& f) { model_write(f["notes"], kNotesData, 0); }},
      {"overwrite 100 bytes at 64", "notes",
       [&ufids](DiskImage& image) { return write_text(image, ufids["notes"], kOverwrite, 64); },
       [](Files& f) { model_write(f["notes"], kOverwrite, 64); }},
      {"create todo", "todo", create("todo"), [](Files& f) { f["todo"] = ""; }},
      {"open todo", "todo", open("todo"), [](Files&) {}},
      {"write 200 bytes to todo", "todo",
       [&ufids](DiskImage& image) { return write_text(image, ufids["todo"], kTodoData, 0); },
       [](Files& f) { model_write(f["todo"], kTodoData, 0); }},
      {"delete notes", "notes",
       [](DiskImage& image) {
         int result = 0;
         return delete_file(image, "notes", result);
       },
       [](Files& f) { f.erase("notes"); }},
      // The new blocks are those notes left, with its bytes; undo frees
      // them again and puts those bytes back, which no file may hold.
      {"write 300 more bytes to todo", "todo",
       recorded(
           undo,
           [&ufids](DiskImage& image) { return write_text(image, ufids["todo"], kTodoMore, 256); }),
       [](Files& f) { model_write(f["todo"], kTodoMore, 256); }},
      {"undo the write", "todo", take(undo, true),
       [](Files& f) { f["todo"] = model::after_write("", kTodoData, 0); }},
      {"redo the write", "todo", take(undo, false),
       [](Files& f) { model_write(f["todo"], kTodoMore, 256); }},
      {"undo it again", "todo", take(undo, true),
       [](Files& f) { f["todo"] = model::after_write("", kTodoData, 0); }},
  };
}

// Passes every transfer on and notes the range of every write.
class WriteLog final : public DiskImage {
 public:
  explicit WriteLog(DiskImage& below) : below_(below) {}
  ~WriteLog() = default;

  Status read(std::size_t offset, std::span<unsigned char> out) override {
    return below_.read(offset, out);
  }
  Status write(std::size_t offset, std::span<const unsigned char> data) override {
    writes.push_back({offset, data.size()});
    return below_.write(offset, data);
  }

  std::vector<Range> writes;

 private:
  DiskImage& below_;
};

// Runs the script on `image` with the faults that `arm` sets, each
// operation on a write-back of its own as the public functions stack
// them. The steps after a cut still run, as in a process whose writes no
// longer reach the disk. Returns the number of writes asked for before
// each step and after the last one; `writes` receives the range of each
// write that reached the image.
std::vector<int> run_script(Image& image, const std::function<void(FaultImage&)>& arm,
                            std::vector<Range>* writes = nullptr) {
  MemoryImage memory(image);
  WriteLog log(memory);
  FaultImage disk(log);
  arm(disk);
  std::map<std::string, int> ufids;
  std::vector<int> marks;
  std::vector<std::string> failed;
  const Output output = capture([&] {
    for (const Step& step : script(ufids)) {
      marks.push_back(disk.writes());
      if (!with_write_back(disk, step.run).is_ok()) {
        failed.emplace_back(step.name);
      }
    }
    marks.push_back(disk.writes());
  });
  EXPECT_EQ(failed, std::vector<std::string>{}) << "steps whose transfers failed";
  EXPECT_EQ(output.err, "");
  EXPECT_FALSE(memory.strayed());
  if (writes != nullptr) {
    *writes = log.writes;
  }
  return marks;
}

std::vector<int> run_script_cut_after(Image& image, int cut) {
  return run_script(image, [cut](FaultImage& disk) { disk.cut_power_after(cut); });
}

// The names of the entries in use, in table order.
std::vector<std::string> names_in_use(const Image& image) {
  std::vector<std::string> names;
  for (const model::File& file : model::files(image)) {
    names.push_back(file.name);
  }
  return names;
}

// The bytes of the first file in use named `name`, by the tests' model.
// Null when no entry in use bears the name; a file whose slots name what
// is no block of the disk reads as that sentence.
std::optional<std::string> read_back(const Image& image, const std::string& name) {
  const int entry = model::entry_named(image, name);
  if (entry < 0) {
    return std::nullopt;
  }
  return model::contents(image, layout::entry_ufid(entry))
      .value_or("(a slot names no block of the disk)");
}

// The size the library gives for the file named `name`, or -1.
int size_of(Image image, const std::string& name) {
  MemoryImage memory(image);
  const int entry = model::entry_named(image, name);
  if (entry < 0) {
    return -1;
  }
  int size = -1;
  const Output output =
      capture([&] { EXPECT_TRUE(file_size(memory, layout::entry_ufid(entry), size).is_ok()); });
  EXPECT_EQ(output.out, "");
  return size;
}

// The model's code of the same name as a code of the checker's.
model::Code as_model_code(check::Code code) {
  for (int c = 0; c <= static_cast<int>(model::Code::kI02); ++c) {
    const auto candidate = static_cast<model::Code>(c);
    if (std::string(model::code_name(candidate)) == check::code_name(code)) {
      return candidate;
    }
  }
  ADD_FAILURE() << "the model has no code " << check::code_name(code);
  return model::Code::kT01;
}

// The codes the checker reports, and its lines as diskcheck prints them.
class Codes final : public check::Sink {
 public:
  ~Codes() = default;
  void problem(const check::Problem& problem) override {
    found.insert(as_model_code(problem.code));
    lines += std::string(check::code_name(problem.code)) + " " + problem.text.data() +
             " (repair: " + problem.repair.data() + ")\n";
  }
  std::set<model::Code> found;
  std::string lines;
};

// The codes of the problems the tests' model finds.
std::set<model::Code> model_codes(const Image& image) {
  std::set<model::Code> codes;
  for (const model::Problem& problem : model::problems(image)) {
    codes.insert(problem.code);
  }
  return codes;
}

bool any_harmful(const std::set<model::Code>& codes) {
  return std::any_of(codes.begin(), codes.end(),
                     [](model::Code code) { return !model::left_by_a_crash(code); });
}

std::string code_list(const std::set<model::Code>& codes) {
  std::string text;
  for (model::Code code : codes) {
    text.append(text.empty() ? "" : " ").append(model::code_name(code));
  }
  return text;
}

// Passes when each byte of `bytes` is the byte at its position in `old` or
// in `now`, or zero, and `bytes` is no longer than the longer of the two.
::testing::AssertionResult OldNewOrZero(const std::string& bytes, const std::string& old,
                                        const std::string& now) {
  if (bytes.size() > std::max(old.size(), now.size())) {
    return ::testing::AssertionFailure()
           << bytes.size() << " bytes, more than old " << old.size() << " and new " << now.size();
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const bool is_old = i < old.size() && bytes[i] == old[i];
    const bool is_new = i < now.size() && bytes[i] == now[i];
    if (!is_old && !is_new && bytes[i] != '\0') {
      return ::testing::AssertionFailure()
             << "byte " << i << " is " << static_cast<int>(bytes[i]) << ", neither old, new nor 0";
    }
  }
  return ::testing::AssertionSuccess();
}

// The library on an image after a crash and its repair: a new file is
// created, written and read back, the image stays clean, and every other
// file keeps its bytes.
void expect_library_works(const Image& repaired) {
  Image image = repaired;
  MemoryImage memory(image);
  const std::string data = pattern('k', 100);
  int created = -1;
  int ufid = 0;
  const auto call = [&memory](const std::function<Status(DiskImage&)>& operation) {
    EXPECT_TRUE(with_write_back(memory, operation).is_ok());
  };
  const Output output = capture([&] {
    call([&](DiskImage& disk) { return create_file(disk, "fresh", created); });
    call([&](DiskImage& disk) { return open_file(disk, "fresh", ufid); });
    call([&](DiskImage& disk) { return write_text(disk, ufid, data, 0); });
    call([&](DiskImage& disk) { return read_file(disk, ufid, static_cast<int>(data.size()), 0); });
  });
  EXPECT_EQ(created, 0);
  std::string expected = repeated(messages::kNotOnDisk, layout::kSlotsPerInode);
  const int fresh = model::entry_named(image, "fresh");
  const std::vector<int> blocks =
      fresh < 0 ? std::vector<int>{} : model::blocks(image, layout::entry_ufid(fresh));
  ASSERT_EQ(blocks.size(), 2u) << "the new file's blocks";
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const std::string contents = data.substr(b * layout::kBlockSize, layout::kBlockSize);
    expected +=
        "read block " + std::to_string(blocks[b]) + "\nstring of that block=" + contents + "\n";
  }
  EXPECT_EQ(output.out, expected);
  EXPECT_EQ(output.err, "");
  EXPECT_FALSE(memory.strayed());
  std::string written = data;
  written.resize(2 * layout::kBlockSize, '\0');
  EXPECT_EQ(read_back(image, "fresh"), written);
  EXPECT_EQ(model_codes(image), std::set<model::Code>{});
  for (const std::string& name : names_in_use(repaired)) {
    EXPECT_EQ(read_back(image, name), read_back(repaired, name)) << name;
  }
}

// Where a crash struck the script: the model before the step it
// interrupted (or after the last step whose writes all landed), after
// that step, and the step itself.
struct Point {
  Files before;
  Files after;
  const Step* interrupted = nullptr;
};

// The point where writes 1 .. `landed` landed whole and, when `part`,
// some bytes of the next one.
Point point_at(const std::vector<Step>& steps, const std::vector<int>& marks, int landed,
               bool part) {
  Point point;
  for (std::size_t s = 0; s < steps.size(); ++s) {
    if (marks[s + 1] <= landed) {
      steps[s].model(point.before);
    } else if (marks[s] < landed + (part ? 1 : 0)) {
      point.interrupted = &steps[s];
    }
  }
  point.after = point.before;
  if (point.interrupted != nullptr) {
    point.interrupted->model(point.after);
  }
  return point;
}

// Passes when `bytes` is whole blocks and each of them is a block of `old`
// or of `now` (at any place: a found file holds blocks an interrupted
// operation left, wherever they were) or zeros.
::testing::AssertionResult BlocksOfOldOrNew(const std::string& bytes, const std::string& old,
                                            const std::string& now) {
  const std::size_t size = layout::kBlockSize;
  if (bytes.size() % size != 0) {
    return ::testing::AssertionFailure() << bytes.size() << " bytes, not whole blocks";
  }
  for (std::size_t at = 0; at < bytes.size(); at += size) {
    const std::string block = bytes.substr(at, size);
    bool known = block == std::string(size, '\0');
    for (const std::string* file : {&old, &now}) {
      for (std::size_t from = 0; from + size <= file->size() && !known; from += size) {
        known = file->compare(from, size, block) == 0;
      }
    }
    if (!known) {
      return ::testing::AssertionFailure() << "block " << at / size << " of the file is new";
    }
  }
  return ::testing::AssertionSuccess();
}

// What an image holds beside the files of the model.
struct Leftovers {
  bool nameless = false;  // a torn deletion's file, whole, under the empty name
  int found = 0;          // found files a repair made of what an interrupted operation left
};

// Checks the files of `image` against the point: every file the
// interrupted step does not touch reads back exactly, no file appears
// that the model does not hold but the leftovers of the interrupted step,
// and (when `read_interrupted`) the interrupted file's bytes are each old,
// new or zero. The leftovers: the file of a torn deletion under no name,
// and the found files (found-N) a repair made, which hold only blocks of
// the interrupted file, old or new.
Leftovers expect_files(const Image& image, const Point& point, bool read_interrupted) {
  const std::string interrupted = point.interrupted != nullptr ? point.interrupted->file : "";
  for (const char* name : {"notes", "todo"}) {
    if (name == interrupted) {
      continue;
    }
    SCOPED_TRACE(name);
    const auto expected = point.after.find(name);
    if (expected == point.after.end()) {
      EXPECT_EQ(read_back(image, name), std::nullopt);
    } else {
      EXPECT_EQ(read_back(image, name), expected->second);
    }
  }
  const std::vector<std::string> names = names_in_use(image);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size())
      << "a name used twice";
  const bool deleting = point.interrupted != nullptr && point.before.contains(interrupted) &&
                        !point.after.contains(interrupted);
  const auto old = point.before.find(interrupted);
  const auto now = point.after.find(interrupted);
  const std::string old_bytes = old != point.before.end() ? old->second : "";
  const std::string new_bytes = now != point.after.end() ? now->second : "";
  Leftovers leftovers;
  for (std::size_t e = 0; e < names.size(); ++e) {
    const std::string& name = names[e];
    if (name == interrupted || point.after.contains(name)) {
      continue;
    }
    if (name.empty() && deleting && read_back(image, name) == point.before.at(interrupted)) {
      leftovers.nameless = true;
      continue;
    }
    const model::File file = model::files(image)[e];
    if (name.rfind("found-", 0) == 0 && point.interrupted != nullptr && file.contents) {
      EXPECT_TRUE(BlocksOfOldOrNew(*file.contents, old_bytes, new_bytes)) << name;
      ++leftovers.found;
      continue;
    }
    ADD_FAILURE() << "a file '" << name << "' that the model does not hold";
  }
  if (read_interrupted && point.interrupted != nullptr) {
    SCOPED_TRACE(std::string("interrupted file ") + interrupted);
    const auto bytes = read_back(image, interrupted);
    if (!bytes) {
      EXPECT_TRUE(old == point.before.end() || now == point.after.end())
          << "the interrupted file is gone";
    } else {
      EXPECT_TRUE(OldNewOrZero(*bytes, old_bytes, new_bytes));
    }
  }
  return leftovers;
}

// What a crash left, as the checks below judged it.
struct Verdict {
  std::set<model::Code> codes;  // the model's
  bool harmful = false;         // a problem other than B03 and I01
  bool nameless = false;        // a torn deletion's file of no name
  int found = 0;                // found files that -y made of what the crash left
};

// Judges the image a crash at `point` left, by the tests' model. Only
// harmless problems: the image's files are as the point says, and -p
// makes it clean. Any other problem: the checker sees one too, -y makes
// the image clean, and its files are then as the point says, with what
// the interrupted operation left (a file under no name, a deletion's
// first inode, an orphan) kept as found files. Either way the library
// works on the repaired image.
Verdict judge(const Image& image, const Point& point) {
  SCOPED_TRACE(std::string("interrupted: ") +
               (point.interrupted != nullptr ? point.interrupted->name : "none"));
  Verdict verdict;
  verdict.codes = model_codes(image);
  verdict.harmful = any_harmful(verdict.codes);
  Codes checker;
  check::check_image(image, &checker);
  EXPECT_EQ(any_harmful(checker.found), verdict.harmful)
      << "the checker finds " << code_list(checker.found) << ", the model "
      << code_list(verdict.codes);

  Image repaired = image;
  EXPECT_EQ(check::repair_image(repaired, !verdict.harmful, nullptr).problems, 0);
  EXPECT_EQ(model_codes(repaired), std::set<model::Code>{});
  // A damaged chain may name any block, so only the files that the tear
  // did not touch are read before the repair.
  const Leftovers before = expect_files(image, point, !verdict.harmful);
  EXPECT_EQ(before.found, 0);
  verdict.nameless = before.nameless;
  const Leftovers after = expect_files(repaired, point, true);
  EXPECT_FALSE(after.nameless) << "a file under no name after the repair";
  EXPECT_TRUE(!verdict.nameless || after.found > 0) << "the file under no name is gone";
  EXPECT_TRUE(verdict.harmful || after.found == 0) << "-p made a found file";
  verdict.found = after.found;
  for (const auto& [name, bytes] : point.after) {
    if (point.interrupted == nullptr || name != point.interrupted->file) {
      EXPECT_EQ(size_of(repaired, name), static_cast<int>(bytes.size())) << name;
    }
  }
  expect_library_works(repaired);
  return verdict;
}

// SameOutside for ranges known only at run time.
::testing::AssertionResult SameOutsideAll(const Image& before, const Image& after,
                                          const std::vector<Range>& owned) {
  for (std::size_t i = 0; i < before.size(); ++i) {
    const bool is_owned = std::any_of(owned.begin(), owned.end(), [i](const Range& range) {
      return i >= range.offset && i < range.offset + range.size;
    });
    if (!is_owned && before[i] != after[i]) {
      return ::testing::AssertionFailure() << "byte " << i << " differs";
    }
  }
  return ::testing::AssertionSuccess();
}

// True when two problems are the same problem at the same place.
bool same_place(const model::Problem& a, const model::Problem& b) {
  return a.code == b.code && a.offset == b.offset && a.size == b.size && a.bits == b.bits;
}

// What a write of the script puts on the disk, from where it begins: each
// is one phase of an operation's write-back.
std::string kind_of(const Range& write) {
  if (write.offset >= layout::kMetadataSize) {
    return "block contents";
  }
  if (write.offset < layout::kTableOffset) {
    return write.offset + write.size <= layout::kTableOffset ? "bitmap"
                                                             : "bitmap, table and inodes";
  }
  return write.offset < static_cast<std::size_t>(layout::kFirstInode) ? "table and inodes"
                                                                      : "inodes";
}

TEST(FaultImageTest, LosesEveryWriteAfterTheCut) {
  Image bytes{};
  MemoryImage memory(bytes);
  FaultImage disk(memory);
  disk.cut_power_after(2);
  const unsigned char one[] = {1};
  const unsigned char two[] = {2};
  const unsigned char three[] = {3};
  EXPECT_TRUE(disk.write(10, one).is_ok());
  EXPECT_TRUE(disk.write(11, two).is_ok());
  EXPECT_TRUE(disk.write(12, three).is_ok());
  EXPECT_TRUE(disk.write(10, three).is_ok());
  unsigned char back[3] = {};
  EXPECT_TRUE(disk.read(10, back).is_ok());
  EXPECT_EQ(std::string(back, back + 3), std::string("\1\2\0", 3));
  EXPECT_EQ(disk.writes(), 4);
  EXPECT_EQ(disk.lost_writes(), 2);
  EXPECT_EQ(disk.reads(), 1);
  EXPECT_EQ(disk.transfers(), 5);
  EXPECT_EQ(memory.writes(), 2);

  FaultImage never(memory);
  EXPECT_TRUE(never.write(12, three).is_ok());
  EXPECT_EQ(bytes[12], 3);
  EXPECT_EQ(never.lost_writes(), 0);
  EXPECT_EQ(disk.writes(), 4) << "the counters belong to each wrapper";
}

// The clean run of the script: where each step's writes begin, and the
// range of every write.
struct CleanRun {
  std::vector<int> marks;
  std::vector<Range> writes;
  std::vector<Step> steps;
  std::map<std::string, int> ufids;
};

void run_clean(CleanRun& run) {
  Image clean{};
  run.marks = run_script(
      clean, [](FaultImage&) {}, &run.writes);
  run.steps = script(run.ufids);
  ASSERT_GT(run.marks.back(), 0);
  ASSERT_EQ(run.marks.size(), run.steps.size() + 1);
  ASSERT_EQ(run.writes.size(), static_cast<std::size_t>(run.marks.back()));
  Files model;
  for (const Step& step : run.steps) {
    step.model(model);
  }
  EXPECT_EQ(model_codes(clean), std::set<model::Code>{});
  EXPECT_EQ(read_back(clean, "todo"), model["todo"]);
  EXPECT_EQ(read_back(clean, "notes"), std::nullopt);
}

TEST(CrashTest, EveryCutLeavesOnlyHarmlessProblems) {
  CleanRun run;
  ASSERT_NO_FATAL_FAILURE(run_clean(run));
  const int total = run.marks.back();

  int with_unlisted_block = 0;
  int with_orphan_inode = 0;
  for (int cut = 1; cut <= total; ++cut) {
    SCOPED_TRACE("power cut after write " + std::to_string(cut) + " of " + std::to_string(total));
    Image image{};
    run_script_cut_after(image, cut);
    const Verdict verdict = judge(image, point_at(run.steps, run.marks, cut, false));
    EXPECT_FALSE(verdict.harmful) << "problems " << code_list(verdict.codes);
    EXPECT_FALSE(verdict.nameless);
    with_unlisted_block += verdict.codes.contains(model::Code::kB03) ? 1 : 0;
    with_orphan_inode += verdict.codes.contains(model::Code::kI01) ? 1 : 0;
  }
  // The model must see what a crash leaves, or the loop above proves
  // nothing. (Orphan inodes need a cut between a chain's link and its new
  // inode's slots, which one transfer of table and inodes never makes;
  // the torn writes below make them.)
  EXPECT_GT(with_unlisted_block, 0);
  std::printf("power cuts tried: %d (blocks left allocated after %d, orphan inodes after %d)\n",
              total, with_unlisted_block, with_orphan_inode);
  RecordProperty("cut_points", total);
}

TEST(CrashTest, EveryTornWriteIsHarmlessOrDetected) {
  CleanRun run;
  ASSERT_NO_FATAL_FAILURE(run_clean(run));
  const int total = run.marks.back();

  int tears = 0;
  int detected = 0;
  int unseen_nameless = 0;
  int kept_as_found = 0;
  std::map<std::string, int> by_kind;   // kind of write -> tears
  std::map<std::string, int> outcomes;  // "kind: codes" -> tears
  for (int k = 1; k <= total; ++k) {
    const Range& write = run.writes[static_cast<std::size_t>(k - 1)];
    const std::string kind = kind_of(write);
    for (std::size_t keep = 0; keep < write.size; ++keep) {
      SCOPED_TRACE("write " + std::to_string(k) + " of " + std::to_string(total) + " (" + kind +
                   " at " + std::to_string(write.offset) + ") torn after " + std::to_string(keep) +
                   " of " + std::to_string(write.size) + " bytes");
      ++tears;
      ++by_kind[kind];
      Image image{};
      run_script(image, [k, keep](FaultImage& disk) { disk.tear_write(k, keep); });
      const Verdict verdict = judge(image, point_at(run.steps, run.marks, k - 1, keep > 0));
      if (verdict.harmful) {
        ++detected;
        EXPECT_NE(kind, "block contents") << "torn block contents must be harmless";
        EXPECT_GT(keep, 0u) << "a write that did not land at all is a power cut";
      }
      if (verdict.nameless) {
        EXPECT_EQ(kind, "table and inodes")
            << "only a torn deletion of an entry leaves a nameless file";
        unseen_nameless += verdict.harmful ? 0 : 1;
      }
      kept_as_found += verdict.found > 0 ? 1 : 0;
      if (verdict.harmful || verdict.nameless) {
        ++outcomes[kind + ": " +
                   (verdict.harmful ? code_list(verdict.codes) : "no problem the check sees") +
                   (verdict.nameless ? ", the file under no name" : "") +
                   (verdict.found > 0 ? ", kept as a found file" : "")];
      }
    }
  }
  // Torn fields must be seen, or the loop above proves nothing about them.
  EXPECT_GT(detected, 0);
  // A file left under the empty name is seen (T04) and renamed.
  EXPECT_EQ(unseen_nameless, 0);
  // A torn deletion's file is kept, and the loop shows it.
  EXPECT_GT(kept_as_found, 0);
  std::string kinds;
  for (const auto& [kind, count] : by_kind) {
    kinds += (kinds.empty() ? "" : ", ") + kind + " " + std::to_string(count);
  }
  std::printf(
      "torn writes tried: %d (%s); damage detected after %d, kept as found files after %d\n", tears,
      kinds.c_str(), detected, kept_as_found);
  for (const auto& [outcome, count] : outcomes) {
    std::printf("  torn %s: %d\n", outcome.c_str(), count);
  }
  RecordProperty("torn_writes", tears);
}

// diskcheck's repairs of `old` into `repaired`, written through `image`
// as diskcheck sends them through its opening.
Status write_changes(DiskImage& image, const check::ImageBytes& old,
                     const check::ImageBytes& repaired) {
  static std::array<ByteRun, check::kMostRepairRuns> runs;
  return write_runs(image, std::span(runs).first(check::repair_runs(old, repaired, runs)));
}

// A damaged image for diskcheck -y: two sound files that no repair
// concerns (one of two inodes), problems in five others and three outside
// any file, and room for more files, whose repairs copy a block (S02), copy a tail of a chain
// (L03), put a zeroed block in place of a bad slot (S01), make found files
// of a deletion that did not finish (I02) and of an orphan (I01), and
// rename (T03, T04). Every block holds bytes of its own.
ImageBuilder damaged() {
  ImageBuilder image;
  for (int block = 37; block <= 79; ++block) {
    image.block(block, "the bytes of block " + std::to_string(block));
  }
  return image.file(0, "keep")
      .blocks(308, {37, 38})
      .file(1, "long")
      .blocks(326, {39, 40, 41, 42, 43, 44, 45})
      .link(326, 488)
      .blocks(488, {46})
      .entry(2, "flag", "999", "7")   // T01, T02
      .blocks(344, {47, 12, 49, 55})  // S01 before more blocks: a zeroed block in its place
      .freed({12, 55})                // B01 for block 55
      .file(5, "cycle")
      .blocks(398, {62, 63, 64, 65, 66, 67, 68})
      .link(398, 506)
      .blocks(506, {69})
      .link(506, 506)              // L02
      .entry(6, "gone", "0", "0")  // a deletion that did not finish: I02, kept
      .blocks(416, {53})
      .file(7, "long")           // T03
      .blocks(434, {37, 51})     // S02: keep's block 37
      .entry(8, "", "452", "0")  // T04
      .blocks(452, {73, 74, 75, 76, 77, 78, 79})
      .link(452, 488)       // L03: long's further inode
      .allocated({70})      // B03
      .slot(1010, 0, "71")  // I01 of a free block: blanked
      .blocks(1028, {72});  // I01 that keeps data: a found file in entry 9
}

// Runs diskcheck's write-back from `old` to `repaired` on `image`, through
// `arm`'s faults, and returns the ranges of the writes that reached it.
std::vector<Range> write_repair(Image& image, const Image& old, const Image& repaired,
                                const std::function<void(FaultImage&)>& arm, Status* status) {
  MemoryImage memory(image);
  WriteLog log(memory);
  FaultImage disk(log);
  arm(disk);
  const Status written =
      with_write_back(disk, [&](DiskImage& image) { return write_changes(image, old, repaired); });
  if (status != nullptr) {
    *status = written;
  }
  EXPECT_FALSE(memory.strayed());
  EXPECT_EQ(disk.writes_after_failed_write(), 0);
  return log.writes;
}

// The second diskcheck -y after a first one was cut, uninterrupted: the
// image is clean, the file no repair concerns reads back as it was, and
// every block of data the damaged image held is still in some file.
// Returns the ranges of its writes.
std::vector<Range> expect_second_repair_finishes(Image& image, const Image& old) {
  const Image first = image;
  Image second = image;
  EXPECT_EQ(check::repair_image(second, false, nullptr).problems, 0);
  const std::vector<Range> writes = write_repair(
      image, first, second, [](FaultImage&) {}, nullptr);
  EXPECT_TRUE(image == second);
  EXPECT_EQ(model_codes(image), std::set<model::Code>{});
  EXPECT_EQ(read_back(image, "keep"), read_back(old, "keep"));
  std::set<std::string> kept;
  for (const model::File& file : model::files(image)) {
    for (int block : file.blocks) {
      kept.insert(region(image, layout::block_offset(block), layout::kBlockSize));
    }
  }
  for (int block : model::held_blocks(old)) {
    EXPECT_TRUE(kept.contains(region(old, layout::block_offset(block), layout::kBlockSize)))
        << "the bytes of block " << block << " are in no file";
  }
  expect_library_works(image);
  return writes;
}

// For a table of damaged images, each with one kind of repair: diskcheck's
// changes reach the image in the write-back's order (the blocks' contents;
// the bitmap bits that come on with the table and inodes; the bits that
// go), and a power cut after any of those writes leaves only problems the
// image had before and what a killed operation leaves (B03, I01), which a
// second repair mends.
TEST(CrashTest, RepairsGoInTheWriteBacksOrderAndACutLeavesOnlyWhatACrashLeaves) {
  const ImageBuilder two_files = ImageBuilder()
                                     .file(0, "alpha")
                                     .blocks(308, {37, 38})
                                     .block(37, "alpha's first")
                                     .block(38, "alpha's second")
                                     .file(1, "beta")
                                     .blocks(326, {39})
                                     .block(39, "beta's");
  const struct {
    const char* name;
    ImageBuilder image;
  } cases[] = {
      {"a block two files list: a copy", ImageBuilder(two_files).blocks(326, {37, 39})},
      {"an inode two chains reach: a copy of the tail",
       ImageBuilder(two_files).link(308, 488).blocks(488, {40}).link(326, 488)},
      {"an orphan chain: a found file",
       ImageBuilder(two_files).blocks(488, {41}).link(488, 506).blocks(506, {42})},
      {"a deletion that did not finish: a found file",
       ImageBuilder(two_files).entry(2, "", "0", "0").blocks(344, {43})},
      {"two files of one name and one of none: renamed",
       ImageBuilder(two_files).file(2, "alpha").entry(3, "", "362", "0")},
      {"a bad slot before others: a zeroed block in its place",
       ImageBuilder(two_files).slot(308, 0, "5")},
      {"bits wrong both ways", ImageBuilder(two_files).freed({38}).allocated({50, 2})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Image old = c.image.image();
    const std::set<model::Code> had = model_codes(old);
    ASSERT_FALSE(had.empty());
    Image once = old;
    ASSERT_EQ(check::repair_image(once, false, nullptr).problems, 0);
    Image probe = old;
    const std::vector<Range> writes = write_repair(
        probe, old, once, [](FaultImage&) {}, nullptr);
    ASSERT_EQ(probe, once);
    // Each kind of write at most once, in the order of the phases.
    std::vector<int> phases;
    for (const Range& write : writes) {
      const std::string kind = kind_of(write);
      phases.push_back(kind == "block contents" ? 0 : kind == "bitmap" ? 2 : 1);
    }
    EXPECT_TRUE(std::is_sorted(phases.begin(), phases.end())) << ::testing::PrintToString(phases);
    EXPECT_EQ(std::adjacent_find(phases.begin(), phases.end()), phases.end())
        << ::testing::PrintToString(phases);
    for (int cut = 0; cut < static_cast<int>(writes.size()); ++cut) {
      SCOPED_TRACE("power cut after write " + std::to_string(cut));
      Image image = old;
      write_repair(
          image, old, once, [cut](FaultImage& disk) { disk.cut_power_after(cut); }, nullptr);
      for (const model::Code code : model_codes(image)) {
        EXPECT_TRUE(had.contains(code) || model::left_by_a_crash(code)) << model::code_name(code);
      }
      EXPECT_EQ(check::repair_image(image, false, nullptr).problems, 0);
      EXPECT_EQ(model_codes(image), std::set<model::Code>{});
    }
  }
}

TEST(CrashTest, RepairCutAtEachWriteIsFinishedBySecondRepair) {
  const Image old = damaged().image();
  Codes found;
  check::check_image(old, &found);
  ASSERT_EQ(code_list(found.found), "T01 T02 T03 T04 L02 L03 S01 S02 B01 B03 I01 I02")
      << found.lines;
  ASSERT_EQ(model_codes(old), found.found);
  ASSERT_TRUE(model::has_room_to_keep(old));
  const std::vector<model::Problem> before = model::problems(old);

  // The repair as one uninterrupted diskcheck -y makes it, and its writes:
  // the blocks' contents, the bits that come on with the table and
  // inodes, the bits that go.
  Image once = old;
  ASSERT_EQ(check::repair_image(once, false, nullptr).problems, 0);
  Image probe = old;
  const std::vector<Range> writes = write_repair(
      probe, old, once, [](FaultImage&) {}, nullptr);
  ASSERT_EQ(probe, once);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_GE(writes[0].offset, layout::kMetadataSize);
  EXPECT_LT(writes[1].offset, layout::kTableOffset);
  EXPECT_GT(writes[1].offset + writes[1].size, layout::kTableOffset);
  EXPECT_LE(writes[2].offset + writes[2].size, layout::kTableOffset);
  for (const char* name : {"keep", "long"}) {
    EXPECT_EQ(read_back(once, name), read_back(old, name)) << name;
  }

  struct Cut {
    int write;
    std::size_t keep;  // the bytes of a torn write that land; 0 for a power cut after `write`
  };
  std::vector<Cut> cuts;
  for (int k = 0; k <= static_cast<int>(writes.size()); ++k) {
    cuts.push_back({k, 0});
  }
  int torn = 0;
  int left_for_second = 0;
  for (int k = 1; k <= static_cast<int>(writes.size()); ++k) {
    for (std::size_t keep = 1; keep < writes[static_cast<std::size_t>(k - 1)].size; ++keep) {
      cuts.push_back({k, keep});
      ++torn;
    }
  }
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.keep == 0 ? "power cut after write " + std::to_string(cut.write)
                               : "write " + std::to_string(cut.write) + " torn after " +
                                     std::to_string(cut.keep) + " bytes");
    Image image = old;
    write_repair(
        image, old, once,
        [&cut](FaultImage& disk) {
          if (cut.keep == 0) {
            disk.cut_power_after(cut.write);
          } else {
            disk.tear_write(cut.write, cut.keep);
          }
        },
        nullptr);
    const std::vector<model::Problem> between = model::problems(image);
    left_for_second += between.empty() ? 0 : 1;
    if (cut.keep == 0) {
      // A killed diskcheck leaves no problem that the image did not have
      // before, beside harmless ones: no block listed and marked free.
      for (const model::Problem& problem : between) {
        EXPECT_TRUE(model::left_by_a_crash(problem.code) ||
                    std::any_of(before.begin(), before.end(),
                                [&](const model::Problem& old_problem) {
                                  return same_place(problem, old_problem);
                                }))
            << "a new problem: " << model::code_name(problem.code) << " at byte " << problem.offset;
      }
    }
    std::vector<Range> owned = expect_second_repair_finishes(image, old);
    // After a power cut the second repair finishes just as the first would
    // have. After a tear it may take other free blocks and inodes; either
    // way no byte changes that neither repair wrote.
    if (cut.keep == 0) {
      EXPECT_TRUE(image == once);
    }
    owned.insert(owned.end(), writes.begin(), writes.end());
    EXPECT_TRUE(SameOutsideAll(old, image, owned));
  }
  // Cuts that leave work for the second repair, or the loop shows nothing.
  EXPECT_GT(left_for_second, 0);
  std::printf(
      "diskcheck write-back cuts tried: %zu (%zu power cuts, %d torn writes; %d left problems "
      "for the second repair)\n",
      cuts.size(), cuts.size() - static_cast<std::size_t>(torn), torn, left_for_second);
  RecordProperty("repair_cut_points", static_cast<int>(cuts.size()));
}

// diskcheck's write-back with each of its transfers failing in each way: it
// returns the failure and writes nothing after a failed write; after a
// failed read it sends nothing. What it leaves holds no new problem but
// harmless ones (a write cut short may leave more, as a torn one does),
// and a second diskcheck -y finishes the repair.
TEST(CrashTest, RepairFailingAtEachTransferIsFinishedBySecondRepair) {
  const Image old = damaged().image();
  Image once = old;
  ASSERT_EQ(check::repair_image(once, false, nullptr).problems, 0);
  const std::vector<model::Problem> before = model::problems(old);
  int transfers = 0;
  {
    Image probe = old;
    MemoryImage memory(probe);
    FaultImage disk(memory);
    ASSERT_TRUE(with_write_back(disk, [&](DiskImage& image) {
                  return write_changes(image, old, once);
                }).is_ok());
    transfers = disk.transfers();
  }
  ASSERT_GE(transfers, 4) << "a read of the metadata, a read of blocks between, three writes";
  int failed = 0;
  for (const Failure failure :
       {Failure::kOnce, Failure::kPersistent, Failure::kShort, Failure::kNoSpace}) {
    for (int n = 1; n <= transfers; ++n) {
      SCOPED_TRACE("transfer " + std::to_string(n) + " fails, as failure " +
                   std::to_string(static_cast<int>(failure)));
      Image image = old;
      Status status = Status::ok();
      write_repair(
          image, old, once, [&](FaultImage& disk) { disk.fail_transfer(n, failure); }, &status);
      EXPECT_FALSE(status.is_ok());
      failed += status.is_ok() ? 0 : 1;
      if (failure != Failure::kShort) {
        for (const model::Problem& problem : model::problems(image)) {
          EXPECT_TRUE(model::left_by_a_crash(problem.code) ||
                      std::any_of(before.begin(), before.end(),
                                  [&](const model::Problem& old_problem) {
                                    return same_place(problem, old_problem);
                                  }))
              << "a new problem: " << model::code_name(problem.code) << " at byte "
              << problem.offset;
        }
      }
      expect_second_repair_finishes(image, old);
    }
  }
  EXPECT_EQ(failed, 4 * transfers);
}

}  // namespace
}  // namespace vdisk::testing
