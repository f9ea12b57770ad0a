// The oracles of the robustness tests, shown able to fail: the footprint
// accepts what each operation really changes and rejects a change just
// outside it, and the fault-injecting image fails, tears and watches
// transfers exactly as its header says.
#include <errno.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "bitmap.h"
#include "blocks.h"
#include "contents.h"
#include "disk_image.h"
#include "fault_image.h"
#include "file_table.h"
#include "footprint.h"
#include "image_builder.h"
#include "image_test.h"
#include "inodes.h"
#include "layout.h"
#include "memory_image.h"

namespace vdisk::testing {
namespace {

using namespace layout;

// notes (open): ten blocks in 308 and 488; todo: two blocks; empty: none.
Image three_files() {
  ImageBuilder builder;
  builder.file(0, "notes", true)
      .blocks(308, {37, 38, 39, 40, 41, 42, 43})
      .link(308, 488)
      .blocks(488, {44, 45, 46})
      .file(1, "todo")
      .blocks(326, {47, 48})
      .file(2, "empty");
  for (int block = 37; block <= 48; ++block) {
    builder.block(block, std::string(kBlockSize, static_cast<char>('a' + block % 26)));
  }
  return builder.image();
}

// A bit that the footprint must not allow.
struct Stray {
  std::size_t offset;
  unsigned char bits;
};

struct FootprintCase {
  const char* name;
  std::function<Footprint(const Image&)> footprint;
  std::function<Status(DiskImage&)> operation;
  std::vector<Stray> strays;
};

Status write_bytes_at(DiskImage& image, int ufid, int length, int position) {
  const std::string data(static_cast<std::size_t>(length), 'Z');
  return write_file(image, ufid, reinterpret_cast<const unsigned char*>(data.data()), length,
                    position);
}

TEST(FootprintTest, AcceptsEachOperationsChangeAndRejectsOneBeyondIt) {
  const unsigned char block_data[kBlockSize] = {'x', 'y', 'z'};
  int ignored = 0;
  const std::vector<FootprintCase> cases = {
      {"write_bitmap(5)",
       [](const Image&) { return Footprint::write_bitmap(5); },
       [](DiskImage& image) { return write_bitmap(image, 5, 0xA5); },
       {{4, 0x01}, {6, 0x01}, {kTableOffset, 0x01}}},
      {"allocate_block(60)",
       [](const Image&) { return Footprint::block_bit(60); },
       [](DiskImage& image) { return allocate_block(image, 60); },
       {{static_cast<std::size_t>(bitmap_index(61)), bitmap_mask(61)}, {block_offset(60), 0x01}}},
      {"disallocate_block(47)",
       [](const Image&) { return Footprint::block_bit(47); },
       [](DiskImage& image) { return disallocate_block(image, 47); },
       {{static_cast<std::size_t>(bitmap_index(48)), bitmap_mask(48)}, {308, 0x01}}},
      {"write_block(60)",
       [](const Image&) { return Footprint::write_block(60); },
       [&](DiskImage& image) { return write_block(image, 60, block_data); },
       {{block_offset(61), 0x01},
        {block_offset(60) - 1, 0x01},
        {static_cast<std::size_t>(bitmap_index(61)), bitmap_mask(61)}}},
      {"clear_inode(308)",
       [](const Image& before) { return Footprint::clear_inode(before, 308); },
       [](DiskImage& image) { return clear_inode(image, 308); },
       {{entry_offset(0), 0x01},
        {block_offset(37), 0x01},
        {506, 0x01},
        {static_cast<std::size_t>(bitmap_index(47)), bitmap_mask(47)}}},
      {"create fresh",
       [](const Image& before) { return Footprint::create(before, "fresh"); },
       [&](DiskImage& image) { return create_file(image, "fresh", ignored); },
       {{entry_offset(4), 0x01}, {entry_offset(3) - 1, 0x01}, {308, 0x01}}},
      {"create todo again",
       [](const Image& before) { return Footprint::create(before, "todo"); },
       [&](DiskImage& image) { return create_file(image, "todo", ignored); },
       {{entry_offset(0), 0x01},
        {block_offset(47), 0x01},
        {static_cast<std::size_t>(bitmap_index(49)), bitmap_mask(49)}}},
      {"delete notes",
       [](const Image& before) { return Footprint::remove(before, "notes"); },
       [&](DiskImage& image) { return delete_file(image, "notes", ignored); },
       {{block_offset(37), 0x01}, {entry_offset(1), 0x01}, {326, 0x01}}},
      {"open todo",
       [](const Image& before) { return Footprint::open(before, "todo"); },
       [&](DiskImage& image) { return open_file(image, "todo", ignored); },
       {{entry_offset(1), 0x01},
        {entry_offset(1) + kUfidFieldOffset, 0x01},
        {entry_offset(0) + kOpenFlagOffset, 0x01}}},
      {"open nothere",
       [](const Image& before) { return Footprint::open(before, "nothere"); },
       [&](DiskImage& image) { return open_file(image, "nothere", ignored); },
       {{entry_offset(0) + kOpenFlagOffset, 0x01}, {entry_offset(3), 0x01}}},
      {"close 308",
       [](const Image& before) { return Footprint::close(before, 308); },
       [&](DiskImage& image) { return close_file(image, 308, ignored); },
       {{entry_offset(1) + kOpenFlagOffset, 0x01}, {entry_offset(0), 0x01}}},
      {"write 100 bytes at 900 to notes",
       [](const Image& before) { return Footprint::write(before, 308); },
       [](DiskImage& image) { return write_bytes_at(image, 308, 100, 900); },
       {{entry_offset(0), 0x01},
        {entry_offset(0) + kOpenFlagOffset, 0x01},
        {326, 0x01},
        {block_offset(47), 0x01},
        {static_cast<std::size_t>(bitmap_index(47)), bitmap_mask(47)},
        {block_offset(100), 0x01},
        {static_cast<std::size_t>(bitmap_index(100)), bitmap_mask(100)}}},
      {"write to todo, which is closed",
       [](const Image& before) { return Footprint::write(before, 326); },
       [](DiskImage& image) { return write_bytes_at(image, 326, 10, 0); },
       {{326, 0x01}, {block_offset(47), 0x01}, {block_offset(49), 0x01}}},
  };
  const Image before = three_files();
  for (const FootprintCase& row : cases) {
    SCOPED_TRACE(row.name);
    Image after = before;
    MemoryImage memory(after);
    capture([&] { ASSERT_TRUE(row.operation(memory).is_ok()); });
    const Footprint footprint = row.footprint(before);
    EXPECT_TRUE(footprint.covers(before, after));
    for (const Stray& stray : row.strays) {
      SCOPED_TRACE("stray change at byte " + std::to_string(stray.offset));
      Image changed = after;
      changed[stray.offset] ^= stray.bits;
      EXPECT_FALSE(footprint.covers(before, changed));
    }
  }
  // Writing beyond the end takes a new inode and new blocks: the footprint
  // lets them in, and the write really made them.
  Image grown = before;
  MemoryImage memory(grown);
  capture([&] { ASSERT_TRUE(write_bytes_at(memory, 308, 100, 900).is_ok()); });
  EXPECT_NE(region(grown, 506, kInodeSize), region(before, 506, kInodeSize));
  EXPECT_TRUE(Footprint::write(before, 308).covers(before, grown));
  EXPECT_FALSE(Footprint::none().covers(before, grown));
}

// ------------------------------------------------------------ FaultImage

Status read_byte(DiskImage& image, std::size_t offset, unsigned char& value) {
  return image.read(offset, std::span(&value, 1));
}

Status write_text(DiskImage& image, std::size_t offset, const std::string& text) {
  return image.write(offset,
                     std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

TEST(FaultImageTest, EachFailureModeFailsTheTransfersItNames) {
  struct Row {
    Failure failure;
    std::vector<bool> fails;  // transfers 1 .. 5, the third one armed
  };
  const Row rows[] = {
      {Failure::kOnce, {false, false, true, false, false}},
      {Failure::kPersistent, {false, false, true, true, true}},
      {Failure::kShort, {false, false, true, false, false}},
      {Failure::kNoSpace, {false, false, true, false, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.failure));
    Image bytes{};
    MemoryImage memory(bytes);
    FaultImage disk(memory);
    disk.fail_transfer(3, row.failure);
    unsigned char value = 0;
    std::vector<bool> failed;
    std::vector<Status> statuses;
    for (int i = 1; i <= 5; ++i) {
      const Status status = i % 2 == 1 ? read_byte(disk, 100, value) : write_text(disk, 100, "w");
      failed.push_back(!status.is_ok());
      statuses.push_back(status);
      EXPECT_EQ(disk.failed(), i >= 3);
    }
    EXPECT_EQ(failed, row.fails);
    EXPECT_EQ(disk.transfers(), 5);
    EXPECT_EQ(disk.reads(), 3);
    EXPECT_EQ(disk.writes(), 2);
    const Status& third = statuses[2];  // a read
    switch (row.failure) {
      case Failure::kShort:
        EXPECT_EQ(third.code(), Status::Code::kShortImage);
        break;
      case Failure::kNoSpace:
        EXPECT_EQ(third.error(), ENOSPC);
        break;
      default:
        EXPECT_EQ(third.error(), EIO);
    }
  }
}

TEST(FaultImageTest, AFailedWriteLandsNothingOrItsFirstHalf) {
  const struct {
    Failure failure;
    int error;
    std::string landed;
  } rows[] = {
      {Failure::kOnce, EIO, std::string(6, '\0')},
      {Failure::kPersistent, EIO, std::string(6, '\0')},
      {Failure::kNoSpace, ENOSPC, std::string(6, '\0')},
      {Failure::kShort, EIO, std::string("abc") + std::string(3, '\0')},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.failure));
    Image bytes{};
    MemoryImage memory(bytes);
    FaultImage disk(memory);
    disk.fail_transfer(1, row.failure);
    const Status status = write_text(disk, 200, "abcdef");
    EXPECT_EQ(status.code(), Status::Code::kSystem);
    EXPECT_EQ(status.error(), row.error);
    EXPECT_EQ(region(bytes, 200, 6), row.landed);
  }
}

TEST(FaultImageTest, CountsWritesAfterAFailureButNotReads) {
  Image bytes{};
  MemoryImage memory(bytes);
  FaultImage disk(memory);
  disk.fail_transfer(2, Failure::kOnce);
  unsigned char value = 0;
  EXPECT_TRUE(write_text(disk, 10, "a").is_ok());
  EXPECT_EQ(disk.writes_after_failure(), 0);
  EXPECT_FALSE(read_byte(disk, 10, value).is_ok());
  EXPECT_TRUE(read_byte(disk, 10, value).is_ok());
  EXPECT_EQ(disk.writes_after_failure(), 0) << "reads after a failure do no harm";
  EXPECT_TRUE(write_text(disk, 11, "b").is_ok());
  EXPECT_TRUE(write_text(disk, 12, "c").is_ok());
  EXPECT_EQ(disk.writes_after_failure(), 2);

  FaultImage clean(memory);
  EXPECT_TRUE(write_text(clean, 13, "d").is_ok());
  EXPECT_FALSE(clean.failed());
  EXPECT_EQ(clean.writes_after_failure(), 0);
}

TEST(FaultImageTest, ATransferOutsideTheUsedBytesStraysAndReachesNothing) {
  struct Row {
    std::size_t offset;
    std::size_t size;
    bool strays;
  };
  const Row rows[] = {
      {0, kUsedSize, false},
      {kUsedSize - kBlockSize, kBlockSize, false},
      {kUsedSize - kBlockSize + 1, kBlockSize, true},
      {kUsedSize, 1, true},
      {kUsedSize, 0, false},
      {static_cast<std::size_t>(-1), 2, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.offset) + " + " + std::to_string(row.size));
    for (bool writing : {false, true}) {
      Image bytes{};
      MemoryImage memory(bytes);
      FaultImage disk(memory);
      // One spare byte keeps the buffer's address real when the size is 0.
      std::vector<unsigned char> storage(row.size + 1, 0x77);
      const std::span<unsigned char> buffer = std::span(storage).first(row.size);
      const Status status =
          writing ? disk.write(row.offset, buffer) : disk.read(row.offset, buffer);
      EXPECT_EQ(disk.strayed(), row.strays);
      EXPECT_EQ(status.is_ok(), !row.strays);
      EXPECT_FALSE(memory.strayed()) << "a stray transfer must not reach the image below";
      EXPECT_EQ(memory.reads() + memory.writes(), row.strays ? 0 : 1);
    }
  }
}

TEST(FaultImageTest, TransfersBeyondTheLimitFailAndMarkTheRunExceeded) {
  Image bytes{};
  MemoryImage memory(bytes);
  FaultImage disk(memory);
  disk.limit_transfers(3);
  unsigned char value = 0;
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(read_byte(disk, 0, value).is_ok());
  }
  EXPECT_FALSE(disk.exceeded());
  EXPECT_FALSE(write_text(disk, 0, "x").is_ok());
  EXPECT_TRUE(disk.exceeded());
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(memory.reads() + memory.writes(), 3);
}

TEST(FaultImageTest, ATornWriteLandsItsFirstBytesAndLosesTheRest) {
  Image bytes{};
  MemoryImage memory(bytes);
  FaultImage disk(memory);
  disk.tear_write(2, 3);
  EXPECT_TRUE(write_text(disk, 0, "first").is_ok());
  EXPECT_TRUE(write_text(disk, 10, "second").is_ok());
  EXPECT_TRUE(write_text(disk, 20, "third").is_ok());
  EXPECT_EQ(region(bytes, 0, 26),
            std::string("first") + std::string(5, '\0') + "sec" + std::string(13, '\0'));
  EXPECT_EQ(disk.lost_writes(), 2);
  EXPECT_FALSE(disk.failed()) << "a torn write reports success, as a killed process would see";
}

}  // namespace
}  // namespace vdisk::testing
