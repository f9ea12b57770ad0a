// Crash consistency: a script of file operations runs with the power cut
// after each of its writes in turn. Whatever write the cut follows, the
// image may hold only the harmless leftovers of an unfinished operation
// (blocks marked allocated that no file lists, further inodes that no
// chain reaches), preening makes it clean, and every file the unfinished
// operation did not touch reads back exactly.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "check.h"
#include "contents.h"
#include "disk_image.h"
#include "fault_image.h"
#include "file_table.h"
#include "image_builder.h"
#include "image_test.h"
#include "layout.h"
#include "memory_image.h"
#include "text_field.h"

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

// The bytes of a file after writing `data` at `position`: blocks taken
// for it are zero outside the range, and a file is whole blocks.
void model_write(std::string& file, const std::string& data, std::size_t position) {
  const std::size_t end = position + data.size();
  const std::size_t blocks = (end + layout::kBlockSize - 1) / layout::kBlockSize;
  if (file.size() < blocks * layout::kBlockSize) {
    file.resize(blocks * layout::kBlockSize, '\0');
  }
  file.replace(position, data.size(), data);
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

// The script, with the ufids that its opens return kept in `ufids`.
std::vector<Step> script(std::map<std::string, int>& ufids) {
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
  };
}

// Runs the script on `image` with the power cut after write `cut` (or
// never), each operation on a metadata cache of its own as the public
// functions stack them. The steps after the cut still run, as in a process
// whose writes no longer reach the disk. Returns the number of writes
// asked for before each step and after the last one.
std::vector<int> run_script(Image& image, int cut) {
  MemoryImage memory(image);
  FaultImage disk(memory);
  disk.cut_power_after(cut);
  std::map<std::string, int> ufids;
  std::vector<int> marks;
  std::vector<std::string> failed;
  const Output output = capture([&] {
    for (const Step& step : script(ufids)) {
      marks.push_back(disk.writes());
      MetadataCache cache(disk);
      if (!step.run(cache).is_ok()) {
        failed.push_back(step.name);
      }
    }
    marks.push_back(disk.writes());
  });
  EXPECT_EQ(failed, std::vector<std::string>{}) << "steps whose transfers failed";
  EXPECT_EQ(output.err, "");
  EXPECT_FALSE(memory.strayed());
  return marks;
}

// A file's bytes read through its chain, by a walk of the test's own: the
// blocks its slots name, up to the first empty slot. Null when no entry in
// use bears the name.
std::optional<std::string> read_back(const Image& image, const std::string& name) {
  auto field = [&image](std::size_t offset, std::size_t width) {
    return text::parse_field(std::span(image).subspan(offset, width));
  };
  for (int i = 0; i < layout::kEntryCount; ++i) {
    const std::size_t entry = layout::entry_offset(i);
    const std::string stored = region(image, entry, layout::kNameSize);
    if (field(entry + layout::kUfidFieldOffset, layout::kUfidFieldSize) == 0 ||
        stored.substr(0, stored.find('\0')) != name) {
      continue;
    }
    std::string bytes;
    int inode = layout::entry_ufid(i);
    for (int visited = 0; visited < layout::kInodeCount && inode != 0; ++visited) {
      for (int s = 0; s < layout::kSlotsPerInode; ++s) {
        const int block = field(layout::slot_offset(inode, s), layout::kSlotSize);
        if (block == 0) {
          return bytes;
        }
        bytes += region(image, layout::block_offset(block), layout::kBlockSize);
      }
      inode = field(layout::link_offset(inode), layout::kLinkSize);
    }
    return bytes;
  }
  return std::nullopt;
}

// The size the library gives for the file named `name`, or -1.
int size_of(Image image, const std::string& name) {
  MemoryImage memory(image);
  for (int i = 0; i < layout::kEntryCount; ++i) {
    const std::string stored = region(image, layout::entry_offset(i), layout::kNameSize);
    if (stored.substr(0, stored.find('\0')) == name) {
      int size = -1;
      const Output output =
          capture([&] { EXPECT_TRUE(file_size(memory, layout::entry_ufid(i), size).is_ok()); });
      EXPECT_EQ(output.out, "");
      return size;
    }
  }
  return -1;
}

class Codes final : public check::Sink {
 public:
  ~Codes() = default;
  void problem(const check::Problem& problem) override { found.insert(problem.code); }
  std::set<check::Code> found;
};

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

TEST(CrashTest, EveryCutLeavesOnlyHarmlessProblems) {
  // The clean run: how many writes the script makes, and where each step's
  // writes begin.
  Image clean{};
  const std::vector<int> marks = run_script(clean, FaultImage::kNever);
  const int total = marks.back();
  ASSERT_GT(total, 0);
  std::map<std::string, int> ufids;
  const std::vector<Step> steps = script(ufids);
  ASSERT_EQ(marks.size(), steps.size() + 1);
  {
    Files model;
    for (const Step& step : steps) {
      step.model(model);
    }
    EXPECT_EQ(check::check_image(clean, nullptr).problems, 0);
    EXPECT_EQ(read_back(clean, "todo"), model["todo"]);
    EXPECT_EQ(read_back(clean, "notes"), std::nullopt);
  }

  int with_unlisted_block = 0;
  int with_orphan_inode = 0;
  for (int cut = 1; cut <= total; ++cut) {
    SCOPED_TRACE("power cut after write " + std::to_string(cut) + " of " + std::to_string(total));
    Image image{};
    run_script(image, cut);

    // The steps whose writes all landed, and the one the cut interrupted.
    Files model;
    const Step* interrupted = nullptr;
    for (std::size_t s = 0; s < steps.size(); ++s) {
      if (marks[s + 1] <= cut) {
        steps[s].model(model);
      } else if (marks[s] < cut) {
        interrupted = &steps[s];
      }
    }
    SCOPED_TRACE(std::string("interrupted: ") + (interrupted ? interrupted->name : "none"));

    Codes codes;
    check::check_image(image, &codes);
    for (check::Code code : codes.found) {
      EXPECT_TRUE(code == check::Code::kUnlistedBlock || code == check::Code::kOrphanInode)
          << "harmful problem " << check::code_name(code);
    }
    with_unlisted_block += codes.found.count(check::Code::kUnlistedBlock) > 0 ? 1 : 0;
    with_orphan_inode += codes.found.count(check::Code::kOrphanInode) > 0 ? 1 : 0;

    Image preened = image;
    EXPECT_EQ(check::repair_image(preened, true, nullptr).problems, 0);
    EXPECT_EQ(check::check_image(preened, nullptr).problems, 0);

    for (const char* name : {"notes", "todo"}) {
      if (interrupted != nullptr && std::strcmp(name, interrupted->file) == 0) {
        continue;
      }
      SCOPED_TRACE(name);
      const auto expected = model.find(name);
      if (expected == model.end()) {
        EXPECT_EQ(read_back(image, name), std::nullopt);
        EXPECT_EQ(read_back(preened, name), std::nullopt);
        continue;
      }
      EXPECT_EQ(read_back(image, name), expected->second);
      EXPECT_EQ(read_back(preened, name), expected->second);
      EXPECT_EQ(size_of(preened, name), static_cast<int>(expected->second.size()));
    }
  }
  // The check must see what a crash leaves, or the loop above proves nothing.
  EXPECT_GT(with_unlisted_block, 0);
  EXPECT_GT(with_orphan_inode, 0);
  std::printf("cut points tried: %d (blocks left allocated after %d, orphan inodes after %d)\n",
              total, with_unlisted_block, with_orphan_inode);
  RecordProperty("cut_points", total);
}

}  // namespace
}  // namespace vdisk::testing
