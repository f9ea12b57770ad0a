// Fuzz target: the consistency check and its repairs on any image.
//
// The input is the image: its first 65,536 bytes, zeros where it ends
// sooner. The target runs diskcheck in this process: diskcheck's own run(),
// which is the program without its argument parsing, on the image as a file
// in a scratch folder (on tmpfs where there is one), with standard output
// discarded; a process for each input would be far slower. It traps unless:
//   - the check reports each problem it counts, and finds the very codes,
//     in order, that the tests' model of the disk finds;
//   - diskcheck -n changes nothing and exits 0 or 4 as the check found
//     nothing or something;
//   - diskcheck -p leaves the image that the repairs it reports give, made
//     one by one on the old image, repairs only preen-safe problems, leaves
//     exactly the others, and exits 0, 1 or 4 accordingly;
//   - diskcheck -y exits 0 or 1 and leaves the image that the repairs it
//     reports give, which the check and the model find clean, changed only
//     in the metadata and the blocks a slot can name, with every entry in
//     use still in use and, when the model finds room for it, the bytes of
//     every block of data the image held in some file; after it -n exits 0
//     and a second -y changes nothing.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "check.h"
#include "disk_model.h"
#include "diskcheck.h"
#include "layout.h"

namespace vdisk::fuzzing {
namespace {

using check::ImageBytes;

[[noreturn]] void fail(const char* oracle) {
  std::fprintf(stderr, "fuzz_check: oracle failed: %s\n", oracle);
  __builtin_trap();
}

void expect(bool holds, const char* oracle) {
  if (!holds) {
    fail(oracle);
  }
}

// What a check reported: the count and the codes.
class Report final : public check::Sink {
 public:
  ~Report() = default;
  void problem(const check::Problem& problem) override {
    expect(!problem.changes.empty(), "a problem without a repair");
    codes_.emplace_back(check::code_name(problem.code));
  }
  // The codes and repairs are enough; diskcheck -n prints the sentences.
  bool wants_text() const override { return false; }
  const std::vector<std::string>& codes() const { return codes_; }

 private:
  std::vector<std::string> codes_;
};

// What a repair reported: each repair made, made again on a copy of the
// old image, and the problems left.
class Repairs final : public check::Sink {
 public:
  Repairs(const ImageBytes& old, bool preen_only) : replayed_(old), preen_only_(preen_only) {}
  ~Repairs() = default;
  void problem(const check::Problem& problem) override {
    for (const check::Change& change : problem.changes) {
      expect(change.offset + change.bytes.size() <= check::kRepairableSize,
             "a repair reaches past the blocks a slot can name");
    }
    if (!problem.repaired) {
      expect(preen_only_ && !check::is_preen_safe(problem.code),
             "a problem left that the mode repairs");
      ++left_;
      return;
    }
    expect(!preen_only_ || check::is_preen_safe(problem.code),
           "diskcheck -p repaired a problem that is not preen-safe");
    check::apply_repair(replayed_, problem);
  }
  bool wants_text() const override { return false; }
  const ImageBytes& replayed() const { return replayed_; }
  int left() const { return left_; }

 private:
  ImageBytes replayed_;
  bool preen_only_;
  int left_ = 0;
};

// The scratch folder that holds the image file, the file kept open, and
// the folder to return to after each run of diskcheck, which moves into it.
std::string folder;
std::string image_path;
int image_fd = -1;
int home = -1;

void remove_folder() {
  unlink(image_path.c_str());
  rmdir(folder.c_str());
}

// diskcheck writes in place: the file keeps its 65,536 bytes (image_file
// checks it), so writing the whole image over it starts afresh.
void put_image(const ImageBytes& image) {
  expect(pwrite(image_fd, image.data(), image.size(), 0) == static_cast<ssize_t>(image.size()),
         "the scratch image could not be written");
}

int diskcheck_run(diskcheck::Mode mode) {
  diskcheck::Options options;
  options.mode = mode;
  options.quiet = mode != diskcheck::Mode::kCheck;
  options.directory = folder.c_str();
  const int status = diskcheck::run(options);
  expect(fchdir(home) == 0, "cannot return to the working folder");
  return status;
}

// The image of one input, and the file as diskcheck left it: static rather
// than on the stack. Each repair is one check of the whole image a problem,
// so the repairs are made once, by diskcheck, and the oracles read the file.
ImageBytes image;
ImageBytes file;

const ImageBytes& image_file() {
  struct stat named;
  struct stat kept;
  expect(stat(image_path.c_str(), &named) == 0 && fstat(image_fd, &kept) == 0 &&
             named.st_ino == kept.st_ino && named.st_dev == kept.st_dev,
         "diskcheck replaced the image file");
  expect(kept.st_size == static_cast<off_t>(file.size()) &&
             pread(image_fd, file.data(), file.size(), 0) == static_cast<ssize_t>(file.size()),
         "diskcheck left an image of another size");
  return file;
}

// The bytes of every block of data the files of `image` list.
std::set<std::string> blocks_in_files(const ImageBytes& image) {
  std::set<std::string> bytes;
  for (const testing::model::File& file : testing::model::files(image)) {
    for (int block : file.blocks) {
      if (layout::is_block(block)) {
        const auto* at = reinterpret_cast<const char*>(image.data() + layout::block_offset(block));
        bytes.emplace(at, layout::kBlockSize);
      }
    }
  }
  return bytes;
}

void check_one() {
  Report report;
  const check::Analysis found = check::check_image(image, &report);
  expect(found.problems == static_cast<int>(report.codes().size()),
         "the check counted a problem it did not report");
  expect(report.codes() == testing::model::codes(testing::model::problems(image)),
         "the check and the model find other problems");
  const int expected_check = found.problems == 0 ? diskcheck::kExitClean : diskcheck::kExitLeft;

  put_image(image);
  expect(diskcheck_run(diskcheck::Mode::kCheck) == expected_check,
         "diskcheck -n exited otherwise than the check found");
  expect(image_file() == image, "diskcheck -n changed the image");

  {
    static ImageBytes preened_here;
    preened_here = image;
    Repairs preen(image, true);
    const check::Analysis left = check::repair_image(preened_here, true, &preen);
    expect(preen.replayed() == preened_here,
           "diskcheck -p changed a byte no repair it reports changes");
    expect(left.problems == preen.left(), "diskcheck -p left other problems than it reported");
    const int preen_expected = found.problems == 0  ? diskcheck::kExitClean
                               : left.problems == 0 ? diskcheck::kExitRepaired
                                                    : diskcheck::kExitLeft;
    expect(diskcheck_run(diskcheck::Mode::kPreen) == preen_expected,
           "diskcheck -p exited otherwise than its repairs leave");
    expect(image_file() == preened_here, "diskcheck -p wrote other bytes than its repairs");
    expect(check::check_image(preened_here, nullptr).problems == preen.left(),
           "diskcheck -p left other problems than those it may not repair");
  }

  static ImageBytes repaired_here;
  repaired_here = image;
  Repairs all(image, false);
  expect(check::repair_image(repaired_here, false, &all).problems == 0, "a repair left a problem");
  expect(all.replayed() == repaired_here,
         "diskcheck -y changed a byte no repair it reports changes");
  put_image(image);
  expect(diskcheck_run(diskcheck::Mode::kRepairAll) ==
             (found.problems == 0 ? diskcheck::kExitClean : diskcheck::kExitRepaired),
         "diskcheck -y exited otherwise than 0 or 1");
  const ImageBytes& repaired = image_file();
  expect(repaired == repaired_here, "diskcheck -y wrote other bytes than its repairs");
  expect(check::check_image(repaired, nullptr).problems == 0, "diskcheck -y left a problem");
  expect(testing::model::problems(repaired).empty(),
         "diskcheck -y left a problem that the model finds");
  expect(
      std::memcmp(image.data() + check::kRepairableSize, repaired.data() + check::kRepairableSize,
                  image.size() - check::kRepairableSize) == 0,
      "diskcheck -y changed bytes past the blocks a slot can name");
  for (int entry = 0; entry < layout::kEntryCount; ++entry) {
    expect(!testing::model::in_use(image, entry) || testing::model::in_use(repaired, entry),
           "diskcheck -y freed an entry in use");
  }
  if (testing::model::has_room_to_keep(image)) {
    const std::set<std::string> kept = blocks_in_files(repaired);
    for (int block : testing::model::held_blocks(image)) {
      const auto* at = reinterpret_cast<const char*>(image.data() + layout::block_offset(block));
      expect(kept.contains(std::string(at, layout::kBlockSize)),
             "diskcheck -y lost the bytes of a block of data, with room to keep them");
    }
  }
  image = repaired;  // the input is no longer needed
  expect(diskcheck_run(diskcheck::Mode::kCheck) == diskcheck::kExitClean,
         "diskcheck -n found a problem after -y");
  expect(
      diskcheck_run(diskcheck::Mode::kRepairAll) == diskcheck::kExitClean && image_file() == image,
      "a second diskcheck -y changed something");
}

}  // namespace
}  // namespace vdisk::fuzzing

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace vdisk::fuzzing;
  // diskcheck prints its lines and summaries; only the oracles' go out.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) {
    std::perror("fuzz_check: /dev/null");
  }
  struct stat shm;
  std::string pattern = stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode)
                            ? "/dev/shm/vdisk-fuzz-check-XXXXXX"
                            : "/tmp/vdisk-fuzz-check-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("fuzz_check: scratch folder");
    std::abort();
  }
  folder = pattern;
  image_path = folder + "/" + vdisk::layout::kImageName;
  image_fd = open(image_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (image_fd < 0) {
    std::perror("fuzz_check: scratch image");
    std::abort();
  }
  home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::atexit(remove_folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vdisk::fuzzing;
  image.fill(0);
  std::memcpy(image.data(), data, std::min(size, image.size()));
  check_one();
  return 0;
}
