// The system-call budget of every public operation: how often it opens the
// image (once, or never when it refuses its arguments) and how many
// transfers it makes on it at most. Counted twice, by the in-memory image
// under the operation's write-back and by strace over a process that
// makes just that one call, so a fast machine cannot hide a wasted
// transfer: these are counts, not times.
//
// The process of a single call is this test binary itself, started as
// `budget_test --call NAME` in the scratch folder of the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bitmap.h"
#include "blocks.h"
#include "contents.h"
#include "disk_image.h"
#include "file_table.h"
#include "image_builder.h"
#include "image_test.h"
#include "inodes.h"
#include "layout.h"
#include "library.h"
#include "memory_image.h"
#include "programs.h"
#include "write_back.h"

namespace vdisk::testing {
namespace {

constexpr int kUfid = layout::kFirstInode;  // entry 0's file, "notes"
constexpr int kMostBlocks = layout::kLastSlotBlock - layout::kFirstDataBlock + 1;  // 63

const std::array<unsigned char, kMostBlocks * layout::kBlockSize>& data() {
  static const auto bytes = [] {
    std::array<unsigned char, kMostBlocks * layout::kBlockSize> filled{};
    for (std::size_t i = 0; i < filled.size(); ++i) {
      filled[i] = static_cast<unsigned char>('A' + i % 26);
    }
    return filled;
  }();
  return bytes;
}

// The k-th inode of a chain that starts at entry 0's first inode: 308,
// then the further inodes 488, 506, ...
int chain_inode(int k) {
  return k == 0 ? layout::kFirstInode : layout::kFirstFurtherInode + (k - 1) * layout::kInodeSize;
}

// "notes", open, in entry 0 with `blocks` blocks from 37 on, 7 an inode,
// its inodes linked in order.
ImageBuilder notes(int blocks) {
  ImageBuilder builder;
  builder.file(0, "notes", true);
  for (int k = 0; k * layout::kSlotsPerInode < blocks; ++k) {
    const int first = layout::kFirstDataBlock + k * layout::kSlotsPerInode;
    const int last = std::min(first + layout::kSlotsPerInode, layout::kFirstDataBlock + blocks);
    for (int n = first; n < last; ++n) {
      builder.slot(chain_inode(k), n - first, std::to_string(n)).allocated({n});
      builder.block(n, "contents of a block");
    }
    if (k > 0) {
      builder.link(chain_inode(k - 1), chain_inode(k));
    }
  }
  return builder;
}

// The largest file the disk holds (63 blocks in 9 inodes) and nine other
// files: the table is full.
ImageBuilder full() {
  ImageBuilder builder = notes(kMostBlocks);
  for (int i = 1; i < layout::kEntryCount; ++i) {
    builder.file(i, std::string("f").append(std::to_string(i)));
  }
  return builder;
}

using LayerCall = std::function<Status(DiskImage&)>;

struct Budget {
  const char* name;  // also the name the single-call process is given
  ImageBuilder image;
  LayerCall layer;             // the layer call behind the operation; empty
                               // for operations that take no image at all
  std::function<void()> call;  // the public operation
  int reads;                   // the most transfers of each kind; both 0
  int writes;                  // where the operation must not open the image
};

// Why each maximum is what it is: an operation reads in at most two
// phases, the metadata (bytes 0 .. 2,303: bitmap, file table, inodes, in
// one transfer at the first use, however much it looks) and the blocks'
// contents it needs (together, in one transfer); it writes in at most
// four phases, the blocks' contents, the bitmap bits that come on, the
// table and inodes, the bits that go, in at most three transfers, since
// the bits that come on go with the table and inodes, before them by
// address. An operation that takes blocks has no bits that go, and one
// that frees them no contents and no bits that come on. Writing a bitmap
// byte reads the metadata first, so that the write-back knows what it was.
const std::vector<Budget>& budgets() {
  // Where the layer calls leave their results, which are not the point.
  static int out = 0;
  static unsigned char byte = 0;
  static const std::vector<Budget> table = [] {
    const ImageBuilder empty;
    const ImageBuilder small = notes(3);
    const ImageBuilder open_empty = notes(0);
    const ImageBuilder closed = ImageBuilder().file(0, "notes");
    const unsigned char* bytes = data().data();
    return std::vector<Budget>{
        // Bitmap: the metadata, and the one byte that changes.
        {"read_bitmap", small, [](DiskImage& d) { return read_bitmap(d, 4, byte); },
         [] { my_read_bitmap(4); }, 1, 0},
        {"read_bitmap_refused", small, [](DiskImage& d) { return read_bitmap(d, 128, byte); },
         [] { my_read_bitmap(128); }, 0, 0},
        {"write_bitmap", empty, [](DiskImage& d) { return write_bitmap(d, 12, 0xFF); },
         [] { my_write_bitmap(12, 0xFF); }, 1, 1},
        {"write_bitmap_refused", empty, [](DiskImage& d) { return write_bitmap(d, -1, 0xFF); },
         [] { my_write_bitmap(-1, 0xFF); }, 0, 0},
        {"allocate_block", empty, [](DiskImage& d) { return allocate_block(d, 100); },
         [] { my_allocate_block(100); }, 1, 1},
        {"allocate_block_refused", empty, [](DiskImage& d) { return allocate_block(d, 0); },
         [] { my_allocate_block(0); }, 0, 0},
        {"disallocate_block", small, [](DiskImage& d) { return disallocate_block(d, 37); },
         [] { my_disallocate_block(37); }, 1, 1},
        {"disallocate_block_refused", small,
         [](DiskImage& d) { return disallocate_block(d, 1024); },
         [] { my_disallocate_block(1024); }, 0, 0},
        {"check_for_allocation", small,
         [](DiskImage& d) { return check_for_allocation(d, 37, out); },
         [] { my_check_for_allocation(37); }, 1, 0},
        {"check_for_allocation_refused", small,
         [](DiskImage& d) { return check_for_allocation(d, -5, out); },
         [] { my_check_for_allocation(-5); }, 0, 0},
        // The search passes all 63 allocated blocks, the count all 987.
        {"find_free_block", full(), [](DiskImage& d) { return find_free_block(d, out); },
         [] { my_find_free_block(); }, 1, 0},
        {"find_number_of_free_blocks", full(),
         [](DiskImage& d) { return find_number_of_free_blocks(d, out); },
         [] { my_find_number_of_free_blocks(); }, 1, 0},

        // Blocks: the contents (block 100 is past those a file can hold, so
        // they go at once), then the bit.
        {"write_block", empty, [=](DiskImage& d) { return write_block(d, 100, bytes); },
         [=] { my_write_block(100, bytes); }, 1, 2},
        {"write_block_refused", empty, [=](DiskImage& d) { return write_block(d, 0, bytes); },
         [=] { my_write_block(0, bytes); }, 0, 0},
        {"write_block_no_data", empty, [](DiskImage& d) { return write_block(d, 100, nullptr); },
         [] { my_write_block(100, nullptr); }, 0, 0},
        {"read_block", small, [](DiskImage& d) { return read_block(d, 37); },
         [] { my_read_block(37); }, 2, 0},
        {"read_block_free", small, [](DiskImage& d) { return read_block(d, 40); },
         [] { my_read_block(40); }, 1, 0},
        {"read_block_refused", small, [](DiskImage& d) { return read_block(d, 1024); },
         [] { my_read_block(1024); }, 0, 0},

        // File table. Emptying a chain blanks its inodes and then frees its
        // blocks: the table and inodes, then the bits that go.
        {"create", empty, [](DiskImage& d) { return create_file(d, "notes", out); },
         [] { my_create("notes"); }, 1, 1},
        {"create_over_largest_file", full(),
         [](DiskImage& d) { return create_file(d, "notes", out); }, [] { my_create("notes"); }, 1,
         2},
        {"create_table_full", full(), [](DiskImage& d) { return create_file(d, "new", out); },
         [] { my_create("new"); }, 1, 0},
        {"create_refused", empty, [](DiskImage& d) { return create_file(d, nullptr, out); },
         [] { my_create(nullptr); }, 0, 0},
        {"delete_largest_file", full(), [](DiskImage& d) { return delete_file(d, "notes", out); },
         [] { my_delete("notes"); }, 1, 2},
        {"delete_missing", small, [](DiskImage& d) { return delete_file(d, "none", out); },
         [] { my_delete("none"); }, 1, 0},
        // One read of the whole 180-byte table, whatever the listing shows.
        {"files", full(), [](DiskImage& d) { return list_files(d, out); }, [] { my_files(); }, 1,
         0},
        {"open", closed, [](DiskImage& d) { return open_file(d, "notes", out); },
         [] { my_open("notes"); }, 1, 1},
        {"open_missing", closed, [](DiskImage& d) { return open_file(d, "none", out); },
         [] { my_open("none"); }, 1, 0},
        {"close", small, [](DiskImage& d) { return close_file(d, kUfid, out); },
         [] { my_close(kUfid); }, 1, 1},
        {"close_missing", small, [](DiskImage& d) { return close_file(d, 999, out); },
         [] { my_close(999); }, 1, 0},

        // Inode chains: every walk reads the cached metadata only.
        {"clear_inode_largest_chain", full(), [](DiskImage& d) { return clear_inode(d, kUfid); },
         [] { my_clear_inode(kUfid); }, 1, 2},
        {"clear_inode_refused", full(), [](DiskImage& d) { return clear_inode(d, 0); },
         [] { my_clear_inode(0); }, 0, 0},
        {"get_the_ufid_last", full(), [](DiskImage& d) { return get_the_ufid(d, 0, 9, out); },
         [] { ::get_the_ufid(0, 9); }, 1, 0},
        {"get_the_ufid_past_end", full(), [](DiskImage& d) { return get_the_ufid(d, 0, 10, out); },
         [] { ::get_the_ufid(0, 10); }, 1, 0},
        {"get_the_ufid_refused", full(), [](DiskImage& d) { return get_the_ufid(d, 10, 1, out); },
         [] { ::get_the_ufid(10, 1); }, 0, 0},
        {"get_free_ufid", empty, [](DiskImage& d) { return get_free_ufid(d, out); },
         [] { ::get_free_ufid(); }, 1, 0},
        {"go_to_next_ufid", full(), [](DiskImage& d) { return go_to_next_ufid(d, kUfid, out); },
         [] { my_go_to_next_ufid(kUfid); }, 1, 0},
        {"go_to_next_ufid_refused", full(),
         [](DiskImage& d) { return go_to_next_ufid(d, -20, out); }, [] { my_go_to_next_ufid(-20); },
         0, 0},
        // No image at all.
        {"get_ufid", empty, {}, [] { my_get_ufid(3); }, 0, 0},
        {"itoa_reverse",
         empty,
         {},
         [] {
           char text[12];
           ::itoa(-2147483647, text);
           ::reverse(text);
         },
         0,
         0},

        // File contents. New blocks: their contents, their bits, then their
        // slots and links. Whole blocks written again: their contents
        // alone. The two blocks a write keeps in part are read together; so
        // are the blocks a read prints.
        {"file_size_largest", full(), [](DiskImage& d) { return file_size(d, kUfid, out); },
         [] { my_file_size(kUfid); }, 1, 0},
        {"write_largest_new", open_empty,
         [=](DiskImage& d) { return write_file(d, kUfid, bytes, kMostBlocks * 64, 0); },
         [=] { my_write(kUfid, bytes, kMostBlocks * 64, 0); }, 1, 2},
        {"write_largest_over", full(),
         [=](DiskImage& d) { return write_file(d, kUfid, bytes, kMostBlocks * 64, 0); },
         [=] { my_write(kUfid, bytes, kMostBlocks * 64, 0); }, 1, 1},
        {"write_across_two_blocks", full(),
         [=](DiskImage& d) { return write_file(d, kUfid, bytes, 64, 10); },
         [=] { my_write(kUfid, bytes, 64, 10); }, 2, 1},
        {"write_not_open", closed, [=](DiskImage& d) { return write_file(d, kUfid, bytes, 64, 0); },
         [=] { my_write(kUfid, bytes, 64, 0); }, 1, 0},
        {"read_largest", full(),
         [](DiskImage& d) { return read_file(d, kUfid, kMostBlocks * 64, 0); },
         [] { my_read(kUfid, nullptr, kMostBlocks * 64, 0); }, 2, 0},
        {"read_not_open", closed, [](DiskImage& d) { return read_file(d, kUfid, 64, 0); },
         [] { my_read(kUfid, nullptr, 64, 0); }, 1, 0},
    };
  }();
  return table;
}

struct Counts {
  int reads = 0;
  int writes = 0;
};

// The transfers of `layer` on `image`, stacked as each public operation
// stacks its image: memory, then the write-back, then the call.
Counts count_transfers(const ImageBuilder& image, const LayerCall& layer) {
  Image bytes = image.image();
  MemoryImage memory(bytes);
  Status status = Status::ok();
  capture([&] { status = with_write_back(memory, layer); });
  EXPECT_TRUE(status.is_ok()) << status.reason();
  EXPECT_FALSE(memory.strayed());
  return {memory.reads(), memory.writes()};
}

TEST(BudgetTest, EachOperationStaysWithinItsTransfers) {
  for (const Budget& budget : budgets()) {
    if (!budget.layer) {
      continue;
    }
    SCOPED_TRACE(budget.name);
    const Counts counts = count_transfers(budget.image, budget.layer);
    EXPECT_LE(counts.reads, budget.reads);
    EXPECT_LE(counts.writes, budget.writes);
    // A refusal reaches nothing; anything else reaches the image.
    const bool may_open = budget.reads + budget.writes > 0;
    EXPECT_EQ(counts.reads + counts.writes > 0, may_open)
        << counts.reads << " reads, " << counts.writes << " writes";
  }
}

// What strace saw one process do to the image.
struct Traced {
  int openings = 0;
  Counts counts;
  std::vector<std::string> modes;  // each opening's access mode: "O_RDONLY", "O_RDWR"...
  std::vector<std::string> locks;  // each flock of the image: "LOCK_SH", "LOCK_EX"...
};

// Reads a trace of openat, close and the transfer calls: the openings of
// the image, and the transfers on its descriptor while it was open.
Traced read_trace(const std::string& text) {
  Traced traced;
  std::istringstream lines_of(text);
  std::string line;
  std::string fd;  // the image's descriptor while it is open
  while (std::getline(lines_of, line)) {
    const std::size_t paren = line.find('(');
    if (paren == std::string::npos) {
      continue;
    }
    const std::string call = line.substr(0, paren);
    const std::size_t result = line.rfind(" = ");
    if ((call == "openat" || call == "open") &&
        line.find("\"virtualDisk.dat\"") != std::string::npos) {
      ++traced.openings;
      const std::size_t mode = line.find("O_", line.find("\"virtualDisk.dat\""));
      traced.modes.push_back(mode == std::string::npos
                                 ? ""
                                 : line.substr(mode, line.find_first_of("|,)", mode) - mode));
      if (result != std::string::npos && line[result + 3] != '-') {
        fd = line.substr(result + 3, line.find_first_not_of("0123456789", result + 3) - result - 3);
      }
      continue;
    }
    const std::string first = line.substr(paren + 1, line.find_first_of(",)", paren) - paren - 1);
    if (fd.empty() || first != fd) {
      continue;
    }
    if (call == "close") {
      fd.clear();
    } else if (call == "flock") {
      const std::size_t kind = line.find("LOCK_", paren);
      traced.locks.push_back(line.substr(kind, line.find_first_of("|)", kind) - kind));
    } else if (call.find("read") != std::string::npos) {
      ++traced.counts.reads;
    } else if (call.find("write") != std::string::npos) {
      ++traced.counts.writes;
    }
  }
  return traced;
}

class BudgetStraceTest : public ImageTest {};

// The real process: one opening (none for a refusal), and exactly the
// transfers that the in-memory count found, so the count above is what the
// kernel sees.
TEST_F(BudgetStraceTest, EachOperationOpensTheImageOnceAndTransfersAsCounted) {
  std::string why;
  const std::optional<std::string> strace = usable_strace(why);
  if (!strace) {
    GTEST_SKIP() << why;
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string trace = folder() + "/trace.txt";
  for (const Budget& budget : budgets()) {
    SCOPED_TRACE(budget.name);
    install(budget.image);
    // LeakSanitizer cannot run under ptrace.
    const Ran ran = run_program(
        *strace, {"-E", "ASAN_OPTIONS=detect_leaks=0", "-e",
                  "trace=open,openat,close,flock,read,pread64,readv,preadv,preadv2,write,"
                  "pwrite64,writev,pwritev,pwritev2",
                  "-o", trace, self, "--call", budget.name});
    ASSERT_EQ(ran.status, 0) << ran.err;
    const Traced traced = read_trace(file_bytes(trace));
    std::filesystem::remove(trace);
    const bool may_open = budget.reads + budget.writes > 0;
    EXPECT_EQ(traced.openings, may_open ? 1 : 0);
    EXPECT_LE(traced.counts.reads, budget.reads);
    EXPECT_LE(traced.counts.writes, budget.writes);
    // An operation that only reads opens the image read-only, under the
    // shared lock, so that readers wait for no other reader and work on an
    // image they may not write; one that writes takes the exclusive lock.
    if (may_open) {
      static const std::vector<std::string_view> kReaders = {
          "read_bitmap",     "check_for_allocation",
          "find_free_block", "find_number_of_free_blocks",
          "read_block",      "files",
          "get_the_ufid",    "get_free_ufid",
          "go_to_next_ufid", "get_ufid",
          "file_size",       "read"};
      const std::string_view name = budget.name;
      const bool reads_only = std::any_of(kReaders.begin(), kReaders.end(), [&](auto reader) {
        return name == reader || (name.starts_with(reader) && name[reader.size()] == '_');
      });
      EXPECT_EQ(traced.modes, std::vector<std::string>{reads_only ? "O_RDONLY" : "O_RDWR"});
      EXPECT_EQ(traced.locks, std::vector<std::string>{reads_only ? "LOCK_SH" : "LOCK_EX"});
    }
    if (budget.layer) {
      const Counts counted = count_transfers(budget.image, budget.layer);
      EXPECT_EQ(traced.counts.reads, counted.reads);
      EXPECT_EQ(traced.counts.writes, counted.writes);
    }
  }
}

// However many blocks a write takes, it makes one read (the metadata) and
// two writes (the contents; the bits with the slots and links);
// writing them again makes one (the contents); deleting the file makes two
// (the table and inodes, the bits). Anything sent block by block, or a
// search that went back to the disk, would grow with n.
TEST(BudgetTest, AWriteOfNBlocksCostsTheSameTransfersForEveryN) {
  for (const int n : {1, 7, 8, 63}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    Image bytes = notes(0).image();
    const int length = n * layout::kBlockSize;
    const auto count = [&](const LayerCall& call) {
      MemoryImage memory(bytes);
      Status status = Status::ok();
      capture([&] { status = with_write_back(memory, call); });
      EXPECT_TRUE(status.is_ok());
      return Counts{memory.reads(), memory.writes()};
    };
    const auto write = [&](DiskImage& d) { return write_file(d, kUfid, data().data(), length, 0); };
    Counts counts = count(write);
    EXPECT_EQ(counts.reads, 1);
    EXPECT_EQ(counts.writes, 2);
    counts = count(write);
    EXPECT_EQ(counts.reads, 1);
    EXPECT_EQ(counts.writes, 1);
    // The counted writes did the whole job: the file has n blocks, 37 on,
    // holding the buffer.
    {
      MemoryImage memory(bytes);
      int size = -1;
      ASSERT_TRUE(file_size(memory, kUfid, size).is_ok());
      EXPECT_EQ(size, length);
      EXPECT_EQ(std::memcmp(bytes.data() + layout::block_offset(layout::kFirstDataBlock),
                            data().data(), static_cast<std::size_t>(length)),
                0);
    }
    int deleted = -1;
    counts = count([&](DiskImage& d) { return delete_file(d, "notes", deleted); });
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(counts.reads, 1);
    EXPECT_EQ(counts.writes, 2);
    // As the delete of the file before the write leaves them.
    Image empty = notes(0).image();
    {
      MemoryImage memory(empty);
      capture([&] { EXPECT_TRUE(delete_file(memory, "notes", deleted).is_ok()); });
    }
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + layout::kMetadataSize, empty.begin()))
        << "the delete left other bitmap, table or inodes than on an empty file";
  }
}

// The body of `budget_test --call NAME`: the one public operation, nothing
// else that touches the image.
int call_named(std::string_view name) {
  for (const Budget& budget : budgets()) {
    if (name == budget.name) {
      budget.call();
      std::fflush(stdout);
      return 0;
    }
  }
  std::fprintf(stderr, "budget_test: no operation '%.*s'\n", static_cast<int>(name.size()),
               name.data());
  return 2;
}

}  // namespace
}  // namespace vdisk::testing

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--call") == 0) {
    return vdisk::testing::call_named(argv[2]);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
