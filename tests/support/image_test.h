// The fixture of every test that runs the public operations on a real
// image: a scratch folder of its own as the working directory, the image
// file in it, captured standard output and error, and a check that no
// call leaks a descriptor.
#ifndef VDISK_TESTS_SUPPORT_IMAGE_TEST_H_
#define VDISK_TESTS_SUPPORT_IMAGE_TEST_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "image_builder.h"

namespace vdisk::testing {

// What a call printed.
struct Output {
  std::string out;
  std::string err;
};

// Runs `call` with file descriptors 1 and 2 sent to files, and returns what
// it wrote there.
Output capture(const std::function<void()>& call);

// "a\nb\n" for {"a", "b"}: the expected text of whole lines.
std::string lines(std::initializer_list<std::string_view> each);
// `line` and its newline, `count` times.
std::string repeated(std::string_view line, int count);

// A byte range [offset, offset + size) that an operation may change.
struct Range {
  std::size_t offset;
  std::size_t size;
};

// Passes when `after` equals `before` at every byte outside `owned`; on a
// failure it names the first bytes that differ.
::testing::AssertionResult SameOutside(const Image& before, const Image& after,
                                       std::initializer_list<Range> owned = {});

// The number of descriptors this process has open.
int open_descriptors();

class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes `image` as virtualDisk.dat in the scratch folder.
  void install(const Image& image);
  void install(const ImageBuilder& builder) { install(builder.image()); }
  // The image file as it is now; fails the test when it is not 65,536 bytes.
  Image image() const;
  // Runs `call`, captures its output and checks that it left no descriptor
  // open.
  static Output run(const std::function<void()>& call);
  // The scratch folder.
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  std::string previous_;
};

}  // namespace vdisk::testing

#endif  // VDISK_TESTS_SUPPORT_IMAGE_TEST_H_
