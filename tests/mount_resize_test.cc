// The mounted file system's writes and size changes (mount/resize.h), the
// part of its requests that needs no FUSE: on a table of images judged by
// the tests' own model, each refusal leaving every byte as it was; killed
// after any of their writes, torn in any write and failing at any
// transfer, stacked as the mount stacks them; and the bytes of a removed
// file in memory, which must change as the file did on the image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "check.h"
#include "disk_image.h"
#include "disk_model.h"
#include "fault_image.h"
#include "footprint.h"
#include "image_builder.h"
#include "image_test.h"
#include "layout.h"
#include "memory_image.h"
#include "resize.h"
#include "write_back.h"
#include "write_through.h"

namespace vdisk::testing {
namespace {

using mount::Outcome;
using namespace layout;

constexpr int kNotes = 0;  // the entry of the file the requests change
constexpr int kNotesUfid = 308;
constexpr int kTodoUfid = 344;

std::string pattern(char first, std::size_t length) {
  std::string bytes;
  for (std::size_t i = 0; i < length; ++i) {
    bytes.push_back(static_cast<char>(first + i % 23));
  }
  return bytes;
}

std::span<const unsigned char> as_bytes(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// notes in entry 0: 512 bytes in blocks 37 .. 44 over the inodes 308 and
// 488; todo in entry 2, block 50. Of the blocks a slot can record, 54 are
// free.
ImageBuilder two_files() {
  ImageBuilder builder = ImageBuilder()
                             .file(kNotes, "notes")
                             .blocks(308, {37, 38, 39, 40, 41, 42, 43})
                             .link(308, 488)
                             .blocks(488, {44})
                             .file(2, "todo")
                             .blocks(344, {50})
                             .block(50, "todo's");
  const std::string notes = pattern('a', 512);
  for (int k = 0; k < 8; ++k) {
    builder.block(37 + k, notes.substr(static_cast<std::size_t>(k) * kBlockSize, kBlockSize));
  }
  return builder;
}

// notes with six blocks in its first inode, and every further inode
// taken: no chain can grow.
ImageBuilder no_free_inode() {
  ImageBuilder builder = ImageBuilder().file(kNotes, "notes").blocks(308, {37, 38, 39, 40, 41, 42});
  for (int inode = kFirstFurtherInode; inode <= kLastInode; inode += kInodeSize) {
    builder.slot(inode, 0, "01");
  }
  return builder;
}

std::string notes_of(const Image& image) {
  return model::contents(image, kNotesUfid).value_or("?");
}

// The bits that a write of notes may change, as the model gives them for a
// file that is open: the open flag is not among them.
Footprint notes_footprint(const Image& before) {
  ImageBuilder open(before);
  open.file(kNotes, "notes", true);
  return Footprint::write(open.image(), kNotesUfid);
}

Status resize(DiskImage& image, std::int64_t size, Outcome& outcome) {
  return mount::resize_file(image, kNotes, size, outcome);
}

// ------------------------------------------------------------ on the image

TEST(ResizeTest, GivesTheFileItsSizeOrRefusesAndWritesNothing) {
  const struct {
    const char* name;
    ImageBuilder image;
    int index;
    std::int64_t size;
    Outcome outcome;
    int blocks;  // the file's blocks after
  } cases[] = {
      {"the same size", two_files(), kNotes, 512, Outcome::kDone, 8},
      {"a cut into a block", two_files(), kNotes, 100, Outcome::kDone, 2},
      {"a cut to nothing", two_files(), kNotes, 0, Outcome::kDone, 0},
      {"a grow into a new block", two_files(), kNotes, 513, Outcome::kDone, 9},
      {"a grow by two blocks", two_files(), kNotes, 600, Outcome::kDone, 10},
      {"a grow into every free block", two_files(), kNotes, 3968, Outcome::kDone, 62},
      {"a grow one block past the room", two_files(), kNotes, 4032, Outcome::kNoRoom, 8},
      {"a grow past the largest file", two_files(), kNotes, 4033, Outcome::kTooLarge, 8},
      {"a grow far past it", two_files(), kNotes, 9000, Outcome::kTooLarge, 8},
      {"a negative size", two_files(), kNotes, -1, Outcome::kInvalid, 8},
      {"a free entry", two_files(), 1, 100, Outcome::kNoFile, 8},
      {"a damaged entry", two_files().entry(kNotes, "notes", "999", "0"), kNotes, 0,
       Outcome::kNoFile, 8},
      {"a grow with no further inode", no_free_inode(), kNotes, 449, Outcome::kNoRoom, 6},
      {"a grow within the first inode", no_free_inode(), kNotes, 448, Outcome::kDone, 7},
      {"a cut with no further inode", no_free_inode(), kNotes, 64, Outcome::kDone, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Image before = c.image.image();
    Image bytes = before;
    MemoryImage memory(bytes);
    Outcome outcome = Outcome::kDone;
    capture([&] {
      ASSERT_TRUE(with_write_back(memory, [&](DiskImage& image) {
                    return mount::resize_file(image, c.index, c.size, outcome);
                  }).is_ok());
    });
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(model::blocks(bytes, kNotesUfid).size(), static_cast<std::size_t>(c.blocks));
    if (c.outcome != Outcome::kDone) {
      EXPECT_EQ(memory.writes(), 0);
      continue;
    }
    EXPECT_TRUE(notes_footprint(before).covers(before, bytes));
    EXPECT_EQ(model::codes(model::problems(bytes)), model::codes(model::problems(before)));
    // The bytes before the size stay; the rest reads as zeros.
    const std::string old = notes_of(before);
    const std::string now = notes_of(bytes);
    const std::size_t kept = std::min(static_cast<std::size_t>(c.size), old.size());
    EXPECT_EQ(now.substr(0, kept), old.substr(0, kept));
    EXPECT_EQ(now.substr(kept), std::string(now.size() - kept, '\0'));
    EXPECT_EQ(model::contents(bytes, kTodoUfid), model::contents(before, kTodoUfid));
  }
}

TEST(WriteAtTest, StoresWhatFitsAndNothingWhenNoneOfItsBytesWould) {
  const std::string data = pattern('A', 3456);
  const struct {
    const char* name;
    std::int64_t position;
    std::size_t length;
    Outcome outcome;
    int written;
  } cases[] = {
      {"inside the file", 60, 100, Outcome::kDone, 100},
      {"at its end", 512, 100, Outcome::kDone, 100},
      {"past a gap of blocks", 1000, 10, Outcome::kDone, 10},
      {"to the last free block", 512, 3456, Outcome::kDone, 3456},
      {"running out of room part way", 3900, 200, Outcome::kDone, 68},
      {"past a gap the room cannot fill", 4000, 10, Outcome::kNoRoom, 0},
      {"of no bytes", 100, 0, Outcome::kDone, 0},
      {"at the end of the largest file", 4032, 10, Outcome::kTooLarge, -1},
      {"far past it", 5000, 10, Outcome::kTooLarge, -1},
      {"at a negative position", -1, 10, Outcome::kInvalid, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Image before = two_files().image();
    Image bytes = before;
    MemoryImage memory(bytes);
    const std::string written_bytes = data.substr(0, c.length);
    int written = -2;
    Outcome outcome = Outcome::kDone;
    capture([&] {
      ASSERT_TRUE(with_write_back(memory, [&](DiskImage& image) {
                    return mount::write_at(image, kNotes, as_bytes(written_bytes), c.position,
                                           written, outcome);
                  }).is_ok());
    });
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(written, c.written);
    if (c.written <= 0) {
      EXPECT_EQ(memory.writes(), 0);
      continue;
    }
    EXPECT_TRUE(notes_footprint(before).covers(before, bytes));
    EXPECT_TRUE(model::problems(bytes).empty());
    EXPECT_EQ(notes_of(bytes), model::after_write(notes_of(before),
                                                  data.substr(0, static_cast<std::size_t>(written)),
                                                  static_cast<std::size_t>(c.position)));
  }
  // A free or damaged entry is refused.
  for (const ImageBuilder& image :
       {two_files().entry(kNotes, "", "0", "0"), two_files().entry(kNotes, "notes", "326", "1")}) {
    Image bytes = image.image();
    MemoryImage memory(bytes);
    int written = -2;
    Outcome outcome = Outcome::kDone;
    ASSERT_TRUE(mount::write_at(memory, kNotes, as_bytes(data), 0, written, outcome).is_ok());
    EXPECT_EQ(outcome, Outcome::kNoFile);
    EXPECT_EQ(written, -1);
    EXPECT_EQ(memory.writes(), 0);
  }
}

// ------------------------------------------------------------ in memory

// A removed file's bytes change as the file's did on the image, wherever
// the image had the room: each request on both, compared.
TEST(RemovedBytesTest, ChangeAsTheFileOnTheImage) {
  const std::string data = pattern('A', 4100);
  struct Case {
    const char* name;
    std::function<Status(DiskImage&, Outcome&, int&)> on_image;
    std::function<Outcome(std::string&, int&)> in_memory;
  };
  const auto resizing = [](std::int64_t size) {
    return Case{
        "",
        [size](DiskImage& image, Outcome& outcome, int&) { return resize(image, size, outcome); },
        [size](std::string& bytes, int&) { return mount::resize_bytes(bytes, size); }};
  };
  const auto writing = [&data](std::int64_t position, std::size_t length) {
    const std::string part = data.substr(0, length);
    return Case{"",
                [part, position](DiskImage& image, Outcome& outcome, int& written) {
                  return mount::write_at(image, kNotes, as_bytes(part), position, written, outcome);
                },
                [part, position](std::string& bytes, int& written) {
                  return mount::write_bytes(bytes, as_bytes(part), position, written);
                }};
  };
  const struct {
    const char* name;
    Case request;
  } cases[] = {
      {"cut to 0", resizing(0)},
      {"cut to 100", resizing(100)},
      {"cut to 448", resizing(448)},
      {"the same size", resizing(512)},
      {"grow to 600", resizing(600)},
      {"grow to 3968", resizing(3968)},
      {"grow past 4032", resizing(4033)},
      {"a negative size", resizing(-1)},
      {"write inside", writing(60, 100)},
      {"write at the end", writing(512, 100)},
      {"write past a gap", writing(1000, 10)},
      {"write of nothing", writing(200, 0)},
      {"write at 4032", writing(4032, 1)},
      {"write at a negative position", writing(-1, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Image before = two_files().image();
    Image bytes = before;
    MemoryImage memory(bytes);
    Outcome on_image = Outcome::kDone;
    int written_on_image = -2;
    capture([&] {
      ASSERT_TRUE(with_write_back(memory, [&](DiskImage& image) {
                    return c.request.on_image(image, on_image, written_on_image);
                  }).is_ok());
    });
    std::string removed = notes_of(before);
    int written = -2;
    EXPECT_EQ(c.request.in_memory(removed, written), on_image);
    EXPECT_EQ(removed, notes_of(bytes));
    if (written != -2 || written_on_image != -2) {
      EXPECT_EQ(written, written_on_image);
    }
  }
}

// Where the image runs out of room, memory does not: only the largest file
// bounds a removed file.
TEST(RemovedBytesTest, GrowUpToTheLargestFile) {
  const std::string data = pattern('A', 200);
  std::string bytes = pattern('a', 512);
  int written = -2;
  EXPECT_EQ(mount::write_bytes(bytes, as_bytes(data), 3900, written), Outcome::kDone);
  EXPECT_EQ(written, 132);
  EXPECT_EQ(bytes, model::after_write(pattern('a', 512), data.substr(0, 132), 3900));
  EXPECT_EQ(bytes.size(), static_cast<std::size_t>(kLargestFileSize));
  EXPECT_EQ(mount::write_bytes(bytes, as_bytes(data), 4032, written), Outcome::kTooLarge);
  EXPECT_EQ(written, -1);
  EXPECT_EQ(mount::resize_bytes(bytes, 4033), Outcome::kTooLarge);
  EXPECT_EQ(bytes.size(), static_cast<std::size_t>(kLargestFileSize));
  std::string empty;
  EXPECT_EQ(mount::resize_bytes(empty, 4032), Outcome::kDone);
  EXPECT_EQ(empty, std::string(4032, '\0'));
  // A damaged image's longer file keeps its bytes past 4,032 and takes
  // writes there, as the image did.
  std::string longer = pattern('a', 4096);
  EXPECT_EQ(mount::write_bytes(longer, as_bytes(data), 4000, written), Outcome::kDone);
  EXPECT_EQ(written, 96);
  EXPECT_EQ(longer, model::after_write(pattern('a', 4096), data.substr(0, 96), 4000));
  EXPECT_EQ(mount::resize_bytes(longer, 4050), Outcome::kDone);
  EXPECT_EQ(longer.size(), 4096u);
}

// ------------------------------------------------------------ cut short

struct Request {
  const char* name;
  std::function<Status(DiskImage&)> run;
};

std::vector<Request> requests() {
  static const std::string data = pattern('A', 200);
  const auto resizing = [](std::int64_t size) {
    return [size](DiskImage& image) {
      Outcome outcome;
      return resize(image, size, outcome);
    };
  };
  const auto writing = [](std::int64_t position, std::size_t length) {
    return [position, length](DiskImage& image) {
      int written;
      Outcome outcome;
      return mount::write_at(image, kNotes, as_bytes(data.substr(0, length)), position, written,
                             outcome);
    };
  };
  return {
      {"cut to 0", resizing(0)},
      {"cut to 100", resizing(100)},
      {"cut to 448, the first inode", resizing(448)},
      {"grow to 600", resizing(600)},
      {"grow to 3968, every free block", resizing(3968)},
      {"write 100 bytes at 60", writing(60, 100)},
      {"write 10 bytes past a gap at 1000", writing(1000, 10)},
      {"write 200 bytes at 3900, out of room part way", writing(3900, 200)},
  };
}

// The stacks a request runs on: the write-back of the mount's opening,
// which sends its changes at the end in phases, and the writes one by one
// in the order of the layers' calls.
enum class Stack { kWriteBack, kOneByOne };

Status run_on(DiskImage& disk, Stack stack, const Request& request) {
  if (stack == Stack::kWriteBack) {
    return with_write_back(disk, request.run);
  }
  WriteThrough image(disk);
  return request.run(image);
}

// The size and kind of each write of a run.
struct Writes {
  std::vector<std::size_t> sizes;
  std::vector<std::string> kinds;
};

// Passes every transfer on and notes each write in `writes`.
class WriteLog final : public DiskImage {
 public:
  WriteLog(DiskImage& below, Writes& writes) : below_(below), writes_(writes) {}
  ~WriteLog() = default;
  Status read(std::size_t offset, std::span<unsigned char> out) override {
    return below_.read(offset, out);
  }
  Status write(std::size_t offset, std::span<const unsigned char> data) override {
    writes_.sizes.push_back(data.size());
    writes_.kinds.emplace_back(offset >= kMetadataSize ? "block contents" : "metadata");
    return below_.write(offset, data);
  }

 private:
  DiskImage& below_;
  Writes& writes_;
};

// notes as the request leaves it, uninterrupted on `stack`; its writes
// into `writes`.
std::string finished(const Request& request, Stack stack, Writes* writes = nullptr) {
  Image bytes = two_files().image();
  MemoryImage memory(bytes);
  Writes noted;
  WriteLog log(memory, noted);
  capture([&] { EXPECT_TRUE(run_on(log, stack, request).is_ok()); });
  if (writes != nullptr) {
    *writes = noted;
  }
  return notes_of(bytes);
}

// Judges an image that a request cut short left. todo always reads as it
// did. With only the leftovers a crash may leave (B03, I01), notes reads
// each byte old, new or zero. With any other problem the checker sees one
// too, and its repair makes the image clean. True for the second.
bool judge(const Image& image, const std::string& old_notes, const std::string& new_notes) {
  EXPECT_EQ(model::contents(image, kTodoUfid), std::string("todo's") + std::string(58, '\0'));
  const std::vector<model::Problem> problems = model::problems(image);
  const bool harmful = std::any_of(problems.begin(), problems.end(), [](const model::Problem& p) {
    return !model::left_by_a_crash(p.code);
  });
  if (!harmful) {
    const std::string notes = notes_of(image);
    EXPECT_LE(notes.size(), std::max(old_notes.size(), new_notes.size()));
    for (std::size_t i = 0; i < notes.size(); ++i) {
      const bool is_old = i < old_notes.size() && notes[i] == old_notes[i];
      const bool is_new = i < new_notes.size() && notes[i] == new_notes[i];
      EXPECT_TRUE(is_old || is_new || notes[i] == '\0') << "byte " << i << " of notes";
    }
    return false;
  }
  EXPECT_GT(check::check_image(image, nullptr).problems, 0);
  Image repaired = image;
  EXPECT_EQ(check::repair_image(repaired, false, nullptr).problems, 0);
  EXPECT_EQ(model::codes(model::problems(repaired)), std::vector<std::string>{});
  return true;
}

// Killed after any of its writes, on either stack, a request leaves at
// worst blocks marked allocated that no file lists and further inodes in
// no chain, and notes holds old, new or zero bytes.
TEST(ResizeCrashTest, APowerCutAfterAnyWriteLeavesOnlyWhatARepairMends) {
  const std::string old_notes = notes_of(two_files().image());
  int cuts = 0;
  for (const Request& request : requests()) {
    for (const Stack stack : {Stack::kWriteBack, Stack::kOneByOne}) {
      SCOPED_TRACE(std::string(request.name) +
                   (stack == Stack::kWriteBack ? ", write-back" : ", one by one"));
      const std::string new_notes = finished(request, stack);
      ASSERT_NE(new_notes, old_notes);
      int writes = 0;
      for (int cut = 0;; ++cut) {
        SCOPED_TRACE("cut after " + std::to_string(cut));
        Image bytes = two_files().image();
        MemoryImage memory(bytes);
        FaultImage disk(memory);
        disk.cut_power_after(cut);
        capture([&] { EXPECT_TRUE(run_on(disk, stack, request).is_ok()); });
        EXPECT_FALSE(judge(bytes, old_notes, new_notes)) << "a power cut did harm";
        ++cuts;
        writes = disk.writes();
        if (cut >= writes) {
          break;
        }
      }
      EXPECT_GE(writes, 1);
    }
  }
  RecordProperty("cut_points", cuts);
}

// A write torn part way, on the mount's stack, is harmless or seen by the
// checker; torn block contents are always harmless.
TEST(ResizeCrashTest, EveryTornWriteIsHarmlessOrDetected) {
  const std::string old_notes = notes_of(two_files().image());
  int tears = 0;
  int detected = 0;
  for (const Request& request : requests()) {
    SCOPED_TRACE(request.name);
    Writes clean;
    const std::string new_notes = finished(request, Stack::kWriteBack, &clean);
    for (std::size_t k = 1; k <= clean.sizes.size(); ++k) {
      for (std::size_t keep = 1; keep < clean.sizes[k - 1]; ++keep) {
        SCOPED_TRACE("write " + std::to_string(k) + " (" + clean.kinds[k - 1] + ") torn after " +
                     std::to_string(keep) + " of " + std::to_string(clean.sizes[k - 1]) + " bytes");
        Image bytes = two_files().image();
        MemoryImage memory(bytes);
        FaultImage disk(memory);
        disk.tear_write(static_cast<int>(k), keep);
        capture([&] { EXPECT_TRUE(run_on(disk, Stack::kWriteBack, request).is_ok()); });
        const bool harmful = judge(bytes, old_notes, new_notes);
        EXPECT_FALSE(harmful && clean.kinds[k - 1] == "block contents");
        detected += harmful ? 1 : 0;
        ++tears;
      }
    }
  }
  // Torn fields must be seen, or the loop shows nothing about them.
  EXPECT_GT(detected, 0);
  RecordProperty("torn_writes", tears);
}

const char* mode_name(Failure failure) {
  switch (failure) {
    case Failure::kOnce:
      return "error once";
    case Failure::kPersistent:
      return "error persistent";
    case Failure::kShort:
      return "short transfer";
    case Failure::kNoSpace:
      return "ENOSPC";
  }
  return "?";
}

// A failing transfer at any point: the request passes the failure up at
// once, reads nothing more, writes nothing after a failed write, and
// leaves an image that its writes one by one leave at some point, with
// todo intact. A trial that fails writes nothing at all.
TEST(ResizeFaultTest, GivesUpCleanlyAtEveryFailingTransfer) {
  const Image before = two_files().image();
  const std::string old_notes = notes_of(before);
  int points = 0;
  for (const Request& request : requests()) {
    SCOPED_TRACE(request.name);
    const std::string new_notes = finished(request, Stack::kWriteBack);
    int total;
    {
      Image bytes = before;
      MemoryImage memory(bytes);
      FaultImage disk(memory);
      capture([&] { ASSERT_TRUE(run_on(disk, Stack::kWriteBack, request).is_ok()); });
      total = disk.transfers();
    }
    ASSERT_GT(total, 0);
    std::vector<Image> states;
    for (int k = 0;; ++k) {
      Image bytes = before;
      MemoryImage memory(bytes);
      FaultImage disk(memory);
      disk.cut_power_after(k);
      capture([&] { EXPECT_TRUE(run_on(disk, Stack::kOneByOne, request).is_ok()); });
      states.push_back(bytes);
      if (disk.lost_writes() == 0) {
        break;
      }
    }
    for (const Failure failure :
         {Failure::kOnce, Failure::kPersistent, Failure::kShort, Failure::kNoSpace}) {
      for (int n = 1; n <= total; ++n) {
        SCOPED_TRACE(std::string(mode_name(failure)) + " at transfer " + std::to_string(n) +
                     " of " + std::to_string(total));
        ++points;
        Image bytes = before;
        MemoryImage memory(bytes);
        FaultImage disk(memory);
        disk.fail_transfer(n, failure);
        disk.limit_transfers(total);
        Status status = Status::ok();
        capture([&] { status = run_on(disk, Stack::kWriteBack, request); });
        EXPECT_FALSE(status.is_ok()) << "the failure was not passed up";
        EXPECT_EQ(disk.reads_after_failure(), 0);
        EXPECT_EQ(disk.writes_after_failed_write(), 0);
        EXPECT_FALSE(disk.strayed());
        EXPECT_FALSE(disk.exceeded());
        if (disk.first_failure_a_write()) {
          EXPECT_EQ(disk.transfers(), n) << "transfers were asked for after the failed write";
        } else {
          EXPECT_LE(disk.transfers(), n + 3);
          if (failure != Failure::kPersistent) {
            EXPECT_TRUE(std::find(states.begin(), states.end(), bytes) != states.end())
                << "the image is none that the writes one by one leave";
          }
        }
        const bool harmful = judge(bytes, old_notes, new_notes);
        EXPECT_TRUE(!harmful || failure == Failure::kShort) << "only a short write tears a field";
      }
    }
  }
  EXPECT_GT(points, 0);
  RecordProperty("fault_points", points);
}

}  // namespace
}  // namespace vdisk::testing
