// The library's public operations, timed on an image in a memory-backed
// folder (/dev/shm where it exists), against a floor: the bare system calls
// that one operation cannot do without (open, flock, one read of the
// bitmap, close). After the run a table gives each operation's time and
// its ratio to the floor.
//
// The working directory is a scratch folder of the run's own. Standard
// output goes to /dev/null while an operation runs, so the lines the
// library prints cost what they cost in a program whose output is a file.
// The output names the build type and flags this program and the library
// were compiled with, and says when they are not optimised.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "layout.h"
#include "library.h"

namespace {

namespace layout = vdisk::layout;
using Image = std::array<unsigned char, layout::kImageSize>;

constexpr char kName[] = "notes";
constexpr int kUfid = layout::kFirstInode;         // entry 0's
constexpr int kLargest = 63 * layout::kBlockSize;  // 4,032: the most a file can hold

// Sends file descriptor 1 to /dev/null for its lifetime.
class Silence {
 public:
  Silence() : saved_(dup(1)) {
    std::fflush(stdout);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~Silence() {
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }
  Silence(const Silence&) = delete;
  Silence& operator=(const Silence&) = delete;

 private:
  int saved_;
};

bool install(const Image& image) {
  const int fd = open(layout::kImageName, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    return false;
  }
  const bool written = write(fd, image.data(), image.size()) == static_cast<ssize_t>(image.size());
  return close(fd) == 0 && written;
}

// Puts back the bitmap, file table and inodes of `image`; block contents
// do not matter once their bits are clear.
bool restore_metadata(const Image& image) {
  const int fd = open(layout::kImageName, O_WRONLY);
  if (fd < 0) {
    return false;
  }
  const bool written = pwrite(fd, image.data(), layout::kMetadataSize, 0) ==
                       static_cast<ssize_t>(layout::kMetadataSize);
  return close(fd) == 0 && written;
}

Image current() {
  Image image{};
  const int fd = open(layout::kImageName, O_RDONLY);
  if (fd >= 0) {
    if (pread(fd, image.data(), image.size(), 0) != static_cast<ssize_t>(image.size())) {
      image.fill(0xFF);
    }
    close(fd);
  }
  return image;
}

const std::array<unsigned char, kLargest>& data() {
  static const std::array<unsigned char, kLargest> bytes = [] {
    std::array<unsigned char, kLargest> filled{};
    for (std::size_t i = 0; i < filled.size(); ++i) {
      filled[i] = static_cast<unsigned char>('a' + i % 26);
    }
    return filled;
  }();
  return bytes;
}

// The images the benchmarks start from, made by the library itself.
struct Images {
  Image empty{};
  Image open_empty{};  // notes, open, no blocks
  Image small{};       // notes, open, 130 bytes written: blocks 37 to 39
  Image full{};        // notes, open, 4,032 bytes written: blocks 37 to 99, 9 inodes
  bool sound = false;
};

const Images& images() {
  static const Images made = [] {
    Images m;
    Silence quiet;
    if (!install(m.empty) || my_create(kName) != 0 || my_open(kName) != kUfid) {
      return m;
    }
    m.open_empty = current();
    my_write(kUfid, data().data(), 130, 0);
    m.small = current();
    if (my_file_size(kUfid) != 192) {
      return m;
    }
    my_write(kUfid, data().data(), kLargest, 0);
    m.full = current();
    m.sound = my_file_size(kUfid) == kLargest;
    return m;
  }();
  return made;
}

// Installs `image` for a benchmark; false (and the benchmark skipped) when
// that fails.
bool start(benchmark::State& state, const Image& image) {
  if (!images().sound || !install(image)) {
    state.SkipWithError("could not make the image");
    return false;
  }
  return true;
}

// What one operation cannot do without: open, the lock, one read of the
// bitmap, close.
void floor_once() {
  std::array<unsigned char, layout::kBitmapSize> bitmap;
  const int fd = open(layout::kImageName, O_RDONLY | O_CLOEXEC);
  flock(fd, LOCK_SH);
  benchmark::DoNotOptimize(pread(fd, bitmap.data(), bitmap.size(), 0));
  close(fd);
}

void BM_Floor(benchmark::State& state) {
  if (!start(state, images().small)) {
    return;
  }
  for (auto _ : state) {
    floor_once();
  }
}

void BM_FindNumberOfFreeBlocks(benchmark::State& state) {
  if (!start(state, images().small)) {
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(my_find_number_of_free_blocks());
  }
  if (my_find_number_of_free_blocks() != 984) {
    state.SkipWithError("wrong count");
  }
}

void BM_FindFreeBlock(benchmark::State& state) {
  if (!start(state, images().small)) {
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(my_find_free_block());
  }
  if (my_find_free_block() != 40) {
    state.SkipWithError("wrong block");
  }
}

void BM_Files(benchmark::State& state) {
  if (!start(state, images().small)) {
    return;
  }
  Silence quiet;
  for (auto _ : state) {
    benchmark::DoNotOptimize(my_files());
  }
}

void BM_GetFreeUfid(benchmark::State& state) {
  if (!start(state, images().empty)) {
    return;
  }
  Silence quiet;
  for (auto _ : state) {
    benchmark::DoNotOptimize(get_free_ufid());
  }
}

// The system calls of my_write of `length` bytes, and nothing else: what
// the library's user-space time is measured against. A new file
// (`new_blocks`): open, statx of the kind and size, the lock, the metadata
// read, the blocks' contents, the bits with the slots and links (bytes
// 4 .. 627), close; an overwrite the same without the metadata write. The
// bytes are the image's own.
void write_syscalls_once(bool new_blocks, std::size_t length) {
  std::array<unsigned char, layout::kMetadataSize> metadata;
  const std::size_t slots_end = static_cast<std::size_t>(layout::kFirstFurtherInode) + 8 * 18;
  const int fd = open(layout::kImageName, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  struct statx info;
  statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE, &info);
  flock(fd, LOCK_EX);
  benchmark::DoNotOptimize(pread(fd, metadata.data(), metadata.size(), 0));
  benchmark::DoNotOptimize(pwrite(fd, data().data(), length, layout::kMetadataSize));
  if (new_blocks) {
    benchmark::DoNotOptimize(pwrite(fd, metadata.data() + 4, slots_end - 4, 4));
  }
  close(fd);
}

template <bool kNewBlocks>
void write_syscalls(benchmark::State& state, const Image& image) {
  if (!start(state, image)) {
    return;
  }
  const auto length = static_cast<std::size_t>(state.range(0));
  const auto syscalls = [&] { write_syscalls_once(kNewBlocks, length); };
  if (kNewBlocks) {
    time_after(
        state, [&] { return restore_metadata(image); }, syscalls);
  } else {
    for (auto _ : state) {
      syscalls();
    }
  }
}

void BM_WriteNewBlocksSyscalls(benchmark::State& state) {
  write_syscalls<true>(state, images().open_empty);
}
void BM_WriteOverBlocksSyscalls(benchmark::State& state) {
  write_syscalls<false>(state, images().full);
}

void BM_OpenClose(benchmark::State& state) {
  if (!start(state, images().small)) {
    return;
  }
  state.counters["operations"] = 2;
  for (auto _ : state) {
    benchmark::DoNotOptimize(my_open(kName));
    benchmark::DoNotOptimize(my_close(kUfid));
  }
}

// create, open, write 130 bytes, size, read, close, delete: seven
// operations, and the image ends as it began. Each opens the image, so the
// floor of the whole is seven floors.
void BM_LifeOfOneFile(benchmark::State& state) {
  if (!start(state, images().empty)) {
    return;
  }
  state.counters["operations"] = 7;
  Silence quiet;
  for (auto _ : state) {
    my_create(kName);
    const int ufid = my_open(kName);
    my_write(ufid, data().data(), 130, 0);
    const int size = my_file_size(ufid);
    my_read(ufid, nullptr, size, 0);
    my_close(ufid);
    benchmark::DoNotOptimize(my_delete(kName));
  }
}

// Times `operation` alone after `prepare`, which is not timed: with the
// clock read just around the call, since pausing the benchmark's own
// timers costs more than some operations.
template <typename Prepare, typename Operation>
void time_after(benchmark::State& state, Prepare prepare, Operation operation) {
  for (auto _ : state) {
    if (!prepare()) {
      state.SkipWithError("could not restore the image");
      break;
    }
    const auto begin = std::chrono::steady_clock::now();
    operation();
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
  }
}

// A write that takes new blocks (and, past 448 bytes, new inodes): the
// file is emptied again, untimed, before each.
void BM_WriteNewBlocks(benchmark::State& state) {
  if (!start(state, images().open_empty)) {
    return;
  }
  const int length = static_cast<int>(state.range(0));
  time_after(
      state, [] { return restore_metadata(images().open_empty); },
      [&] { my_write(kUfid, data().data(), length, 0); });
}

// A write over blocks the file already has.
void BM_WriteOverBlocks(benchmark::State& state) {
  if (!start(state, images().full)) {
    return;
  }
  const int length = static_cast<int>(state.range(0));
  for (auto _ : state) {
    my_write(kUfid, data().data(), length, 0);
  }
}

// A delete of the largest file, 63 blocks in 9 inodes: the file is put
// back, untimed, before each.
void BM_DeleteLargestFile(benchmark::State& state) {
  if (!start(state, images().full)) {
    return;
  }
  time_after(
      state, [] { return restore_metadata(images().full); },
      [] { benchmark::DoNotOptimize(my_delete(kName)); });
}

void BM_Read(benchmark::State& state) {
  if (!start(state, images().full)) {
    return;
  }
  Silence quiet;
  const int length = static_cast<int>(state.range(0));
  for (auto _ : state) {
    my_read(kUfid, nullptr, length, 0);
  }
}

BENCHMARK(BM_Floor)->UseRealTime();
BENCHMARK(BM_FindNumberOfFreeBlocks)->UseRealTime();
BENCHMARK(BM_FindFreeBlock)->UseRealTime();
BENCHMARK(BM_Files)->UseRealTime();
BENCHMARK(BM_GetFreeUfid)->UseRealTime();
BENCHMARK(BM_OpenClose)->UseRealTime();
BENCHMARK(BM_LifeOfOneFile)->UseRealTime();
BENCHMARK(BM_WriteNewBlocks)->Arg(64)->Arg(448)->Arg(kLargest)->UseManualTime();
BENCHMARK(BM_WriteNewBlocksSyscalls)->Arg(64)->Arg(kLargest)->UseManualTime();
BENCHMARK(BM_WriteOverBlocks)->Arg(64)->Arg(448)->Arg(kLargest)->UseRealTime();
BENCHMARK(BM_WriteOverBlocksSyscalls)->Arg(64)->Arg(kLargest)->UseRealTime();
BENCHMARK(BM_DeleteLargestFile)->UseManualTime();
BENCHMARK(BM_Read)->Arg(kLargest)->UseRealTime();

// "WriteNewBlocks/64" for "BM_WriteNewBlocks/64/manual_time".
std::string shown(std::string name) {
  if (name.rfind("BM_", 0) == 0) {
    name.erase(0, 3);
  }
  for (const std::string suffix : {"/real_time", "/manual_time"}) {
    if (name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      name.erase(name.size() - suffix.size());
    }
  }
  return name;
}

// How this program and the library it times were compiled (the build
// system passes the type and flags), e.g. "build: RelWithDebInfo,
// optimised (-O2 -g -DNDEBUG)". Times of a build that is not optimised, or
// runs under the sanitizers, say little of the library.
std::string build_line() {
  std::string line = std::string("build: ") +
                     (VDISK_BUILD_TYPE[0] != '\0' ? VDISK_BUILD_TYPE : "no build type") + ", ";
#ifdef __OPTIMIZE__
  line += "optimised";
#else
  line += "NOT optimised";
#endif
  line += std::string(" (") + VDISK_BUILD_FLAGS + ")";
#ifdef VDISK_BENCH_SANITIZED
  line += ", under the sanitizers";
#endif
#if !defined(__OPTIMIZE__) || defined(VDISK_BENCH_SANITIZED)
  line += ": these times say little; use the default preset";
#endif
  return line;
}

// The console report, and each benchmark's real time per iteration kept
// for the table of ratios.
class Reporter : public benchmark::ConsoleReporter {
 public:
  // Google Benchmark's account of the machine, then the build line.
  // Debian's libbenchmark is compiled without NDEBUG, which the library
  // reports as "Library was built as DEBUG" whatever the build of the
  // program; the loops it times are inline code of this program, built
  // as the build line says. That warning is replaced by a note saying so.
  bool ReportContext(const Context& context) override {
    std::ostream& err = GetErrorStream();
    std::ostringstream basic;
    SetErrorStream(&basic);
    const bool ok = ConsoleReporter::ReportContext(context);
    SetErrorStream(&err);
    std::istringstream lines(basic.str());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Library was built as DEBUG") != std::string::npos) {
        err << "note: libbenchmark itself was compiled without NDEBUG, hence its \"built as "
               "DEBUG\" warning; the timed loops are this program's code\n";
      } else {
        err << line << '\n';
      }
    }
    err << build_line() << '\n';
    return ok;
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    // With --benchmark_repetitions, a benchmark's median stands for it.
    for (const Run& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if ((run.run_type != Run::RT_Iteration && !median) || run.error_occurred) {
        continue;
      }
      const auto operations = run.counters.find("operations");
      const Time time{
          shown(run.run_name.str()),
          run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit),
          operations == run.counters.end() ? 1 : static_cast<int>(operations->second.value)};
      const auto known = std::find_if(times_.begin(), times_.end(),
                                      [&](const Time& kept) { return kept.name == time.name; });
      if (known == times_.end()) {
        times_.push_back(time);
      } else if (median) {
        *known = time;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    double floor = 0;
    for (const Time& time : times_) {
      if (time.name == "Floor") {
        floor = time.ns;
      }
    }
    // A benchmark of several operations has a floor for each: the last
    // column divides by all of them.
    std::printf("\n%s\n%-28s %12s %10s %16s\n", build_line().c_str(), "benchmark", "us", "x floor",
                "x floor each op");
    for (const Time& time : times_) {
      if (floor > 0) {
        std::printf("%-28s %12.2f %10.1f %16.1f\n", time.name.c_str(), time.ns / 1e3,
                    time.ns / floor, time.ns / floor / time.operations);
      } else {
        std::printf("%-28s %12.2f %10s %16s\n", time.name.c_str(), time.ns / 1e3, "-", "-");
      }
    }
    // The writes of 4,032 bytes against their own system calls, and what
    // a block costs the library beyond the first: the slope from 64 to
    // 4,032 bytes, less the slope of the system calls (the kernel's copy
    // of the larger transfer).
    for (const char* kind : {"WriteNewBlocks", "WriteOverBlocks"}) {
      const double whole = ns_of(std::string(kind) + "/4032");
      const double one = ns_of(std::string(kind) + "/64");
      const double bare_whole = ns_of(std::string(kind) + "Syscalls/4032");
      const double bare_one = ns_of(std::string(kind) + "Syscalls/64");
      if (whole > 0 && one > 0 && bare_whole > 0 && bare_one > 0) {
        std::printf(
            "%-24s %.2f x its system calls, %.1f ns a block beyond the first "
            "(%.1f with the system calls')\n",
            (std::string(kind) + "/4032").c_str(), whole / bare_whole,
            ((whole - one) - (bare_whole - bare_one)) / 62, (whole - one) / 62);
      }
    }
  }

 private:
  struct Time {
    std::string name;
    double ns;       // real time of one iteration
    int operations;  // the public operations in it
  };
  std::vector<Time> times_;

  // The time of the benchmark shown as `name`, or 0.
  double ns_of(const std::string& name) const {
    for (const Time& time : times_) {
      if (time.name == name) {
        return time.ns;
      }
    }
    return 0;
  }
};

// The writes of 64 and 4,032 bytes, new and over, beside their system
// calls and the floor, in rounds that run each of them once, in an order
// that turns every round (each new write after its untimed restore): the
// medians, and the medians of each round's ratios, which a machine busy
// with other work moves far less than it moves benchmarks run one after
// another. False when an image could not be put in place.
bool print_paired(int rounds) {
  using Clock = std::chrono::steady_clock;
  const auto time = [](const auto& operation) {
    const auto begin = Clock::now();
    operation();
    return std::chrono::duration<double, std::nano>(Clock::now() - begin).count();
  };
  const auto median = [](std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2),
                     values.end());
    return values[values.size() / 2];
  };
  struct Kind {
    const char* name;
    bool new_blocks;
    const Image* image;
  };
  const Kind kinds[] = {{"WriteNewBlocks", true, &images().open_empty},
                        {"WriteOverBlocks", false, &images().full}};
  std::printf("\npaired, %d rounds%*s %10s %10s %12s %14s\n", rounds, 12, "", "us", "x floor",
              "x syscalls", "ns a block");
  for (const Kind& kind : kinds) {
    if (!images().sound || !install(*kind.image)) {
      return false;
    }
    // Per round: the library at 64 and 4,032 bytes, the twins, the floor.
    std::array<std::vector<double>, 5> ns;
    std::vector<double> to_floor;
    std::vector<double> to_twin;
    std::vector<double> per_block;
    bool restored = true;
    for (int round = 0; round < rounds && restored; ++round) {
      std::array<double, 5> t{};
      for (int step = 0; step < 5; ++step) {
        const int which = (step + round) % 5;
        if (kind.new_blocks && which < 4) {
          restored = restored && restore_metadata(*kind.image);
        }
        const std::size_t length = which % 2 == 0 ? 64 : kLargest;
        if (which < 2) {
          t[which] = time([&] { my_write(kUfid, data().data(), static_cast<int>(length), 0); });
        } else if (which < 4) {
          t[which] = time([&] { write_syscalls_once(kind.new_blocks, length); });
        } else {
          t[which] = time(floor_once);
        }
      }
      for (int k = 0; k < 5; ++k) {
        ns[k].push_back(t[k]);
      }
      to_floor.push_back(t[1] / t[4]);
      to_twin.push_back(t[1] / t[3]);
      per_block.push_back(((t[1] - t[0]) - (t[3] - t[2])) / 62);
    }
    if (!restored) {
      return false;
    }
    std::printf("%-28s %10.2f %10.2f %12.2f %14.1f\n", (std::string(kind.name) + "/4032").c_str(),
                median(ns[1]) / 1e3, median(to_floor), median(to_twin), median(per_block));
    std::printf("%-28s %10.2f\n", (std::string(kind.name) + "Syscalls/4032").c_str(),
                median(ns[3]) / 1e3);
    std::printf("%-28s %10.2f\n", "Floor", median(ns[4]) / 1e3);
  }
  return true;
}

// A folder of the run's own, in memory where the system has one.
std::string make_folder() {
  std::error_code error;
  const std::filesystem::path shm = "/dev/shm";
  const std::filesystem::path parent =
      std::filesystem::is_directory(shm, error) && access(shm.c_str(), W_OK) == 0
          ? shm
          : std::filesystem::temp_directory_path();
  std::string pattern = (parent / "vdisk-bench.XXXXXX").string();
  return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  // The library's lines go to /dev/null in whole buffers, as in a program
  // whose output is a file, whatever standard output was at the start.
  std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 2;
  }
  const std::string folder = make_folder();
  if (folder.empty() || chdir(folder.c_str()) != 0) {
    std::perror("vdisk_bench: scratch folder");
    return 1;
  }
  std::printf("image: %s/%s\n", folder.c_str(), layout::kImageName);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  const char* const rounds = std::getenv("VDISK_BENCH_ROUNDS");
  if (!print_paired(rounds != nullptr ? std::max(1, std::atoi(rounds)) : 3001)) {
    std::printf("paired: could not put the images in place\n");
  }
  std::fflush(stdout);
  benchmark::Shutdown();
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  return 0;
}
