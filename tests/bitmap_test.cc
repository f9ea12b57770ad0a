#include <gtest/gtest.h>

#include "image_test.h"
#include "library.h"

namespace vdisk::testing {
namespace {

class BitmapTest : public ImageTest {};

TEST_F(BitmapTest, SmokeCountOnEmptyImage) {
  install(ImageBuilder());
  int count = 0;
  const Output output = run([&] { count = my_find_number_of_free_blocks(); });
  EXPECT_EQ(count, 987);
  EXPECT_EQ(output.out, "");
  EXPECT_TRUE(SameOutside(ImageBuilder().image(), image()));
}

}  // namespace
}  // namespace vdisk::testing
