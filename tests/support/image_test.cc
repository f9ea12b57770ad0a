/*
 * Runs calls against a real image file in a scratch folder and reports what they printed and
 * changed. `SetUp` enters the folder, `install` writes the image, `run` captures a call's output
 * by swapping descriptors 1 and 2, and `image` reads the file back, ready for `SameOutside`. The
 * working directory and those descriptors belong to the whole process, so both are put back
 * afterwards and captures must not run side by side.
 */
#include "image_test.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vdisk::testing {

namespace {

// Sends descriptor `fd` to a fresh temporary file until `finish`.
class Redirect {
 public:
  explicit Redirect(int fd) : fd_(fd) {
    std::FILE* file = std::tmpfile();
    // The duplicate keeps the unnamed file alive after its FILE is closed, until `finish` closes
    // `target_`.
    target_ = dup(fileno(file));
    std::fclose(file);
    saved_ = dup(fd_);
    dup2(target_, fd_);
  }
  std::string finish() const {
    // Both duplicates are closed in here, so `finish` must be called once for each Redirect; the
    // descriptor count in `run` depends on it.
    dup2(saved_, fd_);
    close(saved_);
    std::string text;
    char buffer[4096];
    // The offset is shared with the redirected descriptor and stands where the writing ended.
    lseek(target_, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(target_, buffer, sizeof buffer)) > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    close(target_);
    return text;
  }

 private:
  int fd_;
  int target_;
  int saved_;
};

}  // namespace

Output capture(const std::function<void()>& call) {
  // Text buffered before the call must go to the real outputs, not into the capture. The second
  // flush, after the call, pushes the call's own text into the files before they are read.
  std::fflush(nullptr);
  Redirect out(1);
  Redirect err(2);
  call();
  std::fflush(nullptr);
  Output output;
  output.err = err.finish();
  output.out = out.finish();
  return output;
}

std::string lines(std::initializer_list<std::string_view> each) {
  std::string text;
  for (std::string_view line : each) {
    text.append(line);
    text.push_back('\n');
  }
  return text;
}

std::string repeated(std::string_view line, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text.append(line);
    text.push_back('\n');
  }
  return text;
}

::testing::AssertionResult SameOutside(const Image& before, const Image& after,
                                       std::initializer_list<Range> owned) {
  int shown = 0;
  std::ostringstream differences;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] == after[i]) {
      continue;
    }
    bool allowed = false;
    for (const Range& range : owned) {
      allowed = allowed || (i >= range.offset && i < range.offset + range.size);
    }
    // `shown` goes up for each byte outside the owned ranges, so it ends as their full count,
    // though only the first eight are spelled out.
    if (!allowed && shown++ < 8) {
      differences << " byte " << i << ": " << int{before[i]} << " -> " << int{after[i]} << ";";
    }
  }
  if (shown == 0) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << shown << " bytes changed outside the owned fields:" << differences.str();
}

int open_descriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* item = readdir(dir)) {
    // Descriptors are listed by number, so a leading dot marks just "." and "..".
    count += item->d_name[0] != '.' ? 1 : 0;
  }
  closedir(dir);
  return count - 1;  // the directory's own descriptor
}

void ImageTest::SetUp() {
  previous_ = std::filesystem::current_path();
  char pattern[] = "/tmp/vdisk-test-XXXXXX";
  // mkdtemp replaces the X's in place, which is why the pattern is a writable array and not a
  // pointer to a literal.
  ASSERT_NE(mkdtemp(pattern), nullptr);
  folder_ = pattern;
  std::filesystem::current_path(folder_);
}

void ImageTest::TearDown() {
  // The process leaves the folder before it is removed, so it never stands in a deleted directory.
  std::filesystem::current_path(previous_);
  std::filesystem::remove_all(folder_);
}

void ImageTest::install(const Image& image) {
  std::ofstream file(folder_ + "/" + layout::kImageName, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(image.data()),
             static_cast<std::streamsize>(image.size()));
  ASSERT_TRUE(file.good());
}

Image ImageTest::image() const {
  Image image{};
  std::ifstream file(folder_ + "/" + layout::kImageName, std::ios::binary);
  file.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(image.size()));
  // The count catches a file that is too short and the peek one that is too long; together they
  // pin the exact size.
  EXPECT_EQ(file.gcount(), static_cast<std::streamsize>(image.size()));
  EXPECT_EQ(file.peek(), std::char_traits<char>::eof()) << "the image grew";
  return image;
}

Output ImageTest::run(const std::function<void()>& call) {
  const int before = open_descriptors();
  Output output = capture(call);
  // By now `capture` has closed its own descriptors, so a difference comes from the call.
  EXPECT_EQ(open_descriptors(), before) << "the call left a descriptor open";
  return output;
}

}  // namespace vdisk::testing
