/*
 * Checks the block bitmap through the public calls that set, clear and test a block's bit, search
 * and count free blocks, and read or write one bitmap byte. Each test installs a known image,
 * makes its calls, and compares the whole image with an expected one, so a change to a
 * neighbouring bit or byte shows. Block n is bit (n - 1) % 8 of byte (n - 1) / 8, in bytes 0 to
 * 127.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

#include "image_test.h"
#include "library.h"

namespace vdisk::testing {
namespace {

constexpr char kRangeLine[] = "This number is not on the range of our disk";
constexpr char kBitmapLine[] = "This is out of the range of bitmap";

class BitmapTest : public ImageTest {};

// Block 37 gives byte 36 / 8 = 4 and mask 1 << (36 % 8) = 0x10; blocks 8 and 9 lie on either side
// of a byte boundary. Each case starts once from a clear bitmap and once from one where just the
// tested bit is clear, so a damaged neighbour shows whether it was set or clear.
TEST_F(BitmapTest, EachBlockIsOneBitOfOneByte) {
  const struct {
    int block;
    int index;
    unsigned char mask;
  } cases[] = {
      {1, 0, 0x01}, {8, 0, 0x80}, {9, 1, 0x01}, {37, 4, 0x10}, {1023, 127, 0x40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    const Image empty = ImageBuilder().image();
    const Image only = ImageBuilder().bitmap_byte(c.index, c.mask).image();
    Image all_but = ImageBuilder().image();
    for (std::size_t i = 0; i < 128; ++i) all_but[i] = 0xFF;
    all_but[static_cast<std::size_t>(c.index)] = static_cast<unsigned char>(~c.mask);

    install(empty);
    Output output = run([&] { my_allocate_block(c.block); });
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(image(), only);

    int state = -2;
    output = run([&] { state = my_check_for_allocation(c.block); });
    EXPECT_EQ(state, 1);
    EXPECT_EQ(output.out, "");

    output = run([&] { my_disallocate_block(c.block); });
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(image(), empty);

    install(all_but);
    EXPECT_EQ(my_check_for_allocation(c.block), 0);
    run([&] { my_allocate_block(c.block); });
    Image full = all_but;
    full[static_cast<std::size_t>(c.index)] = 0xFF;
    EXPECT_EQ(image(), full);
    run([&] { my_disallocate_block(c.block); });
    EXPECT_EQ(image(), all_but);
  }
}

TEST_F(BitmapTest, BlocksOutsideTheDiskAreRefused) {
  // Every bit set except block 1's and 1023's, so that a stray set or clear
  // shows in the image.
  ImageBuilder builder;
  for (int i = 0; i < 128; ++i) builder.bitmap_byte(i, 0xFF);
  // These calls must follow the loop, which would set the two bits again: 0xFE lacks bit 0 of byte
  // 0, and 0xBF lacks bit 6 of byte 127.
  builder.bitmap_byte(0, 0xFE).bitmap_byte(127, 0xBF).block(37, "data");
  install(builder);
  const struct {
    const char* name;
    // The comma operator lets all three calls share one signature: the first two give a constant
    // 0, so the result is checked for the third alone.
    std::function<int(int)> call;
  } operations[] = {
      {"my_allocate_block", [](int n) { return my_allocate_block(n), 0; }},
      {"my_disallocate_block", [](int n) { return my_disallocate_block(n), 0; }},
      {"my_check_for_allocation", [](int n) { return my_check_for_allocation(n); }},
  };
  for (const auto& operation : operations) {
    // The neighbours of the range 1 to 1023, then the extremes: n - 1 overflows for INT_MIN if it
    // is computed before the range check.
    for (int block : {0, -1, INT_MIN, 1024, INT_MAX}) {
      SCOPED_TRACE(::testing::Message() << operation.name << "(" << block << ")");
      int result = -2;
      const Output output = run([&] { result = operation.call(block); });
      EXPECT_EQ(output.out, lines({kRangeLine}));
      EXPECT_EQ(output.err, "");
      EXPECT_EQ(image(), builder.image());
      if (std::string(operation.name) == "my_check_for_allocation") {
        EXPECT_EQ(result, -1);
      }
    }
  }
}

// Catches a set or clear that toggles the bit instead. 0xC0 also has the spare bit 7 set, and 0xEF
// has all bits but block 37's, so the neighbours are watched too.
TEST_F(BitmapTest, SettingASetBitOrClearingAClearOneChangesNothing) {
  const struct {
    const char* name;
    ImageBuilder builder;
    std::function<void()> call;
  } cases[] = {
      {"set 37 again", ImageBuilder().allocated({37}), [] { my_allocate_block(37); }},
      {"set 1023 again", ImageBuilder().bitmap_byte(127, 0xC0), [] { my_allocate_block(1023); }},
      {"clear free 37", ImageBuilder().bitmap_byte(4, 0xEF), [] { my_disallocate_block(37); }},
      {"clear free 1", ImageBuilder(), [] { my_disallocate_block(1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install(c.builder);
    const Output output = run(c.call);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(image(), c.builder.image());
  }
}

TEST_F(BitmapTest, ClearingABlockKeepsTheOtherBitsOfItsByte) {
  install(ImageBuilder().allocated_range(37, 40));
  // Blocks 37 to 40 are bits 4 to 7 of byte 4, hence 0xF0; dropping bit 4 leaves 0xE0.
  ASSERT_EQ(image()[4], 0xF0);
  run([] { my_disallocate_block(37); });
  EXPECT_EQ(image(), ImageBuilder().bitmap_byte(4, 0xE0).image());
  EXPECT_EQ(my_check_for_allocation(38), 1);
  EXPECT_EQ(my_find_free_block(), 37);
}

// The 1023 blocks leave one of the 1024 bits spare. It must not be read as block 1023, whose mask
// is 0x40, nor change with it: 0x80 becomes 0xC0 and goes back, and 0x7F becomes 0x3F.
TEST_F(BitmapTest, TheHighBitOfTheLastByteBelongsToNoBlock) {
  install(ImageBuilder().bitmap_byte(127, 0x80));
  EXPECT_EQ(my_check_for_allocation(1023), 0);
  run([] { my_allocate_block(1023); });
  EXPECT_EQ(image()[127], 0xC0);
  run([] { my_disallocate_block(1023); });
  EXPECT_EQ(image(), ImageBuilder().bitmap_byte(127, 0x80).image());

  install(ImageBuilder().bitmap_byte(127, 0x7F));
  run([] { my_disallocate_block(1023); });
  EXPECT_EQ(image(), ImageBuilder().bitmap_byte(127, 0x3F).image());
}

// The region is blocks 37 to 1023, 987 in all; the bits of 1 to 36 and the spare last bit must not
// affect either result. The search gives the lowest free block, or -1 if there is none. With the
// hole at 50, 987 - 13 - 10 = 964 are free.
TEST_F(BitmapTest, SearchAndCountScanTheDataRegionOnly) {
  ImageBuilder metadata_bits;
  metadata_bits.allocated_range(1, 36);
  const struct {
    const char* name;
    ImageBuilder builder;
    int free_block;
    int free_count;
  } cases[] = {
      {"empty", ImageBuilder(), 37, 987},
      {"blocks 1 to 36 set", metadata_bits, 37, 987},
      {"data region full", ImageBuilder().allocated_range(37, 1023), -1, 0},
      {"everything set", ImageBuilder().allocated_range(1, 1023).bitmap_byte(127, 0xFF), -1, 0},
      {"only 1023 free", ImageBuilder().allocated_range(37, 1022), 1023, 1},
      {"only 1023 free, 1 to 36 set", ImageBuilder().allocated_range(1, 1022), 1023, 1},
      {"a hole at 50", ImageBuilder().allocated_range(37, 49).allocated_range(51, 60), 50, 964},
      {"only 37 free", ImageBuilder().allocated_range(38, 1023), 37, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install(c.builder);
    int block = 0;
    int count = 0;
    const Output output = run([&] {
      block = my_find_free_block();
      count = my_find_number_of_free_blocks();
    });
    EXPECT_EQ(block, c.free_block);
    EXPECT_EQ(count, c.free_count);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "");
    EXPECT_EQ(image(), c.builder.image());
  }
}

TEST_F(BitmapTest, WriteBitmapStoresOneByteOfTheBitmap) {
  for (int index : {0, 4, 127}) {
    SCOPED_TRACE(index);
    // Starting from 0xFF shows that the byte is replaced: an OR with 0x5A would leave 0xFF. The x
    // at byte 128 would reveal a write at 127 that is too wide.
    install(ImageBuilder().bitmap_byte(index, 0xFF).bytes(128, "x"));
    const Output output = run([&] { my_write_bitmap(index, 0x5A); });
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(image(), ImageBuilder().bitmap_byte(index, 0x5A).bytes(128, "x").image());
  }
}

TEST_F(BitmapTest, WriteBitmapRefusesAnIndexOutsideTheBitmap) {
  const ImageBuilder builder = ImageBuilder().bitmap_byte(127, 0x11).bytes(128, "name");
  install(builder);
  for (int index : {128, -1, 129, INT_MAX, INT_MIN}) {
    SCOPED_TRACE(index);
    const Output output = run([&] { my_write_bitmap(index, 0x5A); });
    EXPECT_EQ(output.out, lines({kBitmapLine}));
    EXPECT_EQ(output.err, "");
    EXPECT_EQ(image(), builder.image());
  }
}

TEST_F(BitmapTest, ReadBitmapGivesTheStoredByte) {
  const ImageBuilder builder =
      ImageBuilder().bitmap_byte(0, 0x01).bitmap_byte(4, 0xF0).bitmap_byte(127, 0xC3).bytes(128,
                                                                                            "x");
  install(builder);
  const struct {
    int index;
    unsigned char value;
  } cases[] = {{0, 0x01}, {1, 0x00}, {4, 0xF0}, {127, 0xC3}};
  for (const auto [index, value] : cases) {
    SCOPED_TRACE(index);
    unsigned char byte = 0;
    // A lambda may capture a structured binding by its plain name only from C++20 on, so index
    // gets a capture of its own.
    const Output output = run([&byte, index = index] { byte = my_read_bitmap(index); });
    EXPECT_EQ(byte, value);
    EXPECT_EQ(output.out, "");
  }
  // Byte 128 is the file table, not the bitmap.
  unsigned char byte = 0xAA;
  // Byte 128 holds an x here, so a result of 0 shows that the refusal did not hand out the table's
  // byte.
  const Output output = run([&] { byte = my_read_bitmap(128); });
  EXPECT_EQ(byte, 0);
  EXPECT_EQ(output.out, lines({kBitmapLine}));
  EXPECT_EQ(image(), builder.image());
}

}  // namespace
}  // namespace vdisk::testing
