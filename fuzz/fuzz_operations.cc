// Fuzz target: every public operation, in any order, on any image.
//
// The input is an image and a program. Bytes 0 .. 65,535 are the image
// (zeros where the input ends sooner). The bytes after them are decoded
// with FuzzedDataProvider: a flag byte (a short disk, a power cut after
// write k of the program, a failing transfer, a clean start: the image
// repaired first), then up to 32 operations, each an operation number and
// its arguments. Numbers come half from a table of the values where the
// format has edges and half raw; names from a small pool whose members
// collide once cut to 12 bytes, or raw. Every name and data buffer is a
// heap block of exactly its length, so a read one byte past it is caught.
//
// Each operation runs as the C interface stacks it, with a FaultImage
// between the disk and the operation's WriteBack so that every transfer
// is watched. After each one the target traps unless: no transfer strayed
// outside bytes 0 .. 65,471 or went past a fixed limit; no read followed a
// failed transfer and no write a failed write; a failure reached the caller if and
// only if one was injected; every changed bit lies in the operation's
// footprint; and a file operation on an image that the tests' model of the
// disk finds sound leaves it sound (or, when a fault cut the operation
// short, leaves only the problems a crash may leave). The calls for
// programs (vdisk_*) run on the image as a file of its own. Sound here allows two
// files of one name and a file of the empty name (T03, T04), which
// create_file itself makes. Writing bitmap bytes, bits, blocks and
// inodes directly may damage an image by design, so only the first checks
// apply to them. Standard output is discarded.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bitmap.h"
#include "blocks.h"
#include "check.h"
#include "contents.h"
#include "disk_image.h"
#include "disk_model.h"
#include "fault_image.h"
#include "file_table.h"
#include "footprint.h"
#include "image_builder.h"
#include "inodes.h"
#include "layout.h"
#include "library.h"
#include "short_image.h"
#include "text_field.h"
#include "write_back.h"

namespace vdisk::fuzzing {
namespace {

using testing::Failure;
using testing::FaultImage;
using testing::Footprint;
using testing::Image;

constexpr int kBoundaries[] = {INT_MIN, -1,  0,   1,    9,    10,   36,   37,
                               63,      64,  65,  99,   100,  127,  128,  308,
                               326,     470, 488, 1010, 1023, 1024, 2270, INT_MAX};
// Far above what any operation needs on any image (a write over a chain of
// 101 inodes makes fewer than 2,000 transfers), so only a loop reaches it.
constexpr int kTransferLimit = 20000;
constexpr int kMaxOperations = 32;
// Each repair checks the whole image again, so a clean start repairs only
// images with few problems.
constexpr int kMostRepairs = 8;
// No operation may read more of a write's data than 707 slots of 64
// bytes, so a longer buffer can be cut to this many bytes and still catch
// a read past what the operation may use.
constexpr std::size_t kLongestData = 65536;

enum class Kind {
  kFile,    // keeps a clean image clean
  kDirect,  // may damage an image by design
};

[[noreturn]] void fail(const char* oracle, const std::string& detail = "") {
  std::fprintf(stderr, "fuzz_operations: oracle failed: %s%s%s\n", oracle,
               detail.empty() ? "" : ": ", detail.c_str());
  __builtin_trap();
}

void expect(bool holds, const char* oracle) {
  if (!holds) {
    fail(oracle);
  }
}

// T03 and T04, a name of an earlier file and the empty name: create_file
// itself gives them (it takes the first free entry even before a file of
// the name, and takes the empty name), and every operation works on them.
bool a_name_create_gives(testing::model::Code code) {
  return code == testing::model::Code::kT03 || code == testing::model::Code::kT04;
}

// True when the tests' model of the disk finds no problem but those a
// crash may leave (and T02, the open flag, which only marks a file open,
// and the names create_file gives).
bool only_crash_leftovers(const Image& image) {
  const std::vector<testing::model::Problem> found = testing::model::problems(image);
  return std::all_of(found.begin(), found.end(), [](const testing::model::Problem& problem) {
    return testing::model::left_by_a_crash(problem.code) ||
           problem.code == testing::model::Code::kT02 || a_name_create_gives(problem.code);
  });
}

// True when the model finds no problem but the names create_file gives.
bool sound(const Image& image) {
  const std::vector<testing::model::Problem> found = testing::model::problems(image);
  return std::all_of(found.begin(), found.end(), [](const testing::model::Problem& problem) {
    return a_name_create_gives(problem.code);
  });
}

// A NUL-terminated copy of `text` in a heap block of exactly its size.
std::unique_ptr<char[]> heap_text(std::string_view text) {
  std::unique_ptr<char[]> copy(new char[text.size() + 1]);
  std::memcpy(copy.get(), text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

class Program {
 public:
  Program(const std::uint8_t* data, std::size_t size) : in_(data, size) {}

  void run(const std::uint8_t* image, std::size_t size) {
    const std::size_t given = std::min(size, image_.size());
    std::memcpy(image_.data(), image, given);
    std::fill(image_.begin() + static_cast<long>(given), image_.end(), 0);
    const auto flags = in_.ConsumeIntegral<std::uint8_t>();
    if ((flags & 1) != 0) {
      length_ = in_.ConsumeIntegralInRange<std::size_t>(0, layout::kImageSize - 1);
    }
    if ((flags & 2) != 0) {
      cut_after_ = in_.ConsumeIntegralInRange<int>(0, 64);
    }
    if ((flags & 4) != 0) {
      fail_at_ = in_.ConsumeIntegralInRange<int>(1, 256);
      failure_ = static_cast<Failure>(in_.ConsumeIntegralInRange<int>(0, 3));
    }
    const std::size_t problems = testing::model::problems(image_).size();
    clean_ = problems == 0;
    if ((flags & 8) != 0 && !clean_) {
      // A clean start, so that the oracles of clean images apply: the image
      // repaired by the checker, or, when that would take long, its
      // metadata blanked; the model judges the result.
      if (problems <= static_cast<std::size_t>(kMostRepairs)) {
        (void)check::repair_image(image_, false, nullptr);
      } else {
        std::fill_n(image_.begin(), layout::kMetadataSize, 0);
      }
      clean_ = testing::model::problems(image_).empty();
      expect(clean_, "a repaired image is not clean");
    }
    for (int i = 0; i < kMaxOperations && in_.remaining_bytes() > 0; ++i) {
      step();
    }
  }

 private:
  int number() {
    return in_.ConsumeBool() ? in_.PickValueInArray(kBoundaries) : in_.ConsumeIntegral<int>();
  }

  // A name from the pool, a raw one, or null.
  std::unique_ptr<char[]> name() {
    static const std::string kLong(300, 'n');
    static const std::string_view kPool[] = {
        "",
        "a",
        "b",
        "notes",
        "abcdefghijk",
        "abcdefghijkl",
        "abcdefghijklm",
        "abcdefghijklz",
        "a\n",
        "\xc3\xa9t\xc3\xa9",
        kLong,
    };
    switch (in_.ConsumeIntegralInRange<int>(0, 7)) {
      case 0:
        return in_.ConsumeBool() ? nullptr : heap_text(in_.ConsumeRandomLengthString(16));
      case 1:
        return heap_text(in_.ConsumeRandomLengthString(16));
      default:
        return heap_text(in_.PickValueInArray(kPool));
    }
  }

  // `size` bytes of data in a heap block of exactly that size, or null.
  std::unique_ptr<unsigned char[]> data(std::size_t size) {
    if (in_.ConsumeIntegralInRange<int>(0, 7) == 0) {
      return nullptr;
    }
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[size]);
    const std::string given = in_.ConsumeRandomLengthString(std::min<std::size_t>(size, 256));
    std::memset(bytes.get(), 'A', size);
    std::memcpy(bytes.get(), given.data(), given.size());
    return bytes;
  }

  // Runs one operation on a fresh stack of images, as the C interface
  // does, and applies the oracles. `footprint` gives the operation's
  // footprint on the image before it, which only a change needs.
  template <typename Area, typename Work>
  void apply(Kind kind, Area footprint, Work work) {
    before_ = image_;
    ShortImage disk(image_, length_);
    FaultImage fault(disk);
    fault.limit_transfers(kTransferLimit);
    if (cut_after_ != FaultImage::kNever) {
      fault.cut_power_after(std::max(0, cut_after_ - writes_));
    }
    if (fail_at_ != FaultImage::kNever) {
      if (fail_at_ > transfers_) {
        fault.fail_transfer(fail_at_ - transfers_, failure_);
      } else if (failure_ == Failure::kPersistent) {
        fault.fail_transfer(1, failure_);
      }
    }
    const Status status = with_write_back(fault, work);
    writes_ += fault.writes();
    transfers_ += fault.transfers();

    expect(!fault.strayed(), "a transfer strayed outside bytes 0 .. 65,471");
    expect(!fault.exceeded(), "an operation made more transfers than any needs");
    expect(fault.reads_after_failure() == 0 && fault.writes_after_failed_write() == 0 &&
               disk.transfers_after_failure() == 0,
           "a transfer followed a failed one");
    const bool failed = fault.failed() || disk.failed();
    expect(status.is_ok() != failed, failed ? "a failed transfer was not passed up"
                                            : "an operation failed with no failed transfer");

    if (std::memcmp(before_.data(), image_.data(), image_.size()) == 0) {
      return;
    }
    const ::testing::AssertionResult covered = footprint().covers(before_, image_);
    if (!covered) {
      fail("a change outside the operation's footprint", covered.message());
    }
    const bool was_clean = clean_;
    clean_ = sound(image_);
    if (kind == Kind::kFile && was_clean) {
      if (failed || fault.lost_writes() > 0) {
        expect(only_crash_leftovers(image_), "an interrupted operation left more than a crash may");
      } else {
        expect(clean_, "a file operation made a clean image unclean");
      }
    }
  }

  // One of the calls for programs (vdisk_*), on the image written to a
  // file of its own, since they take a path; the file is read back after
  // it. Its result must be one the call may give, a refusal must change
  // nothing, a call on a sound image must leave it sound, and a repair of
  // every problem must leave it sound too. (The faults above need the
  // in-memory stack; these calls reach the real file.)
  void program_call() {
    FILE* file = std::fopen(image_path(), "wb");
    expect(file != nullptr && std::fwrite(image_.data(), 1, length_, file) == length_ &&
               std::fclose(file) == 0,
           "the image file could not be written");
    VDISK_HANDLE* disk = nullptr;
    const int opened = vdisk_open(image_path(), VDISK_WRITE, &disk);
    if (length_ < layout::kImageSize) {
      expect(opened == VDISK_EIO && disk == nullptr, "a short image was opened");
      return;
    }
    expect(opened == 0 && disk != nullptr, "an image was not opened");
    before_ = image_;
    const auto name_one = name();
    const auto name_two = name();
    const long size = in_.ConsumeBool() ? number() : in_.ConsumeIntegralInRange<long>(0, 4100);
    const long position = in_.ConsumeBool() ? number() : in_.ConsumeIntegralInRange<long>(0, 4100);
    const std::size_t length = static_cast<std::size_t>(std::clamp<long>(size, 0, 5000));
    const auto bytes = data(length);
    long result = 0;
    bool repairs_all = false;
    switch (in_.ConsumeIntegralInRange<int>(0, 9)) {
      case 0:
        result = vdisk_create(disk, name_one.get());
        break;
      case 1:
        result = vdisk_delete(disk, name_one.get());
        break;
      case 2:
        result = vdisk_rename(disk, name_one.get(), name_two.get());
        break;
      case 3:
        result = vdisk_truncate(disk, name_one.get(), size);
        break;
      case 4:
        result = vdisk_write(disk, name_one.get(), bytes.get(), bytes ? size : 0, position);
        expect(result <= std::max(size, 0L), "a write wrote more than it was given");
        break;
      case 5: {
        std::unique_ptr<unsigned char[]> out(new unsigned char[length + 1]);
        result = vdisk_read(disk, name_one.get(), out.get(), static_cast<long>(length), position);
        expect(result <= static_cast<long>(length), "a read gave more than was asked");
        break;
      }
      case 6: {
        struct vdisk_stat st {};
        result = vdisk_stat(disk, name_one.get(), &st);
        expect(result != 0 || (st.size == st.blocks * 64L && st.ufid == 308 + 18 * st.entry),
               "stat gave figures that do not agree");
        break;
      }
      case 7: {
        std::array<vdisk_entry, layout::kEntryCount> entries{};
        result = vdisk_list(disk, entries.data(), in_.ConsumeIntegralInRange<int>(0, 10));
        expect(result >= 0 && result <= layout::kEntryCount, "a listing of more than ten files");
        break;
      }
      case 8: {
        struct vdisk_space space {};
        result = vdisk_space(disk, &space);
        break;
      }
      default:
        repairs_all = in_.ConsumeBool();
        result =
            vdisk_check(disk, repairs_all ? VDISK_REPAIR_ALL : VDISK_CHECK_ONLY, nullptr, nullptr);
        break;
    }
    vdisk_close(disk);
    file = std::fopen(image_path(), "rb");
    expect(file != nullptr && std::fread(image_.data(), 1, image_.size(), file) == image_.size() &&
               std::fclose(file) == 0,
           "the image file could not be read back");
    expect(result >= VDISK_EROFS && result != VDISK_EIO && result != VDISK_EROFS,
           "a call gave a code it may not");
    if (result < 0) {
      expect(std::memcmp(before_.data(), image_.data(), image_.size()) == 0,
             "a refused call changed the image");
    }
    if (repairs_all) {
      expect(result == 0 && testing::model::problems(image_).empty(),
             "a repair of every problem left the image unsound");
    }
    const bool was_clean = clean_;
    clean_ = sound(image_);
    expect(!was_clean || clean_, "a call for programs made a clean image unclean");
  }

  // The image file of the calls for programs, in a folder of this
  // process's own.
  static const char* image_path() {
    static const std::string path = [] {
      char folder[] = "/tmp/fuzz_operations-XXXXXX";
      expect(mkdtemp(folder) != nullptr, "no scratch folder");
      return std::string(folder) + "/disk.dat";
    }();
    return path.c_str();
  }

  void step() {
    switch (in_.ConsumeIntegralInRange<int>(0, 24)) {
      case 0: {
        const int index = number();
        unsigned char value = 0;
        apply(
            Kind::kFile, [&] { return Footprint::none(); },
            [&](DiskImage& image) { return read_bitmap(image, index, value); });
        break;
      }
      case 1: {
        const int index = number();
        const auto value = in_.ConsumeIntegral<unsigned char>();
        apply(
            Kind::kDirect, [&] { return Footprint::write_bitmap(index); },
            [&](DiskImage& image) { return write_bitmap(image, index, value); });
        break;
      }
      case 2: {
        const int block = number();
        apply(
            Kind::kDirect, [&] { return Footprint::block_bit(block); },
            [&](DiskImage& image) { return allocate_block(image, block); });
        break;
      }
      case 3: {
        const int block = number();
        apply(
            Kind::kDirect, [&] { return Footprint::block_bit(block); },
            [&](DiskImage& image) { return disallocate_block(image, block); });
        break;
      }
      case 4: {
        const int block = number();
        int state = 0;
        apply(
            Kind::kFile, [&] { return Footprint::none(); },
            [&](DiskImage& image) { return check_for_allocation(image, block, state); });
        break;
      }
      case 5: {
        int block = 0;
        apply(
            Kind::kFile, [&] { return Footprint::none(); },
            [&](DiskImage& image) { return find_free_block(image, block); });
        break;
      }
      case 6: {
        int count = 0;
        apply(
            Kind::kFile, [&] { return Footprint::none(); },
            [&](DiskImage& image) { return find_number_of_free_blocks(image, count); });
        break;
      }
      case 7: {
        const int block = number();
        const auto bytes = data(layout::kBlockSize);
        apply(
            Kind::kDirect, [&] { return Footprint::write_block(block); },
            [&](DiskImage& image) { return write_block(image, block, bytes.get()); });
        break;
      }
      case 8: {
        const int block = number();
        apply(
            Kind::kFile, [&] { return Footprint::none(); },
            [&](DiskImage& image) { return read_block(image, block); });
        break;
      }
      case 9: {
        // itoa writes the text and its NUL, into a block of exactly that size.
        const int value = number();
        char expected[text::kMaxText];
        std::snprintf(expected, sizeof expected, "%d", value);
        const auto text = std::make_unique<char[]>(std::strlen(expected) + 1);
        text::itoa(value, text.get());
        expect(std::strcmp(text.get(), expected) == 0, "itoa wrote another text than printf does");
        break;
      }
      case 10: {
        const std::string given = in_.ConsumeRandomLengthString(16);
        const auto text = heap_text(given);
        std::string expected = given.substr(0, given.find('\0'));  // up to the first NUL
        std::reverse(expected.begin(), expected.end());
        text::reverse(text.get());
        expect(std::memcmp(text.get(), expected.data(), expected.size()) == 0 &&
                   std::memcmp(text.get() + expected.size(), given.data() + expected.size(),
                               given.size() - expected.size()) == 0,
               "reverse changed the text otherwise than reversing it");
        break;
      }
      case 11: {
        const auto file = name();
        int result = 0;
        apply(
            Kind::kFile, [&] { return Footprint::create(before_, file.get()); },
            [&](DiskImage& image) { return create_file(image, file.get(), result); });
        break;
      }
      case 12: {
        const auto file = name();
        int result = 0;
        apply(
            Kind::kFile, [&] { return Footprint::remove(before_, file.get()); },
            [&](DiskImage& image) { return delete_file(image, file.get(), result); });
        break;
      }
      case 13: {
        int count = 0;
        apply(
            Kind::kFile, [&] { return Footprint::none(); },
            [&](DiskImage& image) { return list_files(image, count); });
        break;
      }
      case 14: {
        const auto file = name();
        apply(
            Kind::kFile, [&] { return Footprint::open(before_, file.get()); },
            [&](DiskImage& image) { return open_file(image, file.get(), last_open_); });
        break;
      }
      case 15: {
        const int ufid = ufid_argument();
        int result = 0;
        apply(
            Kind::kFile, [&] { return Footprint::close(before_, ufid); },
            [&](DiskImage& image) { return close_file(image, ufid, result); });
        break;
      }
      case 16: {
        const int entry = number();
        const long long ufid = 308LL + 18LL * entry;
        const int expected = ufid >= INT_MIN && ufid <= INT_MAX ? static_cast<int>(ufid) : -1;
        expect(get_ufid(entry) == expected, "get_ufid gave another number than 308 + 18 * entry");
        break;
      }
      case 17: {
        const int inode = number();
        apply(
            Kind::kDirect, [&] { return Footprint::clear_inode(before_, inode); },
            [&](DiskImage& image) { return clear_inode(image, inode); });
        break;
      }
      case 18: {
        const int entry = number();
        const int position = number();
        int inode = 0;
        apply(
            Kind::kFile, [&] { return Footprint::none(); },
            [&](DiskImage& image) { return get_the_ufid(image, entry, position, inode); });
        break;
      }
      case 19: {
        int inode = 0;
        apply(
            Kind::kFile, [&] { return Footprint::none(); },
            [&](DiskImage& image) { return get_free_ufid(image, inode); });
        break;
      }
      case 20: {
        const int inode = number();
        int next = 0;
        apply(
            Kind::kFile, [&] { return Footprint::none(); },
            [&](DiskImage& image) { return go_to_next_ufid(image, inode, next); });
        break;
      }
      case 21: {
        const int ufid = ufid_argument();
        int size = 0;
        apply(
            Kind::kFile, [&] { return Footprint::none(); },
            [&](DiskImage& image) { return file_size(image, ufid, size); });
        break;
      }
      case 22: {
        const int ufid = ufid_argument();
        const int length = number();
        const int position = number();
        const auto bytes =
            data(length <= 0 ? 0 : std::min(static_cast<std::size_t>(length), kLongestData));
        apply(
            Kind::kFile, [&] { return Footprint::write(before_, ufid); },
            [&](DiskImage& image) {
              return write_file(image, ufid, bytes.get(), length, position);
            });
        break;
      }
      case 23: {
        const int ufid = ufid_argument();
        const int length = number();
        const int position = number();
        apply(
            Kind::kFile, [&] { return Footprint::none(); },
            [&](DiskImage& image) { return read_file(image, ufid, length, position); });
        break;
      }
      default:
        program_call();
        break;
    }
  }

  // A ufid: often the one the last open gave.
  int ufid_argument() { return in_.ConsumeBool() ? last_open_ : number(); }

  // The image as it is now and as it was before the current operation,
  // 64 KiB each: kept for the whole run rather than made for every input.
  static Image& kept(int which) {
    static Image* images = new Image[2];
    return images[which];
  }

  FuzzedDataProvider in_;
  Image& image_ = kept(0);
  Image& before_ = kept(1);
  std::size_t length_ = layout::kImageSize;
  int cut_after_ = FaultImage::kNever;
  int fail_at_ = FaultImage::kNever;
  Failure failure_ = Failure::kOnce;
  int writes_ = 0;
  int transfers_ = 0;
  int last_open_ = 0;
  bool clean_ = false;
};

}  // namespace
}  // namespace vdisk::fuzzing

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The operations print the system's lines; only the oracles' go out.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) {
    std::perror("fuzz_operations: /dev/null");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t image = std::min(size, vdisk::layout::kImageSize);
  vdisk::fuzzing::Program program(data + image, size - image);
  program.run(data, image);
  return 0;
}
