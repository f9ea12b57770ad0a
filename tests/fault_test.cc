// A failing transfer at every point of every operation. Each operation runs
// once cleanly on an image of several files to count its transfers; then,
// for each of them in turn and each way a transfer can fail, it runs again
// with that transfer failing. Whatever fails, the operation gives up at
// once: it returns the failure, prints no more than the clean run had
// printed by then, reads nothing more, and leaves an image whose only
// problems, as the tests' model of the disk finds them, are the harmless
// leftovers of an unfinished operation, with every file it was not working
// on intact. After a failed write nothing more is written; after a failed
// read the operation still sends what it had done, and the image is one
// that the writes one by one would have left at some point.
//
// Then the public functions: the error line each prints when the image
// cannot be used, and a signal that interrupts the wait for the lock.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bitmap.h"
#include "blocks.h"
#include "contents.h"
#include "differences.h"
#include "disk_image.h"
#include "disk_model.h"
#include "fault_image.h"
#include "file_table.h"
#include "footprint.h"
#include "image_builder.h"
#include "image_test.h"
#include "inodes.h"
#include "layout.h"
#include "library.h"
#include "memory_image.h"
#include "programs.h"
#include "views.h"
#include "write_back.h"
#include "write_through.h"

namespace vdisk::testing {
namespace {

using namespace layout;

std::string pattern(char first, int length) {
  std::string bytes;
  for (int i = 0; i < length; ++i) {
    bytes.push_back(static_cast<char>(first + i % 23));
  }
  return bytes;
}

// notes (open): 1,000 bytes in 16 blocks over the chain 308, 488, 506;
// todo (open): 100 bytes in two blocks; log (closed): one block; empty.
Image several_files() {
  ImageBuilder builder;
  builder.file(0, "notes", true)
      .blocks(308, {37, 38, 39, 40, 41, 42, 43})
      .link(308, 488)
      .blocks(488, {44, 45, 46, 47, 48, 49, 50})
      .link(488, 506)
      .blocks(506, {51, 52})
      .file(1, "todo", true)
      .blocks(326, {53, 54})
      .file(2, "log")
      .blocks(344, {55})
      .file(3, "empty");
  const std::string notes = pattern('a', 1000);
  for (int k = 0; k < 16; ++k) {
    builder.block(37 + k, notes.substr(static_cast<std::size_t>(k) * kBlockSize, kBlockSize));
  }
  const std::string todo = pattern('0', 100);
  builder.block(53, todo.substr(0, 64)).block(54, todo.substr(64));
  builder.block(55, "log line");
  return builder.image();
}

// Each file in use by name, and its bytes.
std::vector<std::pair<std::string, std::optional<std::string>>> files_of(const Image& image) {
  std::vector<std::pair<std::string, std::optional<std::string>>> files;
  for (const model::File& file : model::files(image)) {
    files.emplace_back(file.name, file.contents);
  }
  return files;
}

struct Operation {
  std::string name;
  const char* touches;  // the file it may change, or ""
  std::function<Status(DiskImage&)> run;
  // The bits it may change; none when not given.
  std::function<Footprint(const Image&)> footprint = [](const Image&) { return Footprint(); };
};

// Prints each block of a file that read_contents gives, by its number.
class PrintedContents final : public ContentsSink {
 public:
  void block(int number, std::span<const unsigned char> bytes) override {
    std::printf("block %d: %.*s\n", number, static_cast<int>(bytes.size()),
                reinterpret_cast<const char*>(bytes.data()));
  }
};

// Prints each listing of a block that find_listings gives.
class PrintedListings final : public ListingSink {
 public:
  void listing(const Listing& listing) override {
    std::printf("entry %d inode %d slot %d\n", listing.entry, listing.inode, listing.slot);
  }
};

Status write_data(DiskImage& image, int ufid, const std::string& data, int position) {
  return write_file(image, ufid, reinterpret_cast<const unsigned char*>(data.data()),
                    static_cast<int>(data.size()), position);
}

// The image after `operation` has run on several_files().
Image after(const std::function<Status(DiskImage&)>& operation) {
  Image image = several_files();
  MemoryImage memory(image);
  capture([&] { EXPECT_TRUE(with_write_back(memory, operation).is_ok()); });
  return image;
}

// several_files() as it was before todo was written: todo empty, its
// blocks 53 and 54 free and holding what a deleted file left in them. An
// undo of that write frees the blocks and puts those bytes back.
Image before_todo_was_written() {
  return ImageBuilder(several_files())
      .slot(326, 0, "")
      .slot(326, 1, "")
      .freed({53, 54})
      .block(53, "a deleted file's first block")
      .block(54, "and its second")
      .image();
}

std::vector<Operation> operations() {
  static const std::string block_data = pattern('K', kBlockSize);
  static const std::string overwrite = pattern('A', 100);
  static const std::string grow = pattern('g', 500);
  auto data = [](const std::string& text) {
    return reinterpret_cast<const unsigned char*>(text.data());
  };
  unsigned char byte = 0;
  int value = 0;
  return {
      {"read_bitmap(4)", "", [=](DiskImage& i) mutable { return read_bitmap(i, 4, byte); }},
      {"write_bitmap(7, 0x0F)", "", [](DiskImage& i) { return write_bitmap(i, 7, 0x0F); },
       [](const Image&) { return Footprint::write_bitmap(7); }},
      {"allocate_block(70)", "", [](DiskImage& i) { return allocate_block(i, 70); },
       [](const Image&) { return Footprint::block_bit(70); }},
      {"disallocate_block(55)", "", [](DiskImage& i) { return disallocate_block(i, 55); },
       [](const Image&) { return Footprint::block_bit(55); }},
      {"check_for_allocation(40)", "",
       [=](DiskImage& i) mutable { return check_for_allocation(i, 40, value); }},
      {"find_free_block", "", [=](DiskImage& i) mutable { return find_free_block(i, value); }},
      {"find_number_of_free_blocks", "",
       [=](DiskImage& i) mutable { return find_number_of_free_blocks(i, value); }},
      {"write_block(40)", "notes",
       [=](DiskImage& i) { return write_block(i, 40, data(block_data)); },
       [](const Image&) { return Footprint::write_block(40); }},
      {"write_block(80)", "", [=](DiskImage& i) { return write_block(i, 80, data(block_data)); },
       [](const Image&) { return Footprint::write_block(80); }},
      {"read_block(40)", "", [](DiskImage& i) { return read_block(i, 40); }},
      {"read_block(80)", "", [](DiskImage& i) { return read_block(i, 80); }},
      {"create fresh", "", [=](DiskImage& i) mutable { return create_file(i, "fresh", value); },
       [](const Image& b) { return Footprint::create(b, "fresh"); }},
      {"create todo again", "todo",
       [=](DiskImage& i) mutable { return create_file(i, "todo", value); },
       [](const Image& b) { return Footprint::create(b, "todo"); }},
      {"delete notes", "notes",
       [=](DiskImage& i) mutable { return delete_file(i, "notes", value); },
       [](const Image& b) { return Footprint::remove(b, "notes"); }},
      {"delete nothere", "", [=](DiskImage& i) mutable { return delete_file(i, "nothere", value); },
       [](const Image& b) { return Footprint::remove(b, "nothere"); }},
      {"list_files", "", [=](DiskImage& i) mutable { return list_files(i, value); }},
      {"open log", "", [=](DiskImage& i) mutable { return open_file(i, "log", value); },
       [](const Image& b) { return Footprint::open(b, "log"); }},
      {"close 308", "", [=](DiskImage& i) mutable { return close_file(i, 308, value); },
       [](const Image& b) { return Footprint::close(b, 308); }},
      {"clear_inode(308)", "notes", [](DiskImage& i) { return clear_inode(i, 308); },
       [](const Image& b) { return Footprint::clear_inode(b, 308); }},
      {"get_the_ufid(0, 3)", "",
       [=](DiskImage& i) mutable { return get_the_ufid(i, 0, 3, value); }},
      {"get_the_ufid(3, 2)", "",
       [=](DiskImage& i) mutable { return get_the_ufid(i, 3, 2, value); }},
      {"get_free_ufid", "", [=](DiskImage& i) mutable { return get_free_ufid(i, value); }},
      {"go_to_next_ufid(488)", "",
       [=](DiskImage& i) mutable { return go_to_next_ufid(i, 488, value); }},
      {"file_size(308)", "", [=](DiskImage& i) mutable { return file_size(i, 308, value); }},
      {"write 100 bytes at 60 to notes", "notes",
       [](DiskImage& i) { return write_data(i, 308, overwrite, 60); },
       [](const Image& b) { return Footprint::write(b, 308); }},
      {"write 100 bytes at 1300 to notes", "notes",
       [](DiskImage& i) { return write_data(i, 308, overwrite, 1300); },
       [](const Image& b) { return Footprint::write(b, 308); }},
      {"write 500 bytes at 100 to todo", "todo",
       [](DiskImage& i) { return write_data(i, 326, grow, 100); },
       [](const Image& b) { return Footprint::write(b, 326); }},
      {"write to log, which is closed", "",
       [](DiskImage& i) { return write_data(i, 344, overwrite, 0); },
       [](const Image& b) { return Footprint::write(b, 344); }},
      {"read 200 bytes at 100 of notes", "",
       [](DiskImage& i) { return read_file(i, 308, 200, 100); }},
      {"read_contents(1)", "",
       [](DiskImage& i) {
         PrintedContents printed;
         return read_contents(i, 1, printed);
       }},
      {"space_report", "",
       [](DiskImage& i) {
         SpaceReport report;
         return space_report(i, report);
       }},
      {"view_chain(0)", "",
       [](DiskImage& i) {
         ChainView view;
         return view_chain(i, 0, view);
       }},
      {"find_listings(45)", "",
       [=](DiskImage& i) mutable {
         PrintedListings printed;
         return find_listings(i, 45, value, printed);
       }},
      {"cut notes to 100 bytes", "notes",
       [=](DiskImage& i) mutable { return truncate_file(i, 308, 100, value); },
       [](const Image& b) { return Footprint::write(b, 308); }},
      {"rename todo to done", "todo",
       [=](DiskImage& i) mutable { return rename_file(i, "todo", "done", value); },
       [](const Image&) { return Footprint().allow(entry_offset(1), kNameSize); }},
      {"write 100 bytes at 30 to todo by its entry", "todo",
       [](DiskImage& i) {
         return write_entry_file(i, 1, reinterpret_cast<const unsigned char*>(overwrite.data()),
                                 100, 30);
       },
       [](const Image& b) { return Footprint::write(b, 326); }},
      {"undo of the write to todo", "todo",
       [](DiskImage& i) {
         return write_differences(i, several_files(), before_todo_was_written());
       },
       [](const Image& b) { return Footprint::write(b, 326); }},
      {"redo of a write of 500 bytes at 100 to todo", "todo",
       [](DiskImage& i) {
         static const Image written =
             after([](DiskImage& d) { return write_data(d, 326, pattern('g', 500), 100); });
         return write_differences(i, several_files(), written);
       },
       [](const Image& b) { return Footprint::write(b, 326); }},
  };
}

// What one run on a copy of the image did.
struct Attempt {
  Status status = Status::ok();
  Output output;
  Image after{};
  int transfers = 0;
  int reads_after_failure = 0;
  int writes_after_failed_write = 0;
  bool failed_write = false;  // the first failure was of a write
  bool strayed = false;
  bool exceeded = false;
};

// Runs `operation` stacked as a public function stacks it: the image, the
// fault-injecting wrapper, the write-back.
Attempt run_on(const Image& before, const Operation& operation, int fail_at, Failure failure,
               int limit) {
  Attempt run;
  run.after = before;
  MemoryImage memory(run.after);
  FaultImage disk(memory);
  if (fail_at != FaultImage::kNever) {
    disk.fail_transfer(fail_at, failure);
  }
  disk.limit_transfers(limit);
  run.output = capture([&] { run.status = with_write_back(disk, operation.run); });
  run.transfers = disk.transfers();
  run.reads_after_failure = disk.reads_after_failure();
  run.writes_after_failed_write = disk.writes_after_failed_write();
  run.failed_write = disk.first_failure_a_write();
  run.strayed = disk.strayed() || memory.strayed();
  run.exceeded = disk.exceeded();
  return run;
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

// The images that `operation` leaves when its writes go one by one in
// the order of the layers' calls and stop after any of them: the first k
// writes, for every k.
std::vector<Image> states_one_by_one(const Image& before, const Operation& operation) {
  std::vector<Image> states;
  for (int k = 0;; ++k) {
    Image after = before;
    MemoryImage memory(after);
    FaultImage disk(memory);
    disk.cut_power_after(k);
    capture([&] {
      WriteThrough image(disk);
      EXPECT_TRUE(operation.run(image).is_ok());
    });
    states.push_back(after);
    if (disk.lost_writes() == 0) {
      return states;
    }
  }
}

TEST(FaultTest, EveryOperationGivesUpCleanlyAtEveryFailingTransfer) {
  const Image before = several_files();
  ASSERT_EQ(model::problems(before).size(), 0u);
  const auto files_before = files_of(before);
  constexpr int kGenerousLimit = 10000;
  int points = 0;
  for (const Operation& operation : operations()) {
    SCOPED_TRACE(operation.name);
    const Attempt clean =
        run_on(before, operation, FaultImage::kNever, Failure::kOnce, kGenerousLimit);
    ASSERT_TRUE(clean.status.is_ok());
    ASSERT_FALSE(clean.strayed);
    ASSERT_EQ(clean.output.err, "");
    const int total = clean.transfers;
    const Footprint footprint = operation.footprint(before);
    ASSERT_TRUE(footprint.covers(before, clean.after));
    ASSERT_GT(total, 0);
    const std::vector<Image> states = states_one_by_one(before, operation);
    EXPECT_TRUE(clean.after == states.back()) << "the writes one by one end elsewhere";
    // What the finished operation may leave is allowed after a failure too.
    std::set<model::Code> allowed;
    for (const model::Problem& problem : model::problems(clean.after)) {
      allowed.insert(problem.code);
    }
    for (Failure failure :
         {Failure::kOnce, Failure::kPersistent, Failure::kShort, Failure::kNoSpace}) {
      for (int n = 1; n <= total; ++n) {
        SCOPED_TRACE(std::string(mode_name(failure)) + " at transfer " + std::to_string(n) +
                     " of " + std::to_string(total));
        ++points;
        const Attempt run = run_on(before, operation, n, failure, total);
        EXPECT_FALSE(run.status.is_ok()) << "the failure was not passed up";
        EXPECT_EQ(run.reads_after_failure, 0);
        EXPECT_EQ(run.writes_after_failed_write, 0);
        if (run.failed_write) {
          EXPECT_EQ(run.transfers, n) << "transfers were asked for after the failed write";
        } else {
          // What had been done goes in at most three writes.
          EXPECT_LE(run.transfers, n + 3);
          if (failure != Failure::kPersistent) {
            EXPECT_TRUE(std::find(states.begin(), states.end(), run.after) != states.end())
                << "the image is none that the writes one by one leave";
          }
        }
        EXPECT_FALSE(run.strayed);
        EXPECT_FALSE(run.exceeded);
        EXPECT_EQ(run.output.err, "");
        EXPECT_EQ(clean.output.out.substr(0, run.output.out.size()), run.output.out)
            << "printed what the clean run did not print by then";
        EXPECT_TRUE(footprint.covers(before, run.after));
        // A short write lands the first half of its bytes and may tear the
        // field it was writing, as a crash in the middle of it would: the
        // damage that leaves is allowed where the operation owns the bytes.
        for (const model::Problem& problem : model::problems(run.after)) {
          const bool owned = failure == Failure::kShort && footprint.owns(problem);
          EXPECT_TRUE(model::left_by_a_crash(problem.code) || allowed.count(problem.code) == 1 ||
                      owned)
              << "the image is left with problem " << model::code_name(problem.code) << " at byte "
              << problem.offset;
        }
        for (const auto& [name, bytes] : files_before) {
          if (name == operation.touches) {
            continue;
          }
          bool found = false;
          for (const auto& [after_name, after_bytes] : files_of(run.after)) {
            if (after_name == name) {
              found = true;
              EXPECT_TRUE(after_bytes == bytes) << "file " << name << " changed";
            }
          }
          EXPECT_TRUE(found) << "file " << name << " is gone";
        }
      }
    }
  }
  std::printf("[ figure   ] I/O fault injection points: %d over %zu operations, %s\n", points,
              operations().size(), ::testing::Test::HasFailure() ? "SOME FAILING" : "all passing");
  EXPECT_GT(points, 0);
}

// The layers on their own, with nothing between them and the failing
// image, so that every field they read or write is a transfer of its own:
// whichever transfer fails, the operation gives up there and passes the
// failure up, asking for no transfer after it and printing no more than
// the clean run had printed by then.
TEST(FaultTest, EachLayerGivesUpAtWhicheverOfItsOwnTransfersFails) {
  const Image before = several_files();
  int points = 0;
  for (const Operation& operation : operations()) {
    SCOPED_TRACE(operation.name);
    Image clean_image = before;
    MemoryImage clean_memory(clean_image);
    FaultImage clean_disk(clean_memory);
    Status clean_status = Status::short_image();
    const Output clean = capture([&] { clean_status = operation.run(clean_disk); });
    ASSERT_TRUE(clean_status.is_ok());
    const int total = clean_disk.transfers();
    ASSERT_GT(total, 0);
    for (int n = 1; n <= total; ++n) {
      SCOPED_TRACE("transfer " + std::to_string(n) + " of " + std::to_string(total));
      ++points;
      Image image = before;
      MemoryImage memory(image);
      FaultImage disk(memory);
      disk.fail_transfer(n, Failure::kOnce);
      Status status = Status::ok();
      const Output output = capture([&] { status = operation.run(disk); });
      EXPECT_FALSE(status.is_ok()) << "the failure was not passed up";
      EXPECT_EQ(disk.transfers(), n) << "transfers were asked for after the failure";
      EXPECT_EQ(output.err, "");
      EXPECT_EQ(clean.out.substr(0, output.out.size()), output.out)
          << "printed what the clean run did not print by then";
    }
  }
  std::printf("[ figure   ] layer fault injection points: %d over %zu operations, %s\n", points,
              operations().size(), ::testing::Test::HasFailure() ? "SOME FAILING" : "all passing");
  EXPECT_GT(points, 0);
}

// ------------------------------------------------------------ public functions

class PublicErrorLineTest : public ImageTest {};

// What the name of the image holds: the bytes of a file, or what else.
std::string what_is_there() {
  const std::filesystem::path path(kImageName);
  if (std::filesystem::is_directory(path)) {
    return "a directory of " + std::to_string(folder_names(kImageName).size()) + " names";
  }
  return std::filesystem::exists(path) ? file_bytes(kImageName) : "nothing";
}

// Each public function that reaches the image, with its failure value
// (0 for the ones without a result).
struct PublicCall {
  const char* name;
  std::function<int()> call;
  int failure;
};

std::vector<PublicCall> public_calls() {
  static const unsigned char block[kBlockSize] = {'b'};
  static const unsigned char data[10] = {'d'};
  return {
      {"my_read_bitmap", [] { return static_cast<int>(::my_read_bitmap(4)); }, 0},
      {"my_write_bitmap", [] { return ::my_write_bitmap(4, 1), 0; }, 0},
      {"my_allocate_block", [] { return ::my_allocate_block(40), 0; }, 0},
      {"my_disallocate_block", [] { return ::my_disallocate_block(40), 0; }, 0},
      {"my_check_for_allocation", [] { return ::my_check_for_allocation(40); }, -1},
      {"my_find_free_block", [] { return ::my_find_free_block(); }, -1},
      {"my_find_number_of_free_blocks", [] { return ::my_find_number_of_free_blocks(); }, -1},
      {"my_write_block", [] { return ::my_write_block(40, block), 0; }, 0},
      {"my_read_block", [] { return ::my_read_block(40), 0; }, 0},
      {"my_create", [] { return ::my_create("fresh"); }, -1},
      {"my_delete", [] { return ::my_delete("notes"); }, -1},
      {"my_files", [] { return ::my_files(); }, -1},
      {"my_open", [] { return ::my_open("notes"); }, 0},
      {"my_close", [] { return ::my_close(308); }, -1},
      {"my_clear_inode", [] { return ::my_clear_inode(308), 0; }, 0},
      {"get_the_ufid", [] { return ::get_the_ufid(0, 2); }, -1},
      {"get_free_ufid", [] { return ::get_free_ufid(); }, -1},
      {"my_go_to_next_ufid", [] { return ::my_go_to_next_ufid(308); }, -1},
      {"my_file_size", [] { return ::my_file_size(308); }, -1},
      {"my_write", [] { return ::my_write(308, data, 10, 0), 0; }, 0},
      {"my_read", [] { return ::my_read(308, nullptr, 10, 0), 0; }, 0},
  };
}

TEST_F(PublicErrorLineTest, AnUnusableImageGivesTheOneLineAndTheFailureValue) {
  const std::string program = program_invocation_short_name;
  const Image whole = several_files();
  struct Setup {
    const char* name;
    std::function<void()> make;
    const char* reason;
  };
  const Setup setups[] = {
      {"missing", [] {}, "No such file or directory"},
      {"65,535 bytes",
       [&] {
         write_bytes(kImageName,
                     std::string(reinterpret_cast<const char*>(whole.data()), kImageSize - 1));
       },
       "shorter than 65536 bytes"},
      {"a directory", [] { ASSERT_EQ(mkdir(kImageName, 0755), 0); }, "Is a directory"},
  };
  for (const Setup& setup : setups) {
    for (const PublicCall& call : public_calls()) {
      SCOPED_TRACE(std::string(setup.name) + ", " + call.name);
      std::filesystem::remove_all(kImageName);
      setup.make();
      const std::string bytes_before = what_is_there();
      int result = 12345;
      const Output output = run([&] { result = call.call(); });
      EXPECT_EQ(result, call.failure);
      EXPECT_EQ(output.out, "");
      EXPECT_EQ(output.err, program + ": virtualDisk.dat: " + setup.reason + "\n");
      EXPECT_EQ(what_is_there(), bytes_before);
    }
  }
}

// ------------------------------------------------------------ the lock

int signal_pipe = -1;  // where the waiting child's handler reports

void on_signal(int) {
  const char mark = 's';
  [[maybe_unused]] const ssize_t written = write(signal_pipe, &mark, 1);
}

// True once process `pid` is inside flock (the first field of its
// /proc/PID/syscall is the number of the call it waits in).
bool waits_in_flock(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  return static_cast<bool>(file >> number) && number == SYS_flock;
}

// Polls until `pid` waits in flock; false when it never does.
bool wait_until_blocked(pid_t pid) {
  for (int i = 0; i < 20000; ++i) {
    if (waits_in_flock(pid)) {
      return true;
    }
    usleep(500);
  }
  return false;
}

class LockTest : public ImageTest {};

TEST_F(LockTest, ASignalWhileWaitingForTheLockIsRetriedNotReported) {
  install(several_files());
  int held[2];
  int release[2];
  int signalled[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(release), 0);
  ASSERT_EQ(pipe(signalled), 0);
  std::fflush(nullptr);

  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int fd = open(kImageName, O_RDWR);
    char c = 0;
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(held[1], "h", 1) != 1 ||
        read(release[0], &c, 1) != 1) {
      _exit(1);
    }
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(held[0], &c, 1), 1) << "the holder could not take the lock";

  // Codes of the waiter's exit status.
  enum { kFine = 0, kWrongResult = 1, kErrorLine = 2, kNoSignal = 3, kPrinted = 4 };
  const pid_t waiter = fork();
  ASSERT_GE(waiter, 0);
  if (waiter == 0) {
    signal_pipe = signalled[1];
    struct sigaction action {};
    action.sa_handler = on_signal;
    action.sa_flags = 0;  // no SA_RESTART: flock comes back with EINTR
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    int result = -2;
    const Output output = capture([&] { result = my_open("log"); });
    _exit(result != 344         ? kWrongResult
          : !output.err.empty() ? kErrorLine
          : !output.out.empty() ? kPrinted
                                : kFine);
  }
  ASSERT_TRUE(wait_until_blocked(waiter)) << "the waiter never waited for the lock";
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(kill(waiter, SIGUSR1), 0);
    ASSERT_EQ(read(signalled[0], &c, 1), 1) << "the handler never ran";
    EXPECT_TRUE(wait_until_blocked(waiter)) << "the interrupted wait was not taken up again";
  }
  EXPECT_EQ(image()[entry_offset(2) + kOpenFlagOffset], '0') << "it went on without the lock";
  ASSERT_EQ(write(release[1], "r", 1), 1);

  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(waitpid(waiter, &status, 0), waiter);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kFine) << "1: wrong result, 2: an error line, 4: printed a line";
  EXPECT_EQ(image()[entry_offset(2) + kOpenFlagOffset], '1');
  for (int fd : {held[0], held[1], release[0], release[1], signalled[0], signalled[1]}) {
    close(fd);
  }
}

}  // namespace
}  // namespace vdisk::testing
