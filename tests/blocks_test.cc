/*
 * Checks writing and printing single 64-byte blocks through my_write_block and my_read_block. A
 * write stores the contents and then sets the block's bitmap bit; a read looks at that bit first
 * and prints text only for an allocated block. Tests install an image, capture the output of the
 * calls, and compare the image afterwards, so stray writes show as well as wrong text. Block n
 * starts at byte (n - 1) * 64.
 */
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "image_test.h"
#include "layout.h"
#include "library.h"

namespace vdisk::testing {
namespace {

constexpr char kRangeLine[] = "This number is not on the range of our disk";

// 64 bytes: `text`, then NUL bytes.
std::array<unsigned char, 64> block_of(std::string_view text) {
  std::array<unsigned char, 64> data{};
  // The copy is unchecked, so text must be at most 64 bytes long.
  std::memcpy(data.data(), text.data(), text.size());
  return data;
}

// Built from the whole range, so the NUL bytes after the text are kept and the expected block is
// compared in full.
std::string as_text(const std::array<unsigned char, 64>& data) {
  return std::string(data.begin(), data.end());
}

// 64 letters with no NUL among them.
const std::string kFullBlock = [] {
  std::string text;
  for (int i = 0; i < 64; ++i) text.push_back(static_cast<char>('A' + i % 26));
  return text;
}();

class BlocksTest : public ImageTest {};

TEST_F(BlocksTest, AWrittenBlockReadsBack) {
  install(ImageBuilder());
  const auto data = block_of("hello");
  Output output = run([&] { my_write_block(40, data.data()); });
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, "");
  const Image written = ImageBuilder().block(40, as_text(data)).allocated({40}).image();
  EXPECT_EQ(image(), written);

  output = run([] { my_read_block(40); });
  EXPECT_EQ(output.out, lines({"read block 40", "string of that block=hello"}));
  EXPECT_EQ(output.err, "");
  EXPECT_EQ(image(), written);
}

// Block 1 is bytes 0 to 63, the part of the bitmap for blocks 1 to 512. The buffer's first byte is
// 0, so bit 0 ends up set only if the bit is set after the contents are stored; in the other order
// the contents would wipe it out. The bits of 1000 to 1023 lie from byte 124 on and must survive.
TEST_F(BlocksTest, WritingBlockOneOverwritesTheBitmapThenSetsItsBit) {
  install(ImageBuilder().allocated_range(1, 64).allocated_range(1000, 1023).bytes(128, "name"));
  std::array<unsigned char, 64> data;
  for (int i = 0; i < 64; ++i)
    data[static_cast<std::size_t>(i)] = static_cast<unsigned char>(2 * i);
  run([&] { my_write_block(1, data.data()); });
  Image expected = ImageBuilder().allocated_range(1000, 1023).bytes(128, "name").image();
  std::memcpy(expected.data(), data.data(), data.size());
  expected[0] |= 0x01;
  EXPECT_EQ(image(), expected);
}

TEST_F(BlocksTest, AnAllocatedBlockIsOverwrittenInPlace) {
  const ImageBuilder builder =
      ImageBuilder().allocated_range(37, 40).block(38, "old contents").block(39, "next");
  install(builder);
  const auto data = block_of(kFullBlock);
  const Output output = run([&] { my_write_block(38, data.data()); });
  EXPECT_EQ(output.out, "");
  // The bitmap is compared here too: block 38's bit was already set and must stay so.
  EXPECT_TRUE(SameOutside(builder.image(), image(), {{layout::block_offset(38), 64}}));
  EXPECT_EQ(region(image(), layout::block_offset(38), 64), kFullBlock);
}

// The bitmap decides, not the contents: block 40 holds text but its bit is clear. Its neighbours
// are allocated, so a test of the wrong bit would print it.
TEST_F(BlocksTest, AFreeBlockIsNotRead) {
  const ImageBuilder builder = ImageBuilder().block(40, "still here").allocated({39, 41});
  install(builder);
  const Output output = run([] { my_read_block(40); });
  EXPECT_EQ(output.out, lines({"That block is empty"}));
  EXPECT_EQ(image(), builder.image());
}

TEST_F(BlocksTest, PrintedTextEndsAtTheFirstNulOrTheEndOfTheBlock) {
  const struct {
    const char* name;
    std::string contents;
    std::string printed;
  } cases[] = {
      {"empty", std::string("\0tail", 5), ""},
      {"short", std::string("hi\0there", 8), "hi"},
      {"one NUL at the end", kFullBlock.substr(0, 63), kFullBlock.substr(0, 63)},
      {"no NUL", kFullBlock, kFullBlock},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The next block is allocated and full, so a print that runs past the
    // end of block 40 shows its letters.
    install(ImageBuilder().block(40, c.contents).block(41, "zzzzzzzz").allocated({40, 41}));
    const Output output = run([] { my_read_block(40); });
    EXPECT_EQ(output.out, "read block 40\nstring of that block=" + c.printed + "\n");
  }
}

TEST_F(BlocksTest, BlocksOutsideTheDiskAreRefused) {
  const ImageBuilder builder = ImageBuilder().allocated({37}).block(37, "x").block(1023, "y");
  install(builder);
  const auto data = block_of("data");
  // Block 1024 would start at 1023 * 64 = 65472 and still fit in the 65536-byte image, so a check
  // against the image size alone would let it through.
  for (int block : {0, -1, 1024, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(block);
    Output output = run([&] { my_write_block(block, data.data()); });
    EXPECT_EQ(output.out, lines({kRangeLine}));
    EXPECT_EQ(output.err, "");
    output = run([&] { my_read_block(block); });
    EXPECT_EQ(output.out, lines({kRangeLine}));
    EXPECT_EQ(output.err, "");
    EXPECT_EQ(image(), builder.image());
  }
}

// The pointer has to be checked before the bitmap is touched, or block 37 would be left allocated
// with nothing written.
TEST_F(BlocksTest, ANullDataPointerWritesNothing) {
  install(ImageBuilder());
  const Output output = run([] { my_write_block(37, nullptr); });
  EXPECT_EQ(output.out, lines({"There are no bytes to write"}));
  EXPECT_EQ(image(), ImageBuilder().image());
}

TEST_F(BlocksTest, TheLastBlockIsTheLastSixtyFourBytesBeforeTheUnusedTail) {
  ImageBuilder builder;
  // Fills block 1022, block 1023 and the tail from 65472 on with a byte that is not NUL. A write
  // that is misplaced or too long changes it, and a print that runs past block 1023 shows it.
  for (std::size_t i = 65408 - 64; i < 65536; ++i) builder.image()[i] = 0xEE;
  install(builder);
  const auto data = block_of(kFullBlock);
  run([&] { my_write_block(1023, data.data()); });
  Image expected = builder.image();
  std::memcpy(expected.data() + 65408, data.data(), 64);
  // Block 1023 is bit 6 of byte 127, which was 0 before the write.
  expected[127] = 0x40;
  EXPECT_EQ(image(), expected);

  const Output output = run([] { my_read_block(1023); });
  EXPECT_EQ(output.out, lines({"read block 1023", "string of that block=" + kFullBlock}));
}

TEST_F(BlocksTest, WriteBlockReadsExactlySixtyFourBytesOfTheBuffer) {
  install(ImageBuilder());
  // On the heap, so that AddressSanitizer sees a read past its end.
  auto* data = static_cast<unsigned char*>(std::malloc(64));
  ASSERT_NE(data, nullptr);
  std::memcpy(data, kFullBlock.data(), 64);
  run([&] { my_write_block(37, data); });
  // The image is compared after the buffer is gone, so the call itself must have stored the bytes.
  std::free(data);
  EXPECT_EQ(image(), ImageBuilder().block(37, kFullBlock).allocated({37}).image());
}

}  // namespace
}  // namespace vdisk::testing
