// Fuzz target: the consistency check and its repairs on any image.
//
// The input is the image: its first 65,536 bytes, zeros where it ends
// sooner. The target runs diskcheck in this process: diskcheck's own run(),
// which is the program without its argument parsing, on the image as a file
// in a scratch folder (on tmpfs where there is one), with standard output
// discarded; a process for each input would be far slower. It traps unless:
//   - the check reports each problem it counts, and finds one exactly when
//     the tests' model of the disk does;
//   - diskcheck -n changes nothing and exits 0 or 4 as the check found
//     nothing or something;
//   - diskcheck -p changes only the bits that the repairs of the preen-safe
//     problems change, leaves exactly the other problems, and exits 0, 1 or
//     4 accordingly;
//   - diskcheck -y exits 0 or 1 and leaves an image that the check and the
//     model find clean, changed only in bytes 0 .. 2,303, the metadata;
//     after it -n exits 0 and a second -y changes nothing.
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
#include <string>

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

// What a check reported: the count, the problems that preening leaves,
// and the bits that the repairs of the preen-safe ones change.
class Report final : public check::Sink {
 public:
  explicit Report(const ImageBytes& image) : image_(image) {}
  ~Report() = default;

  void problem(const check::Problem& problem) override {
    ++count_;
    if (!check::is_preen_safe(problem.code)) {
      ++left_by_preen_;
      return;
    }
    expect(problem.size <= layout::kInodeSize &&
               problem.offset + problem.size <= layout::kMetadataSize,
           "a repair reaches outside the metadata");
    for (std::size_t i = 0; i < problem.size; ++i) {
      preen_bits_[problem.offset + i] |=
          static_cast<unsigned char>(image_[problem.offset + i] ^ problem.bytes[i]);
    }
  }
  // The codes and repairs are enough; diskcheck -n prints the sentences.
  bool wants_text() const override { return false; }

  int count() const { return count_; }
  int left_by_preen() const { return left_by_preen_; }
  // The bits of byte `offset` that preening may change.
  unsigned char preen_bits(std::size_t offset) const { return preen_bits_[offset]; }

 private:
  const ImageBytes& image_;
  int count_ = 0;
  int left_by_preen_ = 0;
  std::array<unsigned char, layout::kMetadataSize> preen_bits_{};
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

void check_one() {
  Report report(image);
  const check::Analysis found = check::check_image(image, &report);
  expect(found.problems == report.count(), "the check counted a problem it did not report");
  expect((found.problems == 0) == testing::model::problems(image).empty(),
         "the check and the model disagree whether the image is sound");
  const int expected_check = found.problems == 0 ? diskcheck::kExitClean : diskcheck::kExitLeft;

  put_image(image);
  expect(diskcheck_run(diskcheck::Mode::kCheck) == expected_check,
         "diskcheck -n exited otherwise than the check found");
  expect(image_file() == image, "diskcheck -n changed the image");

  const int preen_expected = found.problems == 0           ? diskcheck::kExitClean
                             : report.left_by_preen() == 0 ? diskcheck::kExitRepaired
                                                           : diskcheck::kExitLeft;
  expect(diskcheck_run(diskcheck::Mode::kPreen) == preen_expected,
         "diskcheck -p exited otherwise than its repairs leave");
  const ImageBytes& preened = image_file();
  // Every repair lies in the metadata (Report checks it): the blocks must be
  // as they were, compared in one call rather than byte by byte.
  expect(std::memcmp(preened.data() + layout::kMetadataSize, image.data() + layout::kMetadataSize,
                     image.size() - layout::kMetadataSize) == 0,
         "diskcheck -p changed a block's contents");
  for (std::size_t i = 0; i < layout::kMetadataSize; ++i) {
    expect(((preened[i] ^ image[i]) & ~report.preen_bits(i)) == 0,
           "diskcheck -p changed a bit that no preen-safe repair changes");
  }
  expect(check::check_image(preened, nullptr).problems == report.left_by_preen(),
         "diskcheck -p left other problems than those it may not repair");

  put_image(image);
  expect(diskcheck_run(diskcheck::Mode::kRepairAll) ==
             (found.problems == 0 ? diskcheck::kExitClean : diskcheck::kExitRepaired),
         "diskcheck -y exited otherwise than 0 or 1");
  const ImageBytes& repaired = image_file();
  expect(check::check_image(repaired, nullptr).problems == 0, "diskcheck -y left a problem");
  expect(testing::model::problems(repaired).empty(),
         "diskcheck -y left a problem that the model finds");
  expect(std::memcmp(image.data() + layout::kMetadataSize, repaired.data() + layout::kMetadataSize,
                     image.size() - layout::kMetadataSize) == 0,
         "diskcheck -y changed bytes outside the metadata");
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
