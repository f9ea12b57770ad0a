#include "disk_image.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "bitmap.h"
#include "image_test.h"
#include "layout.h"
#include "library.h"
#include "memory_image.h"

namespace vdisk::testing {
namespace {

namespace fs = std::filesystem;

std::string file_bytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(file.good());
}

// Something other than a usable image under the image's name.
struct BadImage {
  const char* name;
  std::function<void()> make;
  std::string reason;
  // Passes when the thing under the image's name is as `make` left it.
  std::function<void()> check_unchanged;
};

struct Operation {
  const char* name;
  std::function<int()> call;
  std::optional<int> failure;  // none for operations without a result
};

class DiskImageTest : public ImageTest {};

TEST_F(DiskImageTest, AnUnusableImageGivesOneErrorLineAndChangesNothing) {
  const std::string path = layout::kImageName;
  const std::string short_bytes(1000, '\xFF');
  const BadImage bad_images[] = {
      {"missing", [] {}, std::strerror(ENOENT), [&] { EXPECT_FALSE(fs::exists(path)); }},
      {"1,000 bytes", [&] { write_file(path, short_bytes); }, "shorter than 65536 bytes",
       [&] {
         EXPECT_TRUE(fs::is_regular_file(path));
         EXPECT_EQ(file_bytes(path), short_bytes);
       }},
      {"a directory", [&] { fs::create_directory(path); }, std::strerror(EISDIR),
       [&] {
         EXPECT_TRUE(fs::is_directory(path));
         EXPECT_TRUE(fs::is_empty(path));
       }},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, "not a regular file",
       [&] { EXPECT_TRUE(fs::is_fifo(path)); }},
  };
  static const std::array<unsigned char, 64> data{};
  const Operation operations[] = {
      {"my_find_number_of_free_blocks", [] { return my_find_number_of_free_blocks(); }, -1},
      {"my_find_free_block", [] { return my_find_free_block(); }, -1},
      {"my_check_for_allocation", [] { return my_check_for_allocation(37); }, -1},
      {"my_read_bitmap", [] { return int{my_read_bitmap(0)}; }, 0},
      {"my_open", [] { return my_open("a"); }, 0},
      {"my_read_block", [] { return my_read_block(37), 0; }, std::nullopt},
      {"my_allocate_block", [] { return my_allocate_block(37), 0; }, std::nullopt},
      {"my_write_bitmap", [] { return my_write_bitmap(4, 0x10), 0; }, std::nullopt},
      {"my_write_block", [] { return my_write_block(37, data.data()), 0; }, std::nullopt},
  };
  const std::string prefix = std::string(program_invocation_short_name) + ": virtualDisk.dat: ";
  for (const BadImage& bad : bad_images) {
    for (const Operation& operation : operations) {
      SCOPED_TRACE(::testing::Message() << bad.name << ", " << operation.name);
      fs::remove_all(path);
      bad.make();
      int result = -2;
      const Output output = run([&] { result = operation.call(); });
      EXPECT_EQ(output.err, lines({prefix + bad.reason}));
      EXPECT_EQ(output.out, "");
      if (operation.failure) {
        EXPECT_EQ(result, *operation.failure);
      }
      bad.check_unchanged();
    }
  }
}

TEST_F(DiskImageTest, BytesPastTheImageAreNeverTouched) {
  const std::string path = layout::kImageName;
  std::string bytes(layout::kImageSize + 1, '\0');
  bytes.back() = '\xAB';
  write_file(path, bytes);
  const auto data = std::array<unsigned char, 64>{'o', 'k'};
  const Output output = run([&] {
    my_write_block(1023, data.data());
    my_read_block(1023);
  });
  EXPECT_EQ(output.out, lines({"read block 1023", "string of that block=ok"}));
  EXPECT_EQ(output.err, "");
  EXPECT_EQ(my_find_number_of_free_blocks(), 986);

  std::string expected = bytes;
  expected[65408] = 'o';
  expected[65409] = 'k';
  expected[127] = '\x40';
  EXPECT_EQ(file_bytes(path), expected);
}

TEST(MetadataCacheTest, TheFreeBlockCountReadsTheImageOnce) {
  Image bytes = ImageBuilder().allocated_range(37, 50).image();
  MemoryImage memory(bytes);
  MetadataCache cache(memory);
  int count = 0;
  ASSERT_TRUE(find_number_of_free_blocks(cache, count).is_ok());
  EXPECT_EQ(count, 973);
  EXPECT_EQ(memory.reads(), 1);
  EXPECT_EQ(memory.writes(), 0);
  EXPECT_FALSE(memory.strayed());
}

TEST(MetadataCacheTest, WritesPassThroughAndLaterReadsSeeThem) {
  // Both before and after the cache has loaded its copy.
  for (bool loaded_first : {false, true}) {
    SCOPED_TRACE(loaded_first ? "loaded first" : "written first");
    Image bytes = ImageBuilder().image();
    MemoryImage memory(bytes);
    MetadataCache cache(memory);
    int count = 0;
    if (loaded_first) {
      ASSERT_TRUE(find_number_of_free_blocks(cache, count).is_ok());
      ASSERT_EQ(count, 987);
    }
    ASSERT_TRUE(allocate_block(cache, 37).is_ok());
    EXPECT_EQ(bytes[4], 0x10) << "the write did not reach the image below";
    EXPECT_EQ(memory.writes(), 1);

    int block = 0;
    ASSERT_TRUE(find_free_block(cache, block).is_ok());
    EXPECT_EQ(block, 38);
    ASSERT_TRUE(find_number_of_free_blocks(cache, count).is_ok());
    EXPECT_EQ(count, 986);
    EXPECT_EQ(memory.reads(), 1) << "the metadata was read more than once";
    EXPECT_EQ(bytes, ImageBuilder().allocated({37}).image());
    EXPECT_FALSE(memory.strayed());
  }
}

}  // namespace
}  // namespace vdisk::testing
