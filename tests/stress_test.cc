// Concurrent use: many processes work on one image at the same time.
//
// This source is built twice. `stress_test` links the library as the
// programs do; `stress_test_without_lock` links its twin whose disk seam
// takes no flock. Both run the very same scenarios and the very same
// detectors; only the last step differs: with the lock every detector must
// find nothing, without it the test prints what the detectors found. The
// planted-fault tests run in both builds and show that each detector finds
// a lost update or a corrupted file when there is one, so a locked run that
// passes is a run that could have failed.
//
// Every child process reports into memory shared with the test process and
// ends with _exit, so no child returns into the test framework.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "disk_model.h"
#include "image_builder.h"
#include "image_test.h"
#include "layout.h"
#include "library.h"
#include "programs.h"

#ifndef VDISK_STRESS_WITH_LOCK
#error "build this file with VDISK_STRESS_WITH_LOCK set to 1 or 0"
#endif

namespace vdisk::testing {
namespace {

constexpr bool kWithLock = VDISK_STRESS_WITH_LOCK != 0;
constexpr const char* kVariant = kWithLock ? "with the lock" : "without the lock";

// A child that is still running after this many seconds is stuck: it dies
// of SIGALRM and the test reports it as a child that did not finish.
constexpr unsigned kChildDeadline = 240;

// ---- Shared memory and child processes ----------------------------------

// `count` objects of type T in memory that forked children share with the
// test process.
template <class T>
class Shared {
 public:
  explicit Shared(std::size_t count) : count_(count) {
    void* memory =
        mmap(nullptr, bytes(), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
      ADD_FAILURE() << "no shared memory";
      count_ = 0;
      return;
    }
    items_ = static_cast<T*>(memory);
    for (std::size_t i = 0; i < count_; ++i) {
      new (&items_[i]) T();
    }
  }
  ~Shared() {
    if (items_ != nullptr) {
      munmap(items_, bytes());
    }
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  T& operator[](std::size_t i) { return items_[i]; }
  std::size_t size() const { return count_; }

 private:
  std::size_t bytes() const { return sizeof(T) * std::max<std::size_t>(count_, 1); }
  std::size_t count_;
  T* items_ = nullptr;
};

// Starts a child that runs `body` and ends with _exit(0).
pid_t start_child(const std::function<void()>& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(kChildDeadline);
    try {
      body();
    } catch (...) {
      _exit(122);  // never back into the test framework
    }
    std::fflush(nullptr);
    _exit(0);
  }
  EXPECT_GT(pid, 0) << "fork failed";
  return pid;
}

// Waits for the child and tells how it ended; "" when it exited with 0.
std::string wait_child(pid_t pid) {
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) {
    return "could not wait for it";
  }
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status) == 0 ? "" : "exit status " + std::to_string(WEXITSTATUS(status));
  }
  return WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status)) : "stopped";
}

void send_stdout_to(const char* path) {
  const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
    _exit(125);
  }
  close(fd);
}

// ---- Figures -------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// `text` with its line ends shown as "\n", for a report of one line.
std::string one_line(const std::string& text) {
  std::string line;
  for (char c : text) {
    line += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return line;
}

// The calls of one process: how many, and the longest. A call's duration
// includes its wait for the lock, so the longest call bounds the longest
// wait from above.
struct Calls {
  long count = 0;
  std::int64_t longest_ns = 0;
};

template <class F>
auto timed(Calls& calls, F&& call) {
  const Clock::time_point start = Clock::now();
  const auto note = [&] {
    ++calls.count;
    const std::int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    calls.longest_ns = std::max(calls.longest_ns, ns);
  };
  if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
    call();
    note();
  } else {
    auto result = call();
    note();
    return result;
  }
}

void print_figures(const char* scenario, const std::vector<Calls>& each, Clock::duration elapsed) {
  Calls all;
  for (const Calls& calls : each) {
    all.count += calls.count;
    all.longest_ns = std::max(all.longest_ns, calls.longest_ns);
  }
  const double seconds = std::chrono::duration<double>(elapsed).count();
  std::printf(
      "%s, %s: %ld library calls in %.2f s, %.0f calls per second; longest single call "
      "%.3f ms (an upper bound of the longest wait for the lock)\n",
      kVariant, scenario, all.count, seconds, seconds > 0 ? all.count / seconds : 0.0,
      all.longest_ns / 1e6);
}

// ---- (a) Owners of the bits of one bitmap byte ---------------------------

constexpr int kOwners = 8;
constexpr int kToggles = 10000;
constexpr int kSharedByte = 5;  // blocks 41 .. 48
constexpr unsigned char kFirstByteValue = 0xA5;

int owned_block(int owner) { return kSharedByte * 8 + 1 + owner; }

struct ToggleReport {
  Calls calls;
  long lost = 0;          // toggles found undone by the owner's next check
  bool last_set = false;  // the owner's last action: allocate (true) or free
  bool done = false;
};

// The loop of the owner of `block`: `count` toggles, each checked by the
// next one before it acts. `after_toggle` runs after toggle i; the planted
// fault test undoes a toggle there, as a lost update of another process
// would.
void toggle_loop(int block, bool initially_set, int count, ToggleReport& report,
                 const std::function<void(int)>& after_toggle) {
  report.last_set = initially_set;
  for (int i = 0; i < count; ++i) {
    if (i > 0) {
      const int state = timed(report.calls, [&] { return my_check_for_allocation(block); });
      if (state != (report.last_set ? 1 : 0)) {
        ++report.lost;
      }
    }
    report.last_set = !report.last_set;
    if (report.last_set) {
      timed(report.calls, [&] { my_allocate_block(block); });
    } else {
      timed(report.calls, [&] { my_disallocate_block(block); });
    }
    if (after_toggle) {
      after_toggle(i);
    }
  }
  report.done = true;
}

// The last toggles the image does not hold, one for each owner whose bit
// differs from its last action.
long final_toggles_lost(const Image& image, const std::vector<bool>& last_set) {
  long lost = 0;
  for (int owner = 0; owner < static_cast<int>(last_set.size()); ++owner) {
    const int block = owned_block(owner);
    lost += model::allocated(image, block) != last_set[owner] ? 1 : 0;
  }
  return lost;
}

// The byte the owners' last actions give.
unsigned char byte_of(const std::vector<bool>& last_set) {
  unsigned char value = 0;
  for (int owner = 0; owner < static_cast<int>(last_set.size()); ++owner) {
    value |= last_set[owner] ? layout::bitmap_mask(owned_block(owner)) : 0;
  }
  return value;
}

bool initially_set(int owner) {
  return (kFirstByteValue & layout::bitmap_mask(owned_block(owner))) != 0;
}

// A bystander file around the shared byte: its blocks lie in the bitmap
// bytes on both sides.
ImageBuilder toggle_image() {
  return ImageBuilder()
      .file(0, "keep")
      .blocks(layout::entry_ufid(0), {37, 38, 39, 40, 49, 50})
      .block(37, "first block of keep")
      .block(50, "last block of keep")
      .bitmap_byte(kSharedByte, kFirstByteValue);
}

// ---- (b) Writers with a file of their own, and readers -------------------

constexpr int kWriters = 8;
constexpr int kRounds = 200;
// Seven blocks: one inode a file, and 8 x 7 blocks fit the 63 that a slot
// can record.
constexpr int kMaxFileBytes = layout::kSlotsPerInode * layout::kBlockSize;
constexpr int kBystanderBlocks = 2;
constexpr std::uint32_t kSeed = 20240607;

std::string writer_name(int w) { return "writer" + std::to_string(w); }

struct FileModel {
  int size = 0;  // whole blocks, as the file's size reads
  std::array<unsigned char, kMaxFileBytes> bytes{};

  // Blocks taken for a write are zero outside its range.
  void write(const unsigned char* data, int length, int position) {
    const int end = position + length;
    size = std::max(size, (end + layout::kBlockSize - 1) / layout::kBlockSize * layout::kBlockSize);
    std::memcpy(bytes.data() + position, data, static_cast<std::size_t>(length));
  }
};

struct WriterReport {
  Calls calls;
  int rounds = 0;
  long failed_calls = 0;     // create, open, close or delete that failed
  long wrong_sizes = 0;      // my_file_size differed from the model
  long wrong_readbacks = 0;  // the round printed other lines than the model's
  long wrong_rounds = 0;     // rounds with any of the above
  FileModel kept;            // the model of the last file, which stays
  std::array<int, layout::kSlotsPerInode> kept_blocks{};  // as its last read printed them
  int kept_block_count = 0;
  std::array<char, 240> first_problem{};
  bool done = false;

  long wrongs() const { return failed_calls + wrong_sizes + wrong_readbacks; }
  void problem(const std::string& text) {
    if (first_problem[0] == '\0') {
      std::snprintf(first_problem.data(), first_problem.size(), "%s", one_line(text).c_str());
    }
  }
};

std::string stdout_so_far() {
  std::fflush(stdout);
  std::string text;
  char buffer[4096];
  off_t offset = 0;
  ssize_t n;
  while ((n = pread(STDOUT_FILENO, buffer, sizeof buffer, offset)) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  return text;
}

void forget_stdout() {
  std::fflush(stdout);
  if (ftruncate(STDOUT_FILENO, 0) != 0) {
    _exit(124);
  }
}

// Checks `printed`, the whole output of one round, against what the round
// prints when no other process touches the file: my_create's range line for
// each of the seven empty slots of the chain it clears, then the lines of
// reading the whole file of `model`, "read block N" and the block's text up
// to its first NUL for each block in order. The block numbers come from the
// output and must be distinct blocks that a slot can record. Returns "" or
// what differs.
std::string check_round_output(const std::string& printed, const FileModel& model,
                               std::vector<int>& blocks) {
  static constexpr char kHead[] = "read block ";
  blocks.clear();
  std::string expected =
      repeated("This number is not on the range of our disk", layout::kSlotsPerInode);
  for (int k = 0; k < model.size / layout::kBlockSize; ++k) {
    int number = -1;
    if (expected.size() <= printed.size() &&
        printed.compare(expected.size(), sizeof kHead - 1, kHead) == 0) {
      number = std::atoi(printed.c_str() + expected.size() + sizeof kHead - 1);
    }
    blocks.push_back(number);
    const char* text = reinterpret_cast<const char*>(model.bytes.data() + k * layout::kBlockSize);
    expected += kHead + std::to_string(number) +
                "\nstring of that block=" + std::string(text, strnlen(text, layout::kBlockSize)) +
                "\n";
  }
  if (printed != expected) {
    std::size_t same = 0;
    while (same < printed.size() && same < expected.size() && printed[same] == expected[same]) {
      ++same;
    }
    const std::size_t from = same < 40 ? 0 : same - 40;
    return "printed <" + printed.substr(from, 100) + "> where the model reads <" +
           expected.substr(from, 100) + ">";
  }
  const std::set<int> distinct(blocks.begin(), blocks.end());
  if (distinct.size() != blocks.size() ||
      !std::all_of(blocks.begin(), blocks.end(), layout::is_slot_block)) {
    return "read printed blocks that a file cannot hold together";
  }
  return "";
}

// The rounds of writer `w`: create its file, open it, write it at random
// places, check its size and its bytes as my_read prints them, close it
// and, but for the last round, delete it. Standard output must be a file
// of the writer's own. `before_check` runs between the writes and the
// checks; the planted fault test damages the file there.
void writer_loop(int w, int rounds, WriterReport& report,
                 const std::function<void(int round, int ufid)>& before_check) {
  std::mt19937 random(kSeed + static_cast<std::uint32_t>(w));
  const std::string name = writer_name(w);
  std::vector<int> blocks;
  for (int round = 0; round < rounds; ++round) {
    forget_stdout();
    const long wrongs_before = report.wrongs();
    const std::string at = "round " + std::to_string(round) + ": ";
    if (timed(report.calls, [&] { return my_create(name.c_str()); }) != 0) {
      ++report.failed_calls;
      report.problem(at + "my_create failed");
    }
    const int ufid = timed(report.calls, [&] { return my_open(name.c_str()); });
    FileModel model;
    if (ufid == 0) {
      ++report.failed_calls;
      report.problem(at + "my_open found no file");
    } else {
      const int writes = 1 + static_cast<int>(random() % 4);
      for (int i = 0; i < writes; ++i) {
        const int position = static_cast<int>(random() % kMaxFileBytes);
        const int length = 1 + static_cast<int>(random() % std::min(kMaxFileBytes - position, 150));
        std::vector<unsigned char> data(static_cast<std::size_t>(length));
        for (unsigned char& byte : data) {
          byte = static_cast<unsigned char>('!' + random() % 94);  // printable, no NUL
        }
        timed(report.calls, [&] { my_write(ufid, data.data(), length, position); });
        model.write(data.data(), length, position);
      }
      if (before_check) {
        before_check(round, ufid);
      }
      const int size = timed(report.calls, [&] { return my_file_size(ufid); });
      if (size != model.size) {
        ++report.wrong_sizes;
        report.problem(at + "size " + std::to_string(size) + ", model " +
                       std::to_string(model.size));
      }
      std::array<unsigned char, kMaxFileBytes> unused{};
      timed(report.calls, [&] { my_read(ufid, unused.data(), model.size, 0); });
      const std::string difference = check_round_output(stdout_so_far(), model, blocks);
      if (!difference.empty()) {
        ++report.wrong_readbacks;
        report.problem(at + difference);
      }
      if (timed(report.calls, [&] { return my_close(ufid); }) != 0) {
        ++report.failed_calls;
        report.problem(at + "my_close failed");
      }
    }
    if (round + 1 < rounds && timed(report.calls, [&] { return my_delete(name.c_str()); }) != 0) {
      ++report.failed_calls;
      report.problem(at + "my_delete found no file");
    }
    report.kept = model;
    report.kept_block_count = static_cast<int>(std::min(blocks.size(), report.kept_blocks.size()));
    std::copy_n(blocks.begin(), report.kept_block_count, report.kept_blocks.begin());
    report.wrong_rounds += report.wrongs() != wrongs_before ? 1 : 0;
    report.rounds = round + 1;
  }
  report.done = true;
}

struct ReaderReport {
  long runs = 0;
  long odd_runs = 0;  // output that no state of the writers can give
  std::array<char, 240> first_problem{};
};

struct Readers {
  std::atomic<bool> writers_done{false};
  ReaderReport spacereport;
  ReaderReport catalog;
};

void note_odd(ReaderReport& report, const std::string& text) {
  ++report.odd_runs;
  if (report.first_problem[0] == '\0') {
    std::snprintf(report.first_problem.data(), report.first_problem.size(), "%s",
                  one_line(text).c_str());
  }
}

// The free blocks while the writers run: their files hold 0 .. 56 blocks.
void check_space_report(const Ran& ran, ReaderReport& report) {
  static constexpr char kFree[] = "    from which the ";
  const std::size_t at = ran.out.find(kFree);
  const int free_blocks =
      at == std::string::npos ? -1 : std::atoi(ran.out.c_str() + at + sizeof kFree - 1);
  const int most = layout::kDataBlockCount - kBystanderBlocks;
  const std::string rule(54, '-');
  const std::string expected = lines({rule, "--> The total number of blocks of our system is 1024",
                                      kFree + std::to_string(free_blocks) + " are free", rule});
  if (ran.status != 0 || !ran.err.empty() || ran.out != expected || free_blocks > most ||
      free_blocks < most - kWriters * layout::kSlotsPerInode) {
    note_odd(report, "spacereport printed <" + ran.out + ran.err + ">");
  }
}

// The listing while the writers run: the bystander first, then at most
// one file of each writer, numbered from 1, and the footer.
void check_listing(const Ran& ran, ReaderReport& report) {
  std::vector<std::string> names;
  std::size_t start = ran.out.find('\n');
  while (start != std::string::npos && start + 1 < ran.out.size()) {
    const std::size_t end = ran.out.find('\n', start + 1);
    const std::string line = ran.out.substr(start + 1, end - start - 1);
    const std::string number = std::to_string(names.size() + 1) + ") ";
    if (line.compare(0, number.size(), number) != 0) {
      break;
    }
    names.push_back(line.substr(number.size()));
    start = end;
  }
  std::string expected = std::string(48, '-') + "\n";
  for (std::size_t i = 0; i < names.size(); ++i) {
    expected += std::to_string(i + 1) + ") " + names[i] + "\n";
  }
  expected +=
      "--------------There was " + std::to_string(names.size()) + " files-----------------\n";
  std::set<std::string> allowed;
  for (int w = 0; w < kWriters; ++w) {
    allowed.insert(writer_name(w));
  }
  bool known = !names.empty() && names[0] == "keep";
  for (std::size_t i = 1; i < names.size(); ++i) {
    known = known && allowed.erase(names[i]) == 1;  // each writer's name at most once
  }
  if (ran.status != 0 || !ran.err.empty() || ran.out != expected || !known) {
    note_odd(report, "catalog printed <" + ran.out + ran.err + ">");
  }
}

void reader_loop(const std::string& program, std::atomic<bool>& writers_done,
                 ReaderReport& report) {
  const bool listing = program == CATALOG_PATH;
  do {
    const Ran ran = run_program(
        program, listing ? std::vector<std::string>{"disk"} : std::vector<std::string>{});
    ++report.runs;
    if (listing) {
      check_listing(ran, report);
    } else {
      check_space_report(ran, report);
    }
  } while (!writers_done.load());
}

ImageBuilder files_image() {
  return ImageBuilder()
      .file(0, "keep")
      .blocks(layout::entry_ufid(0), {37, 38})
      .block(37, "first block of keep")
      .block(38, "second block of keep");
}

// The image file as it is now, read without the library.
Image image_file() {
  Image image{};
  const int fd = open(layout::kImageName, O_RDONLY | O_CLOEXEC);
  if (fd < 0 || pread(fd, image.data(), image.size(), 0) != static_cast<ssize_t>(image.size())) {
    _exit(123);
  }
  close(fd);
  return image;
}

struct Kept {
  std::string name;
  std::string bytes;                  // whole blocks
  std::vector<int> blocks_last_read;  // empty: not known
};

// What is wrong with the image at the end: each file of `kept` must be
// there once, closed, with exactly its bytes (and, when known, the blocks
// its last read printed), no other file may be, the bitmap must list
// exactly the blocks the files hold, and the tests' model of the disk must
// find the image sound.
std::vector<std::string> examine_files(const Image& image, const std::vector<Kept>& kept) {
  std::vector<std::string> problems;
  std::set<int> listed;
  std::vector<int> found(kept.size(), 0);
  for (const model::File& file_in_use : model::files(image)) {
    const int i = file_in_use.entry;
    const std::string& name = file_in_use.name;
    const std::string at = "entry " + std::to_string(i) + " (" + name + "): ";
    const auto file =
        std::find_if(kept.begin(), kept.end(), [&](const Kept& k) { return k.name == name; });
    if (file == kept.end()) {
      problems.push_back(at + "no such file should be there");
      continue;
    }
    if (++found[file - kept.begin()] > 1) {
      problems.push_back(at + "a second entry of this name");
    }
    if (model::ufid_field(image, i) != layout::entry_ufid(i) || model::open_flag(image, i) != 0) {
      problems.push_back(at + "ufid or open flag is wrong");
      continue;
    }
    std::string trouble;
    std::string bytes;
    for (int block : file_in_use.blocks) {
      if (!layout::is_slot_block(block) || !listed.insert(block).second) {
        trouble = "block " + std::to_string(block) + " cannot be the file's";
        break;
      }
      bytes += region(image, layout::block_offset(block), layout::kBlockSize);
    }
    if (!trouble.empty()) {
      problems.push_back(at + trouble);
    } else if (bytes != file->bytes) {
      problems.push_back(at + "reads " + std::to_string(bytes.size()) +
                         " bytes that differ from its model of " +
                         std::to_string(file->bytes.size()));
    } else if (!file->blocks_last_read.empty() && file_in_use.blocks != file->blocks_last_read) {
      problems.push_back(at + "holds other blocks than its last read printed");
    }
  }
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (found[k] == 0) {
      problems.push_back(kept[k].name + " is missing");
    }
  }
  for (int block = layout::kFirstBlock; block <= layout::kLastBlock; ++block) {
    const bool set = model::allocated(image, block);
    if (set != (listed.count(block) == 1)) {
      problems.push_back("block " + std::to_string(block) +
                         (set ? " is allocated but no file holds it" : " is held but free"));
    }
  }
  for (const model::Problem& problem : model::problems(image)) {
    problems.push_back(std::string("the model finds ") + model::code_name(problem.code) +
                       " at byte " + std::to_string(problem.offset));
  }
  return problems;
}

Kept bystander() {
  const Image image = files_image().image();
  return {"keep", region(image, layout::block_offset(37), 2 * layout::kBlockSize), {37, 38}};
}

Kept kept_of(int w, const WriterReport& report) {
  Kept kept{writer_name(w),
            std::string(reinterpret_cast<const char*>(report.kept.bytes.data()),
                        static_cast<std::size_t>(report.kept.size)),
            {}};
  kept.blocks_last_read.assign(report.kept_blocks.begin(),
                               report.kept_blocks.begin() + report.kept_block_count);
  return kept;
}

// ---- The tests -------------------------------------------------------------

class StressTest : public ImageTest {};

// The detectors of both scenarios find a lost update and a damaged file
// when one is planted: the same functions judge the concurrent runs below.
TEST_F(StressTest, DetectorsFindPlantedFaults) {
  install(toggle_image());
  {
    SCOPED_TRACE("an owner's toggle undone between its calls");
    Shared<ToggleReport> report(1);
    const int block = owned_block(2);
    const pid_t pid = start_child([&] {
      send_stdout_to("/dev/null");
      toggle_loop(block, initially_set(2), 6, report[0], [&](int i) {
        if (i == 2) {  // another process writes back the byte it read before toggle 2
          my_write_bitmap(kSharedByte, my_read_bitmap(kSharedByte) ^ layout::bitmap_mask(block));
        }
      });
    });
    EXPECT_EQ(wait_child(pid), "");
    ASSERT_TRUE(report[0].done);
    EXPECT_EQ(report[0].lost, 1);
    std::vector<bool> last(kOwners);
    for (int owner = 0; owner < kOwners; ++owner) {
      last[owner] = initially_set(owner);
    }
    last[2] = report[0].last_set;
    EXPECT_EQ(final_toggles_lost(image(), last), 0);
    Image undone = image();
    undone[kSharedByte] ^= layout::bitmap_mask(owned_block(5));
    EXPECT_EQ(final_toggles_lost(undone, last), 1);
  }
  install(files_image());
  {
    SCOPED_TRACE("a writer's block overwritten before its checks");
    Shared<WriterReport> report(1);
    const pid_t pid = start_child([&] {
      send_stdout_to("planted.out");
      writer_loop(0, 3, report[0], [](int round, int ufid) {
        if (round == 2) {  // another process writes into the file's first block
          const int first = model::slot(image_file(), ufid, 0);
          std::array<unsigned char, layout::kBlockSize> other;
          other.fill('#');
          my_write_block(first, other.data());
        }
      });
    });
    EXPECT_EQ(wait_child(pid), "");
    ASSERT_TRUE(report[0].done);
    EXPECT_EQ(report[0].failed_calls, 0);
    EXPECT_EQ(report[0].wrong_readbacks, 1) << report[0].first_problem.data();
    const std::vector<Kept> kept{bystander(), kept_of(0, report[0])};
    const Image after = image();
    EXPECT_EQ(examine_files(after, kept).size(), 1u)
        << ::testing::PrintToString(examine_files(after, kept));

    // The bitmap: a held block marked free, and a free block marked taken.
    const Image freed = ImageBuilder(after).freed({38}).image();
    EXPECT_EQ(examine_files(freed, kept).size(), 3u)
        << ::testing::PrintToString(examine_files(freed, kept));
    const Image taken = ImageBuilder(after).allocated({99}).image();
    EXPECT_EQ(examine_files(taken, kept).size(), 3u)
        << ::testing::PrintToString(examine_files(taken, kept));
  }
  {
    SCOPED_TRACE("readers that see a state no sequence of calls gives");
    const std::string rule(54, '-');
    const std::string report_head =
        rule + "\n--> The total number of blocks of our system is 1024\n";
    const std::string listing_head = std::string(48, '-') + "\n1) keep\n";
    ReaderReport space;
    check_space_report({0, report_head + "    from which the 985 are free\n" + rule + "\n", ""},
                       space);
    check_space_report({0, report_head + "    from which the 928 are free\n" + rule + "\n", ""},
                       space);
    EXPECT_EQ(space.odd_runs, 1) << space.first_problem.data();
    ReaderReport listing;
    const std::string footer = "--------------There was 2 files-----------------\n";
    check_listing({0, listing_head + "2) writer3\n" + footer, ""}, listing);
    check_listing({0, listing_head + "2) stranger\n" + footer, ""}, listing);
    check_listing({0, listing_head + "2) writer3\n2) writer4\n" + footer, ""}, listing);
    EXPECT_EQ(listing.odd_runs, 2) << listing.first_problem.data();
  }
}

// Eight processes toggle the eight bits of one bitmap byte, each its own
// bit, 10,000 times: an update is lost when two of them read the byte, and
// the later write puts back the other's bit as it was.
TEST_F(StressTest, OwnersOfTheBitsOfOneByteLoseNoToggle) {
  install(toggle_image());
  const Image before = image();
  Shared<ToggleReport> reports(kOwners);
  const Clock::time_point start = Clock::now();
  std::vector<pid_t> children;
  for (int owner = 0; owner < kOwners; ++owner) {
    children.push_back(start_child([&, owner] {
      send_stdout_to("/dev/null");
      toggle_loop(owned_block(owner), initially_set(owner), kToggles, reports[owner], nullptr);
    }));
  }
  for (int owner = 0; owner < kOwners; ++owner) {
    EXPECT_EQ(wait_child(children[owner]), "") << "owner " << owner;
  }
  const Clock::duration elapsed = Clock::now() - start;

  const Image after = image();
  std::vector<bool> last;
  std::vector<Calls> calls;
  long lost = 0;
  for (int owner = 0; owner < kOwners; ++owner) {
    ASSERT_TRUE(reports[owner].done) << "owner " << owner;
    last.push_back(reports[owner].last_set);
    calls.push_back(reports[owner].calls);
    lost += reports[owner].lost;
  }
  lost += final_toggles_lost(after, last);
  std::printf("%s: %ld of %d toggles lost\n", kVariant, lost, kOwners * kToggles);
  print_figures("toggles", calls, elapsed);
  const bool byte_as_last_actions = after[kSharedByte] == byte_of(last);
  const ::testing::AssertionResult rest_unchanged = SameOutside(before, after, {{kSharedByte, 1}});
  if (kWithLock) {
    EXPECT_EQ(lost, 0);
    EXPECT_TRUE(byte_as_last_actions);
    EXPECT_TRUE(rest_unchanged);
  } else if (lost == 0) {
    std::printf("without the lock: this run happened to lose no toggle\n");
  }
  if (!kWithLock && !rest_unchanged) {
    std::printf("without the lock: %s\n", rest_unchanged.message());
  }
}

// Eight writers each make, check and delete a file of their own 200 times
// while spacereport and catalog run over and over; each keeps its last
// file.
TEST_F(StressTest, WritersAndReadersKeepEveryFileIntact) {
  install(files_image());
  Shared<WriterReport> writers(kWriters);
  Shared<Readers> readers(1);
  const Clock::time_point start = Clock::now();
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    children.push_back(start_child([&, w] {
      send_stdout_to((writer_name(w) + ".out").c_str());
      writer_loop(w, kRounds, writers[w], nullptr);
    }));
  }
  const pid_t space = start_child(
      [&] { reader_loop(SPACEREPORT_PATH, readers[0].writers_done, readers[0].spacereport); });
  const pid_t listing =
      start_child([&] { reader_loop(CATALOG_PATH, readers[0].writers_done, readers[0].catalog); });
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(wait_child(children[w]), "") << writer_name(w);
  }
  const Clock::duration elapsed = Clock::now() - start;
  readers[0].writers_done = true;
  EXPECT_EQ(wait_child(space), "") << "spacereport loop";
  EXPECT_EQ(wait_child(listing), "") << "catalog loop";

  long wrong = 0;
  std::vector<Calls> calls;
  std::vector<Kept> kept{bystander()};
  for (int w = 0; w < kWriters; ++w) {
    const WriterReport& report = writers[w];
    ASSERT_TRUE(report.done) << writer_name(w);
    EXPECT_EQ(report.rounds, kRounds);
    calls.push_back(report.calls);
    kept.push_back(kept_of(w, report));
    wrong += report.wrong_rounds;
    if (report.wrong_rounds != 0) {
      std::printf(
          "%s: %s: %ld rounds wrong: %ld failed calls, %ld wrong sizes, %ld wrong "
          "read-backs; first: %s\n",
          kVariant, writer_name(w).c_str(), report.wrong_rounds, report.failed_calls,
          report.wrong_sizes, report.wrong_readbacks, report.first_problem.data());
    }
  }
  const ReaderReport& space_report = readers[0].spacereport;
  const ReaderReport& catalog_report = readers[0].catalog;
  for (const ReaderReport* report : {&space_report, &catalog_report}) {
    if (report->odd_runs != 0) {
      std::printf("%s: %ld of %ld reader runs printed what no state gives; first: %s\n", kVariant,
                  report->odd_runs, report->runs, report->first_problem.data());
    }
  }
  const std::vector<std::string> problems = examine_files(image(), kept);
  constexpr std::size_t kShown = 12;
  for (std::size_t i = 0; i < std::min(problems.size(), kShown); ++i) {
    std::printf("%s: at the end, %s\n", kVariant, problems[i].c_str());
  }
  if (problems.size() > kShown) {
    std::printf("%s: at the end, %zu more problems\n", kVariant, problems.size() - kShown);
  }
  std::printf(
      "%s: %ld of %d writer rounds went wrong, %ld of %ld reader runs odd, %zu problems "
      "in the image at the end\n",
      kVariant, wrong, kWriters * kRounds, space_report.odd_runs + catalog_report.odd_runs,
      space_report.runs + catalog_report.runs, problems.size());
  print_figures("files", calls, elapsed);
  EXPECT_GT(space_report.runs, 0);
  EXPECT_GT(catalog_report.runs, 0);
  if (kWithLock) {
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(space_report.odd_runs, 0) << space_report.first_problem.data();
    EXPECT_EQ(catalog_report.odd_runs, 0) << catalog_report.first_problem.data();
    EXPECT_EQ(problems, std::vector<std::string>{});
  } else if (wrong == 0 && problems.empty() && space_report.odd_runs == 0 &&
             catalog_report.odd_runs == 0) {
    std::printf("without the lock: this run happened to see no lost update\n");
  }
}

#if !VDISK_STRESS_WITH_LOCK
// The twin library really takes no lock: a call goes through while this
// process holds the exclusive lock on the image. (The locked library would
// wait here for ever.)
TEST_F(StressTest, TheTwinWithoutTheLockIgnoresAHeldLock) {
  install(toggle_image());
  const int fd = open(layout::kImageName, O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Through the system call, so that this binary names no flock at all.
  ASSERT_EQ(syscall(SYS_flock, fd, LOCK_EX), 0);
  Shared<ToggleReport> report(1);
  const pid_t pid = start_child([&] {
    alarm(20);
    send_stdout_to("/dev/null");
    toggle_loop(owned_block(1), initially_set(1), 1, report[0], nullptr);
  });
  EXPECT_EQ(wait_child(pid), "");
  EXPECT_TRUE(report[0].done);
  close(fd);
  EXPECT_EQ(image()[kSharedByte], kFirstByteValue ^ layout::bitmap_mask(owned_block(1)));
}
#endif

}  // namespace
}  // namespace vdisk::testing
