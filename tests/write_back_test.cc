// The write-back: what reaches the image below it, in which transfers and
// in which order, for the layers' field-by-field calls above it.
#include "write_back.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "bitmap.h"
#include "blocks.h"
#include "contents.h"
#include "fault_image.h"
#include "file_table.h"
#include "image_builder.h"
#include "image_test.h"
#include "layout.h"
#include "memory_image.h"
#include "text_field.h"
#include "write_through.h"

namespace vdisk::testing {
namespace {

// One transfer that reached the image: "read 0 2304", "write 4 1".
class Log final : public DiskImage {
 public:
  explicit Log(DiskImage& below) : below_(below) {}
  ~Log() = default;

  Status read(std::size_t offset, std::span<unsigned char> out) override {
    lines.push_back("read " + std::to_string(offset) + " " + std::to_string(out.size()));
    return below_.read(offset, out);
  }
  Status write(std::size_t offset, std::span<const unsigned char> data) override {
    lines.push_back("write " + std::to_string(offset) + " " + std::to_string(data.size()));
    return below_.write(offset, data);
  }

  std::vector<std::string> lines;

 private:
  DiskImage& below_;
};

// The transfers of `work` through a write-back over `image`, its flush
// included; the image ends as the transfers left it.
std::vector<std::string> transfers(Image& image, const std::function<Status(DiskImage&)>& work) {
  MemoryImage memory(image);
  Log log(memory);
  Status status = Status::ok();
  capture([&] { status = with_write_back(log, work); });
  EXPECT_TRUE(status.is_ok()) << status.reason();
  EXPECT_FALSE(memory.strayed());
  return log.lines;
}

const unsigned char kBytes[64 * 63] = {'x'};

TEST(WriteBackTest, ReadsTheMetadataOnceAndHoldsWritesUntilTheFlush) {
  Image bytes = ImageBuilder().allocated_range(37, 50).image();
  MemoryImage memory(bytes);
  WriteBack image(memory);
  int count = 0;
  ASSERT_TRUE(find_number_of_free_blocks(image, count).is_ok());
  EXPECT_EQ(count, 973);
  ASSERT_TRUE(allocate_block(image, 51).is_ok());
  ASSERT_TRUE(write_block(image, 52, kBytes).is_ok());
  int block = 0;
  ASSERT_TRUE(find_free_block(image, block).is_ok());
  EXPECT_EQ(block, 53) << "later reads see the writes";
  EXPECT_EQ(memory.reads(), 1);
  EXPECT_EQ(memory.writes(), 0);
  EXPECT_EQ(bytes, ImageBuilder().allocated_range(37, 50).image());

  ASSERT_TRUE(image.flush().is_ok());
  EXPECT_EQ(memory.writes(), 2) << "the block, then the bitmap";
  EXPECT_EQ(bytes, ImageBuilder().allocated_range(37, 52).block(52, "x").image());
  ASSERT_TRUE(image.flush().is_ok());
  EXPECT_EQ(memory.writes(), 2) << "a second flush has nothing to send";
}

// notes, open, on blocks 37, 39 and 41, and between them other's 38 and 40.
ImageBuilder apart() {
  return ImageBuilder()
      .file(0, "notes", true)
      .blocks(308, {37, 39, 41})
      .file(1, "other")
      .blocks(326, {38, 40})
      .block(38, "other's")
      .block(40, "other's too");
}

// Each phase in one transfer, in the order that keeps a crash harmless;
// bits that come on share the transfer of the table and inodes, before
// them by address.
TEST(WriteBackTest, SendsEachPhaseInOneTransferInCrashSafeOrder) {
  const ImageBuilder open_notes = ImageBuilder().file(0, "notes", true);
  struct Case {
    const char* name;
    ImageBuilder image;
    std::function<Status(DiskImage&)> work;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a write of 9 new blocks: contents, then bits, slots and link",
       open_notes,
       [](DiskImage& d) { return write_file(d, 308, kBytes, 9 * 64, 0); },
       // bitmap bytes 4 and 5, then up to 308's seven slots and its link to
       // 488, and 488's two slots
       {"read 0 2304", "write 2304 576", "write 4 488"}},
      {"a delete: the entry and inodes, then the bits",
       ImageBuilder(open_notes)
           .blocks(308, {37, 38, 39, 40, 41, 42, 43})
           .link(308, 488)
           .blocks(488, {44}),
       [](DiskImage& d) {
         int result;
         return delete_file(d, "notes", result);
       },
       // the entry, to the end of 488's one slot
       {"read 0 2304", "write 128 362", "write 4 2"}},
      {"a bitmap byte that gains and loses bits, with a slot",
       ImageBuilder(open_notes).blocks(308, {37}),
       [](DiskImage& d) {
         VDISK_TRY(write_bitmap(d, 4, 0x20));  // block 37 goes, block 38 comes
         return text::write_field(d, layout::slot_offset(308, 0), 2, 38);  // "37" -> "38"
       },
       // byte 4 with both bits, to the slot; then byte 4 as it ends
       {"read 0 2304", "write 4 306", "write 4 1"}},
      {"bits alone: one transfer",
       ImageBuilder(),
       [](DiskImage& d) {
         VDISK_TRY(allocate_block(d, 37));
         VDISK_TRY(allocate_block(d, 100));
         return disallocate_block(d, 37);
       },
       {"read 0 2304", "write 12 1"}},
      {"a block outside those a file can hold goes at once",
       ImageBuilder(),
       [](DiskImage& d) { return write_block(d, 100, kBytes); },
       {"write 6336 64", "read 0 2304", "write 12 1"}},
      {"new contents of blocks apart: those between read, then one transfer",
       apart(),
       [](DiskImage& d) { return write_file(d, 308, kBytes, 3 * 64, 0); },
       {"read 0 2304", "read 2368 192", "write 2304 320"}},
      {"a block a slot stops naming gets its new bytes once it is free",
       ImageBuilder(open_notes).blocks(308, {37, 38}).block(38, "notes' own"),
       [](DiskImage& d) {
         // As undo does: slot 1 moves from 38 to 39, and 38 gets back what
         // it held before, another file's bytes.
         VDISK_TRY(d.write(layout::block_offset(39), std::span(kBytes).first(64)));
         VDISK_TRY(d.write(layout::block_offset(38), std::span(kBytes).subspan(64, 64)));
         VDISK_TRY(allocate_block(d, 39));
         VDISK_TRY(text::write_field(d, layout::slot_offset(308, 1), 2, 39));
         return disallocate_block(d, 38);
       },
       // 39's bytes; byte 4 with 39's bit to the slot; byte 4 as it ends;
       // then 38's bytes
       {"read 0 2304", "write 2432 64", "write 4 308", "write 4 1", "write 2368 64"}},
      {"block 99, the last a file can hold, gets its new bytes once it is free too",
       ImageBuilder(open_notes).blocks(308, {37, 99}).block(99, "notes' own"),
       [](DiskImage& d) {
         VDISK_TRY(d.write(layout::block_offset(98), std::span(kBytes).first(64)));
         VDISK_TRY(d.write(layout::block_offset(99), std::span(kBytes).subspan(64, 64)));
         VDISK_TRY(allocate_block(d, 98));
         VDISK_TRY(text::write_field(d, layout::slot_offset(308, 1), 2, 98));
         return disallocate_block(d, 99);
       },
       {"read 0 2304", "write 6208 64", "write 12 300", "write 12 1", "write 6272 64"}},
      {"a block that waits for the last phase parts the new ones around it",
       ImageBuilder(open_notes).blocks(308, {38}).block(38, "notes' own"),
       [](DiskImage& d) {
         // 37 and 39 come in, 38 goes and gets back other bytes: 38's go
         // last, so 37's and 39's cannot go with them in one transfer.
         VDISK_TRY(d.write(layout::block_offset(37), std::span(kBytes).first(64)));
         VDISK_TRY(d.write(layout::block_offset(38), std::span(kBytes).subspan(64, 64)));
         VDISK_TRY(d.write(layout::block_offset(39), std::span(kBytes).first(64)));
         VDISK_TRY(allocate_block(d, 37));
         VDISK_TRY(allocate_block(d, 39));
         VDISK_TRY(text::write_field(d, layout::slot_offset(308, 0), 2, 37));
         VDISK_TRY(text::write_field(d, layout::slot_offset(308, 1), 2, 39));
         return disallocate_block(d, 38);
       },
       {"read 0 2304", "write 2304 64", "write 2432 64", "write 4 308", "write 4 1",
        "write 2368 64"}},
      {"a change undone before the flush sends nothing",
       ImageBuilder(),
       [](DiskImage& d) {
         VDISK_TRY(allocate_block(d, 40));
         return disallocate_block(d, 40);
       },
       {"read 0 2304"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image through = c.image.image();
    {
      MemoryImage memory(through);
      WriteThrough reference(memory);
      capture([&] { EXPECT_TRUE(c.work(reference).is_ok()); });
    }
    Image bytes = c.image.image();
    EXPECT_EQ(transfers(bytes, c.work), c.expected);
    EXPECT_EQ(bytes, through) << "the image is what the writes one by one make it";
  }
}

TEST(WriteBackTest, ReadsTheBlocksAheadInOneTransferAroundUnsentOnes) {
  Image bytes = ImageBuilder().block(37, "a").block(38, "b").block(41, "c").image();
  MemoryImage memory(bytes);
  Log log(memory);
  WriteBack image(log);
  std::array<unsigned char, 64> block{};
  ASSERT_TRUE(image.write(layout::block_offset(39), block).is_ok());
  const std::array<int, 5> wanted = {41, 37, 38, 40, 200};
  ASSERT_TRUE(image.read_ahead(wanted).is_ok());
  ASSERT_TRUE(image.read(layout::block_offset(41), block).is_ok());
  EXPECT_EQ(block[0], 'c');
  ASSERT_TRUE(image.read(layout::block_offset(37), block).is_ok());
  EXPECT_EQ(block[0], 'a');
  ASSERT_TRUE(image.read(layout::block_offset(39), block).is_ok());
  EXPECT_EQ(block[0], 0) << "the unsent block keeps its new bytes";
  // A write of part of a block reads the rest of it first.
  const unsigned char one[] = {'z'};
  ASSERT_TRUE(image.write(layout::block_offset(42) + 10, one).is_ok());
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{"read 2304 128", "read 2496 128", "read 2624 64"}));
  ASSERT_TRUE(image.flush().is_ok());
  EXPECT_EQ(log.lines.back(), "write 2432 256") << "blocks 39 to 42, over the held 40 and 41";
  EXPECT_EQ(bytes[layout::block_offset(42) + 10], 'z');
  EXPECT_EQ(bytes[layout::block_offset(41)], 'c');
}

// A read fetches ahead, in one transfer, the blocks it prints: those its
// slots name whose bits are set, and no other.
TEST(WriteBackTest, AReadFetchesAheadTheBlocksItPrintsAndNoOther) {
  const ImageBuilder notes = ImageBuilder().file(0, "notes", true).blocks(308, {37, 38, 39});
  struct Case {
    const char* name;
    ImageBuilder image;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"three allocated blocks", notes, {"read 0 2304", "read 2304 192"}},
      {"the last one free", ImageBuilder(notes).freed({39}), {"read 0 2304", "read 2304 128"}},
      {"the first one free", ImageBuilder(notes).freed({37}), {"read 0 2304", "read 2368 128"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image bytes = c.image.image();
    EXPECT_EQ(transfers(bytes, [](DiskImage& d) { return read_file(d, 308, 192, 0); }), c.expected);
  }
}

// A write of part of a kept block keeps the rest of it: one that ends
// inside a block, one that begins inside one, and one of a block's size
// that straddles two.
TEST(WriteBackTest, AWriteOfPartOfAKeptBlockKeepsTheRestOfIt) {
  const std::string old(64, 'o');
  const std::string_view written(reinterpret_cast<const char*>(kBytes), 100);
  struct Case {
    const char* name;
    std::size_t within;  // where the write begins, from block 40's first byte
    std::size_t size;
    std::string read_first;  // the one read the write makes
    std::string block_40, block_41;
  };
  const Case cases[] = {
      {"block 40 whole and 36 bytes of 41", 0, 100, "read 2560 64",
       std::string(written.substr(0, 64)), std::string(written.substr(64, 36)) + old.substr(36)},
      {"64 bytes from byte 10 of block 40", 10, 64, "read 2496 128",
       old.substr(0, 10) + std::string(written.substr(0, 54)),
       std::string(written.substr(54, 10)) + old.substr(10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image bytes = ImageBuilder().block(40, old).block(41, old).image();
    MemoryImage memory(bytes);
    Log log(memory);
    {
      WriteBack image(log);
      ASSERT_TRUE(image.write(layout::block_offset(40) + c.within, std::span(kBytes).first(c.size))
                      .is_ok());
      EXPECT_EQ(log.lines, std::vector<std::string>{c.read_first}) << "the blocks kept in part";
      ASSERT_TRUE(image.flush().is_ok());
    }
    EXPECT_EQ(log.lines.back(), "write 2496 128");
    EXPECT_EQ(bytes, ImageBuilder().block(40, c.block_40).block(41, c.block_41).image());
  }
}

// After a failed read the write-back reads nothing more: new blocks that
// lie apart, whose blocks between it would have read to send them in one
// transfer, go in a transfer each. So too when the caller's next read
// succeeds: the flush still reads nothing.
TEST(WriteBackTest, AfterAFailedReadNewBlocksApartGoOneByOne) {
  struct Case {
    const char* name;
    bool read_again;  // the caller reads block 60 after the failure
    std::vector<std::string> expected;
    int reads_after_failure;  // the caller's own
  };
  const Case cases[] = {
      {"a failed read", false, {"write 2304 64", "write 2432 64"}, 0},
      {"a failed read, then one that succeeds",
       true,
       {"read 3776 64", "write 2304 64", "write 2432 64"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image bytes = ImageBuilder().block(38, "between").image();
    MemoryImage memory(bytes);
    Log log(memory);
    FaultImage disk(log);
    disk.fail_transfer(1, Failure::kOnce);
    {
      WriteBack image(disk);
      ASSERT_TRUE(image.write(layout::block_offset(37), std::span(kBytes).first(64)).is_ok());
      ASSERT_TRUE(image.write(layout::block_offset(39), std::span(kBytes).first(64)).is_ok());
      std::array<unsigned char, 64> block{};
      EXPECT_FALSE(image.read(layout::block_offset(50), block).is_ok());
      if (c.read_again) {
        EXPECT_TRUE(image.read(layout::block_offset(60), block).is_ok());
      }
      EXPECT_TRUE(image.flush().is_ok());
    }
    EXPECT_EQ(log.lines, c.expected);
    EXPECT_EQ(disk.reads_after_failure(), c.reads_after_failure);
    EXPECT_EQ(region(bytes, layout::block_offset(38), 7), "between");
    EXPECT_EQ(bytes[layout::block_offset(37)], 'x');
    EXPECT_EQ(bytes[layout::block_offset(39)], 'x');
  }
}

TEST(WriteBackTest, AFailedWriteEndsAllWritingAndAFailedReadStillSendsWhatWasDone) {
  // The metadata is read, the blocks go, then the bitmap write fails.
  {
    Image bytes = ImageBuilder().file(0, "notes", true).image();
    MemoryImage memory(bytes);
    FaultImage disk(memory);
    disk.fail_transfer(3, Failure::kOnce);
    Status status = Status::ok();
    capture([&] {
      status =
          with_write_back(disk, [](DiskImage& d) { return write_file(d, 308, kBytes, 64, 0); });
    });
    EXPECT_FALSE(status.is_ok());
    EXPECT_EQ(disk.transfers(), 3);
    EXPECT_EQ(disk.writes_after_failed_write(), 0);
  }
  // A write over a block kept in part, whose read fails: the new block
  // written before it reaches the image, bit and slot as well.
  {
    const ImageBuilder two = ImageBuilder().file(0, "notes", true).blocks(308, {37}).block(37, "k");
    Image bytes = two.image();
    MemoryImage memory(bytes);
    FaultImage disk(memory);
    disk.fail_transfer(2, Failure::kOnce);
    Status status = Status::ok();
    capture([&] {
      status = with_write_back(disk, [](DiskImage& d) {
        VDISK_TRY(write_file(d, 308, kBytes, 64, 64));  // a new block 38
        return write_file(d, 308, kBytes, 1, 1);        // reads block 37
      });
    });
    EXPECT_FALSE(status.is_ok());
    EXPECT_EQ(disk.reads_after_failure(), 0);
    EXPECT_EQ(bytes, ImageBuilder(two).blocks(308, {37, 38}).block(38, "x").image());
  }
  // The blocks between new ones cannot be read: nothing is sent, and the
  // flush fails.
  {
    const Image before = apart().image();
    Image bytes = before;
    MemoryImage memory(bytes);
    FaultImage disk(memory);
    disk.fail_transfer(2, Failure::kOnce);
    Status status = Status::ok();
    capture([&] {
      status =
          with_write_back(disk, [](DiskImage& d) { return write_file(d, 308, kBytes, 192, 0); });
    });
    EXPECT_FALSE(status.is_ok());
    EXPECT_EQ(disk.transfers(), 2);
    EXPECT_EQ(bytes, before);
  }
  // A write of a block past those a file can hold goes at once, and fails:
  // the flush then neither sends the new blocks held apart nor reads the
  // block between them.
  {
    const Image before = ImageBuilder().block(38, "between").image();
    Image bytes = before;
    MemoryImage memory(bytes);
    FaultImage disk(memory);
    disk.fail_transfer(1, Failure::kOnce);
    {
      WriteBack image(disk);
      ASSERT_TRUE(image.write(layout::block_offset(37), std::span(kBytes).first(64)).is_ok());
      ASSERT_TRUE(image.write(layout::block_offset(39), std::span(kBytes).first(64)).is_ok());
      EXPECT_FALSE(image.write(layout::block_offset(100), std::span(kBytes).first(64)).is_ok());
      EXPECT_FALSE(image.flush().is_ok());
    }
    EXPECT_EQ(disk.transfers(), 1);
    EXPECT_EQ(disk.transfers_after_failure(), 0);
    EXPECT_EQ(bytes, before);
  }
}

}  // namespace
}  // namespace vdisk::testing
