// Every public operation given the arguments a careless caller passes:
// names that are null, empty, too long, not ASCII or hold a newline; block
// numbers, ufids, entries, lengths and positions from a table of
// boundaries (the ends of int, the edges of the bitmap, the data region,
// the inode area and the disk); null buffers. Names and data live in heap
// buffers of exactly their size, so that AddressSanitizer catches a read
// past them. Each call ends in the operation's own line or its failure
// value, exactly as the tests' model of the disk says, and changes the image
// only where the footprint of that operation allows.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "disk_model.h"
#include "footprint.h"
#include "image_builder.h"
#include "image_test.h"
#include "layout.h"
#include "library.h"

namespace vdisk::testing {
namespace {

using namespace layout;

// Block numbers outside 1 .. 1023 get this line. The bitmap calls take a byte index instead and
// answer a bad one with the next line, so the two are not interchangeable in an expectation.
constexpr char kRange[] = "This number is not on the range of our disk";
constexpr char kBitmapRange[] = "This is out of the range of bitmap";
constexpr char kEmptyBlock[] = "That block is empty";
constexpr char kNoName[] = "There isn't any file with such a name";
constexpr char kNoUfid[] = "There isn't any file with such a ufid";
constexpr char kWriteNotOpen[] = "The file that you are trying to write is not opened";
constexpr char kReadNotOpen[] = "The file that you are trying to read is not opened";
constexpr char kNoData[] = "There are no bytes to write";
constexpr char kNegative[] = "The position in the file must not be negative";
constexpr char kDiskFull[] = "There is no more room on the disk for this file";
// The 4032 is 63 blocks of 64 bytes, the blocks 37 .. 99 that a slot can record. If that range
// changes, this text and the positions in kPositions have to change with it.
constexpr char kPastLargestFile[] =
    "A file holds at most 4032 bytes: nothing can be written at that position";

// One table serves every int argument, so a value that is an edge for one operation is an ordinary
// or wild value for another. 36 and 37 lie around the first data block, 99 and 100 around the last
// block a slot can record, 1023 and 1024 around the end of the disk; 308 and 488 are the two
// inodes of notes.
const std::vector<int> kBoundaries = {INT_MIN, -1,  0,    1,    36,   37,   63,
                                      64,      65,  99,   100,  127,  128,  308,
                                      470,     488, 1010, 2270, 1023, 1024, INT_MAX};
// The values 63, 64 and 65 lie around one block. 4000 is below the largest file size but above the
// 3968 bytes that notes can reach in the fixture, so it ends in the disk-full line even at
// position 0.
const std::vector<int> kLengths = {INT_MIN, -1, 0, 1, 63, 64, 65, 100, 1000, 4000, INT_MAX};
// 640 is the exact end of notes (ten blocks of 64), so a write there only appends. 4031 is the
// last byte a file can have and 4032 the first position refused outright.
const std::vector<int> kPositions = {INT_MIN, -1,   0,    1,    63,   64,     65,
                                     640,     1023, 3000, 4031, 4032, INT_MAX};

// The most bytes of a caller's buffer any write can take: every block a
// slot can record, 37 .. 99. Longer lengths get a buffer this big.
constexpr std::size_t kMostBytes = (kLastSlotBlock - kFirstDataBlock + 1) * kBlockSize;

// Exactly 12 bytes, so the name field has no room left for a NUL and a reader that relies on one
// would run on into the ufid text.
const std::string kTwelve = "abcdefghijkl";
// Bytes above 0x7F are negative where char is signed, so a comparison or print that widens them
// wrongly shows up here. The letter t is no hexadecimal digit, which ends the first escape where
// it should.
const std::string kHigh = "\xE9t\xE9";

// notes (open): ten blocks over 308 and 488; abcdefghijkl (closed, a name
// that fills its field): one block; "\xE9t\xE9" (open): no block.
Image fixture() {
  // Several expectations below are literal numbers that depend on this image: 48 as the first free
  // block, 11 used data blocks, 3 files. A change here must be carried into them.
  ImageBuilder builder;
  builder.file(0, "notes", true)
      .blocks(308, {37, 38, 39, 40, 41, 42, 43})
      .link(308, 488)
      .blocks(488, {44, 45, 46})
      .file(1, kTwelve)
      .blocks(326, {47})
      .file(2, kHigh, true);
  // Each block of notes is filled with a letter of its own, 37 with A up to 46 with J, so a print
  // or a write that picks the wrong block cannot pass as the right one. No block holds a NUL, so
  // each prints all 64 characters.
  for (int block = 37; block <= 46; ++block) {
    builder.block(block, std::string(kBlockSize, static_cast<char>('A' + block - 37)));
  }
  // Shorter than a block, so printing block 47 has to stop at the NUL after the text.
  builder.block(47, "short text");
  return builder.image();
}

// ------------------------------------------- what the calls do, by the model

std::string bytes_of(const Image& image, int first) {
  return model::contents(image, first).value_or("(a slot names no block of the disk)");
}

// The range line once for each slot outside 1 .. 1023 of the chain.
std::string clearing_lines(const Image& image, int first) {
  // Unused slots count too, since 0 is no block. For notes this means a line for each slot of
  // inode 488 after its three blocks 44, 45 and 46.
  int count = 0;
  for (int inode : model::chain(image, first)) {
    for (int s = 0; s < kSlotsPerInode; ++s) {
      count += is_block(model::slot(image, inode, s)) ? 0 : 1;
    }
  }
  return repeated(kRange, count);
}

std::string block_print(const Image& image, int block) {
  // The print treats the block as a C string: it ends at the first NUL, and with no NUL find gives
  // npos and substr keeps the whole block.
  const std::string raw = region(image, block_offset(block), kBlockSize);
  return lines({"read block " + std::to_string(block),
                "string of that block=" + raw.substr(0, raw.find('\0'))});
}

// What get_free_ufid prints and gives.
std::pair<std::string, int> free_ufid(const Image& image) {
  // Only the first slot of each inode is looked at. A slot that names no block costs one range
  // line and the search goes on; a slot naming an unallocated block ends it. In the fixture 308,
  // 326 and 488 start with blocks 37, 47 and 44, all allocated, so they are passed without a line.
  std::string out;
  for (int k = 0; k < kInodeCount; ++k) {
    const int block = model::slot(image, inode_at(k), 0);
    if (!is_block(block)) {
      out += repeated(kRange, 1);
    } else if (!model::allocated(image, block)) {
      return {out, inode_at(k)};
    }
  }
  return {out, -1};
}

// The entry a file operation by ufid acts on, and the not-open lines
// printed before it is found.
struct OpenMatch {
  // Stays -1 when no open file has the ufid; the callers then expect the refused lines and nothing
  // else.
  int entry = -1;
  int refused = 0;
};

// The search does not stop at a closed match, so the lines add up until an open one is found. Ufid
// 326 belongs to a closed file: one refused line and entry -1. An unknown ufid matches nothing and
// gives no line at all.
OpenMatch open_match(const Image& image, int ufid) {
  OpenMatch match;
  for (int i = 0; i < kEntryCount; ++i) {
    if (model::ufid_field(image, i) != ufid) {
      continue;
    }
    // An entry without a file has 0 in its ufid field, so a call with ufid 0 matches each such
    // entry. They must count as refused and can never be the file acted on.
    if (ufid == 0 || !model::is_open(image, i)) {
      ++match.refused;
    } else {
      match.entry = i;
      break;
    }
  }
  return match;
}

// A name in a heap buffer of exactly its bytes and its NUL.
class Name {
 public:
  Name() = default;  // null
  explicit Name(const std::string& text) : bytes_(text.begin(), text.end()), null_(false) {
    bytes_.push_back('\0');
  }
  const char* get() const { return null_ ? nullptr : bytes_.data(); }
  std::string text() const { return null_ ? "" : std::string(bytes_.data()); }
  bool null() const { return null_; }
  // The label is cut to 20 characters and followed by the full length, so the 300-byte name stays
  // readable in a failure trace and is still told apart from the shorter ones.
  std::string shown() const {
    return null_ ? "NULL"
                 : std::string("\"")
                       .append(text().substr(0, 20))
                       .append("\" (")
                       .append(std::to_string(text().size()))
                       .append(")");
  }

 private:
  std::vector<char> bytes_;
  // Kept apart from the bytes because a null name and an empty name are different arguments with
  // different outcomes: my_create refuses null with -1 and no line.
  bool null_ = true;
};

// The 13-byte and 300-byte names both start with the 12 bytes of an existing file, so they test
// what happens to the part that does not fit the field. The last name belongs to a file that is
// already open.
std::vector<Name> names() {
  return {Name(),
          Name(""),
          Name(kTwelve),
          Name(kTwelve + "m"),
          Name(kTwelve + std::string(288, 'x')),
          Name(kHigh),
          Name("a\nb"),
          Name("notes")};
}

// Null is answered here, before the model is asked, and sets entry to -1 like an unknown name. The
// callers may use entry as an index only after a true result.
bool names_a_file(const Image& image, const Name& name, int& entry) {
  entry = name.null() ? -1 : model::entry_named(image, name.text());
  return entry >= 0;
}

// ------------------------------------------------------------------ the table

struct Expect {
  // A default Expect means result 0, no output and an image left unchanged, which is why the calls
  // that only read can leave the footprint alone.
  int result = 0;
  std::string out;
  Footprint footprint;
  // Further checks of the image afterwards.
  std::function<void(const Image& before, const Image& after)> check;
};

// The label, the call and its expectation are kept as closures and run later, so they must capture
// by value: the loop variables and names they were built from are gone by then.
struct Case {
  std::string call;
  std::function<int()> run;
  std::function<Expect(const Image& before)> expect;
};

// Arguments are taken as long long so that any int prints in full. The test for an open bracket
// leaves out the comma before the first one, as in my_write(308, 10, 0); the data pointer is not
// shown.
std::string call_of(const std::string& name, std::initializer_list<long long> args) {
  std::string text = name + "(";
  for (long long arg : args) {
    text += (text.back() == '(' ? "" : ", ") + std::to_string(arg);
  }
  return text + ")";
}

void add_bitmap_and_block_cases(std::vector<Case>& cases) {
  for (int n : kBoundaries) {
    // The index counts bytes of the bitmap, not blocks, so 0 is valid here although block 0 is
    // refused by the block operations below.
    const bool index_ok = n >= 0 && n < static_cast<int>(kBitmapSize);
    cases.push_back({call_of("my_read_bitmap", {n}), [n] { return int{my_read_bitmap(n)}; },
                     [=](const Image& before) {
                       Expect e;
                       // The failure value 0 is also a possible bitmap byte, so the printed line
                       // is what tells a refused index from an empty byte.
                       e.result = index_ok ? before[static_cast<std::size_t>(n)] : 0;
                       e.out = index_ok ? "" : repeated(kBitmapRange, 1);
                       return e;
                     }});
    // The comma expression gives the closure an int result of 0 after the call, matching the
    // default result of Expect. The same form is used below wherever only output and image are
    // compared.
    cases.push_back({call_of("my_write_bitmap", {n, 0xA5}),
                     [n] { return my_write_bitmap(n, 0xA5), 0; },
                     [=](const Image&) {
                       Expect e;
                       e.out = index_ok ? "" : repeated(kBitmapRange, 1);
                       e.footprint = Footprint::write_bitmap(n);
                       e.check = [=](const Image&, const Image& after) {
                         if (index_ok) {
                           EXPECT_EQ(after[static_cast<std::size_t>(n)], 0xA5);
                         }
                       };
                       return e;
                     }});
    // Shared by the block operations below. Each of them expects the range line before any other
    // complaint, so a bad block number hides an unallocated block or a null buffer.
    const std::string range = is_block(n) ? "" : repeated(kRange, 1);
    cases.push_back({call_of("my_allocate_block", {n}), [n] { return my_allocate_block(n), 0; },
                     [=](const Image&) {
                       Expect e{0, range, Footprint::block_bit(n), nullptr};
                       e.check = [=](const Image&, const Image& after) {
                         if (is_block(n)) {
                           EXPECT_TRUE(model::allocated(after, n));
                         }
                       };
                       return e;
                     }});
    cases.push_back({call_of("my_disallocate_block", {n}),
                     [n] { return my_disallocate_block(n), 0; },
                     [=](const Image&) {
                       Expect e{0, range, Footprint::block_bit(n), nullptr};
                       e.check = [=](const Image&, const Image& after) {
                         if (is_block(n)) {
                           EXPECT_FALSE(model::allocated(after, n));
                         }
                       };
                       return e;
                     }});
    cases.push_back({call_of("my_check_for_allocation", {n}),
                     [n] { return my_check_for_allocation(n); },
                     [=](const Image& before) {
                       // Three outcomes: 1 for allocated, 0 for free, and -1 with the range line
                       // for a number that is no block.
                       return Expect{is_block(n) ? (model::allocated(before, n) ? 1 : 0) : -1,
                                     range, Footprint(), nullptr};
                     }});
    cases.push_back({call_of("my_write_block", {n}),
                     [n] {
                       std::vector<unsigned char> data(kBlockSize);
                       for (int i = 0; i < kBlockSize; ++i) {
                         data[static_cast<std::size_t>(i)] =
                             static_cast<unsigned char>('a' + i % 26);
                       }
                       return my_write_block(n, data.data()), 0;
                     },
                     [=](const Image&) {
                       Expect e{0, range, Footprint::write_block(n), nullptr};
                       e.check = [=](const Image&, const Image& after) {
                         if (!is_block(n)) {
                           return;
                         }
                         // The expected bytes are built again here rather than shared with the
                         // call. In block 1 the first byte is a, 0x61, whose lowest bit is already
                         // set, so the adjustment below leaves this pattern as it is; a pattern
                         // starting with an even byte would need it.
                         std::string expected;
                         for (int i = 0; i < kBlockSize; ++i) {
                           expected.push_back(static_cast<char>('a' + i % 26));
                         }
                         // Block 1 is the bitmap itself: setting its bit changes the data.
                         if (n == 1) expected[0] = static_cast<char>(expected[0] | 0x01);
                         EXPECT_EQ(region(after, block_offset(n), kBlockSize), expected);
                         // A write also allocates the block, so a block that was free before the
                         // call must be marked in the bitmap afterwards.
                         EXPECT_TRUE(model::allocated(after, n));
                       };
                       return e;
                     }});
    cases.push_back(
        {call_of("my_write_block(NULL)", {n}), [n] { return my_write_block(n, nullptr), 0; },
         [=](const Image&) {
           // The range is checked before the pointer: block 0 with null gives the range line,
           // block 37 with null gives the no-data line. Neither may touch the image, not even the
           // block's bit.
           return Expect{0, is_block(n) ? repeated(kNoData, 1) : range, Footprint(), nullptr};
         }});
    cases.push_back({call_of("my_read_block", {n}), [n] { return my_read_block(n), 0; },
                     [=](const Image& before) {
                       Expect e;
                       // Only an allocated block is printed. For a valid block that is free the
                       // operation reports it as empty, whatever bytes are stored there.
                       e.out = !is_block(n)                   ? range
                               : !model::allocated(before, n) ? repeated(kEmptyBlock, 1)
                                                              : block_print(before, n);
                       return e;
                     }});
  }
  cases.push_back({"my_find_free_block()", [] { return my_find_free_block(); },
                   [](const Image&) {
                     // Blocks 37 .. 47 hold the files of the fixture, so 48 is the first free one.
                     return Expect{48, "", Footprint(), nullptr};
                   }});
  cases.push_back({"my_find_number_of_free_blocks()",
                   [] { return my_find_number_of_free_blocks(); },
                   [](const Image&) {
                     // The data region 37 .. 1023 has 987 blocks, and the fixture uses ten for
                     // notes and one for abcdefghijkl, leaving 976.
                     return Expect{987 - 11, "", Footprint(), nullptr};
                   }});
}

void add_text_cases(std::vector<Case>& cases) {
  for (int n : kBoundaries) {
    cases.push_back({call_of("itoa", {n}),
                     [n] {
                       // Twelve bytes are exactly enough for the longest result, the 11 characters
                       // of -2147483648 and its NUL. One byte more written would leave the buffer.
                       std::vector<char> text(12, '#');
                       itoa(n, text.data());
                       EXPECT_EQ(std::string(text.data()), std::to_string(n));
                       return 0;
                     },
                     [](const Image&) { return Expect{}; }});
  }
  // The cases are lengths 0, 1, 12, 16 and 301. The s at the end of the long run keeps it from
  // reading the same both ways, so a reverse that does nothing fails.
  for (const std::string& text : {std::string(""), std::string("x"), kTwelve,
                                  kHigh + "\n" + kTwelve, std::string(300, 'r') + "s"}) {
    cases.push_back({"reverse of " + std::to_string(text.size()) + " bytes",
                     [text] {
                       std::vector<char> buffer(text.begin(), text.end());
                       buffer.push_back('\0');
                       reverse(buffer.data());
                       EXPECT_EQ(std::string(buffer.data()),
                                 std::string(text.rbegin(), text.rend()));
                       return 0;
                     },
                     [](const Image&) { return Expect{}; }});
  }
}

void add_name_cases(std::vector<Case>& cases) {
  for (const Name& name : names()) {
    // Each closure holds its own copy of the Name, so the pointer passed to the call stays valid
    // after the vector from names() is gone.
    cases.push_back({"my_create(" + name.shown() + ")", [name] { return my_create(name.get()); },
                     [name](const Image& before) {
                       Expect e;
                       e.footprint = Footprint::create(before, name.get());
                       if (name.null()) {
                         e.result = -1;
                         return e;
                       }
                       // A name longer than the field is cut, not refused: the 13-byte and the
                       // 300-byte name both become abcdefghijkl.
                       const std::string cut = name.text().substr(0, kNameSize);
                       const int entry = model::entry_to_create(before, cut);
                       // Creating clears the inode of the chosen entry first, so every slot in its
                       // chain that names no block adds a range line even though the call
                       // succeeds.
                       e.out = clearing_lines(before, entry_ufid(entry));
                       e.check = [=](const Image&, const Image& after) {
                         // The whole entry is compared byte by byte: the name padded with NULs to
                         // 12 bytes, the ufid in decimal with a NUL, then the flag 0 with a NUL,
                         // for a file that starts closed. Entry 3 would hold 308 + 3 * 18 = 362,
                         // which makes 12 + 4 + 2 = 18 bytes.
                         std::string raw = cut + std::string(kNameSize - cut.size(), '\0');
                         raw += std::to_string(entry_ufid(entry)) + std::string(1, '\0');
                         raw += std::string("0") + std::string(1, '\0');
                         EXPECT_EQ(region(after, entry_offset(entry), kEntrySize), raw);
                         EXPECT_EQ(
                             region(after, static_cast<std::size_t>(entry_ufid(entry)), kInodeSize),
                             std::string(kInodeSize, '\0'));
                       };
                       return e;
                     }});
    cases.push_back({"my_delete(" + name.shown() + ")", [name] { return my_delete(name.get()); },
                     [name](const Image& before) {
                       Expect e;
                       e.footprint = Footprint::remove(before, name.get());
                       int entry = -1;
                       // A null name gets the same line and the same -1 as an unknown one, unlike
                       // my_create, which says nothing on null.
                       if (!names_a_file(before, name, entry)) {
                         return Expect{-1, repeated(kNoName, 1), e.footprint, nullptr};
                       }
                       e.out = clearing_lines(before, entry_ufid(entry));
                       e.check = [=](const Image&, const Image& after) {
                         EXPECT_EQ(model::ufid_field(after, entry), 0);
                         // The list of blocks must come from the image before the call, because
                         // deleting clears the inodes that named them.
                         for (int block : model::blocks(before, entry_ufid(entry))) {
                           EXPECT_FALSE(model::allocated(after, block)) << block;
                         }
                       };
                       return e;
                     }});
    cases.push_back({"my_open(" + name.shown() + ")", [name] { return my_open(name.get()); },
                     [name](const Image& before) {
                       Expect e;
                       e.footprint = Footprint::open(before, name.get());
                       int entry = -1;
                       if (!names_a_file(before, name, entry)) {
                         // Failure is 0 here and not -1: the result is a ufid, and 0 is the ufid
                         // of no file.
                         return Expect{0, repeated(kNoName, 1), e.footprint, nullptr};
                       }
                       e.result = entry_ufid(entry);
                       e.check = [=](const Image&, const Image& after) {
                         // Holds for a file that was open already as well, so opening notes again
                         // is a success that gives the same ufid.
                         EXPECT_EQ(model::open_flag(after, entry), 1);
                       };
                       return e;
                     }});
  }
  cases.push_back({"my_files()", [] { return my_files(); },
                   [](const Image&) {
                     return Expect{
                         3,
                         lines({std::string(48, '-'), "1) notes", "2) " + kTwelve, "3) " + kHigh,
                                "--------------There was 3 files-----------------"}),
                         Footprint(), nullptr};
                   }});
}

void add_inode_cases(std::vector<Case>& cases) {
  for (int n : kBoundaries) {
    cases.push_back({call_of("my_close", {n}), [n] { return my_close(n); },
                     [n](const Image& before) {
                       for (int i = 0; i < kEntryCount; ++i) {
                         // Ufid 0 is left out because entries without a file hold it; closing 0
                         // must fail like any unknown ufid. Whether the file is open is not asked,
                         // so closing a closed file succeeds too.
                         if (n != 0 && model::ufid_field(before, i) == n) {
                           Expect e{0, "", Footprint::close(before, n), nullptr};
                           e.check = [=](const Image&, const Image& after) {
                             EXPECT_EQ(model::open_flag(after, i), 0);
                           };
                           return e;
                         }
                       }
                       return Expect{-1, repeated(kNoUfid, 1), Footprint(), nullptr};
                     }});
    cases.push_back({call_of("my_get_ufid", {n}), [n] { return my_get_ufid(n); },
                     [n](const Image&) {
                       // Worked out in 64 bits because 18 * INT_MAX does not fit an int. The
                       // argument is not held to the entries of the table: -1 gives 290, and only
                       // a result outside int becomes -1.
                       const std::int64_t ufid = 308 + 18 * std::int64_t{n};
                       return Expect{
                           ufid >= INT_MIN && ufid <= INT_MAX ? static_cast<int>(ufid) : -1, "",
                           Footprint(), nullptr};
                     }});
    cases.push_back({call_of("my_clear_inode", {n}), [n] { return my_clear_inode(n), 0; },
                     [n](const Image& before) {
                       // A number that is no inode is ignored without a line. For a real one,
                       // clearing follows the links, so 308 also clears 488 and the lines cover
                       // both.
                       Expect e{0, is_inode(n) ? clearing_lines(before, n) : "",
                                Footprint::clear_inode(before, n), nullptr};
                       e.check = [=](const Image&, const Image& after) {
                         // The chain is taken from the image before the call, since the links that
                         // lead to the later inodes are wiped by it.
                         for (int inode : model::chain(before, n)) {
                           EXPECT_EQ(region(after, static_cast<std::size_t>(inode), kInodeSize),
                                     std::string(kInodeSize, '\0'));
                         }
                       };
                       return e;
                     }});
    cases.push_back({call_of("my_go_to_next_ufid", {n}), [n] { return my_go_to_next_ufid(n); },
                     [n](const Image& before) {
                       // The sum is 64 bits wide so that INT_MAX does not wrap into a valid
                       // offset. The number need not be an inode: any link field that lies wholly
                       // inside the used area is read as it stands, and the rest give 0.
                       const std::int64_t link = std::int64_t{n} + kLinkOffset;
                       const bool inside =
                           link >= 0 && link + kLinkSize <= static_cast<std::int64_t>(kUsedSize);
                       return Expect{
                           inside ? model::field(before, static_cast<std::size_t>(link), kLinkSize)
                                  : 0,
                           "", Footprint(), nullptr};
                     }});
    cases.push_back({call_of("my_file_size", {n}), [n] { return my_file_size(n); },
                     [n](const Image& before) {
                       for (int i = 0; i < kEntryCount; ++i) {
                         if (n != 0 && model::ufid_field(before, i) == n) {
                           // The size counts whole blocks, not bytes written: notes gives 10 * 64
                           // = 640. The number must be a file's ufid, so 488, the second inode of
                           // notes, gives -1.
                           return Expect{
                               static_cast<int>(model::blocks(before, n).size()) * kBlockSize, "",
                               Footprint(), nullptr};
                         }
                       }
                       return Expect{-1, "", Footprint(), nullptr};
                     }});
  }
  // get_the_ufid over entries at a few positions, and positions of entry 0.
  auto the_ufid = [](int entry, int position) {
    return Case{
        call_of("get_the_ufid", {entry, position}), [=] { return get_the_ufid(entry, position); },
        [=](const Image& before) {
          if (!is_entry(entry)) {
            return Expect{-1, "", Footprint(), nullptr};
          }
          if (model::ufid_field(before, entry) == entry_ufid(entry)) {
            const std::vector<int> chain = model::chain(before, entry_ufid(entry));
            // Positions count from 1, and anything lower means the first inode. For entry 0,
            // positions INT_MIN, 0 and 1 give 308, position 2 gives 488, and position 3 runs past
            // the chain of two and falls through to the search below.
            const std::int64_t wanted = std::max(1, position);
            if (wanted <= static_cast<std::int64_t>(chain.size())) {
              return Expect{chain[static_cast<std::size_t>(wanted - 1)], "", Footprint(), nullptr};
            }
          }
          // Reached by an entry without a file and by a position past the chain. Both behave like
          // get_free_ufid, including the range lines it prints on the way.
          const auto [out, inode] = free_ufid(before);
          return Expect{inode, out, Footprint(), nullptr};
        }};
  };
  for (int entry : kBoundaries) {
    for (int position : {INT_MIN, 0, 1, 2, 3, INT_MAX}) {
      cases.push_back(the_ufid(entry, position));
    }
  }
  // Entry 0 has the only chain of two inodes, so it gets the full table of positions instead of
  // the six used above.
  for (int position : kBoundaries) {
    cases.push_back(the_ufid(0, position));
  }
  cases.push_back({"get_free_ufid()", [] { return get_free_ufid(); },
                   [](const Image& before) {
                     const auto [out, inode] = free_ufid(before);
                     return Expect{inode, out, Footprint(), nullptr};
                   }});
}

// The data of a write of `length` bytes: a heap buffer of exactly that
// many bytes, or of kMostBytes for a length the disk cannot hold anyway.
std::vector<unsigned char> data_for(int length) {
  // A length of 0 or less gives an empty vector, so the call gets a pointer with no readable byte
  // behind it. The sign must be tested first, because a negative length turned into size_t would
  // become huge and ask for kMostBytes.
  const std::size_t size = length <= 0 ? 0 : std::min<std::size_t>(length, kMostBytes);
  std::vector<unsigned char> data(size);
  for (std::size_t i = 0; i < size; ++i) {
    // The pattern depends only on the index, so the closure that makes the call and the one that
    // checks it can each build the data and get the same bytes.
    data[i] = static_cast<unsigned char>('a' + i % 26);
  }
  return data;
}

Case write_case(int ufid, int length, int position) {
  return Case{
      call_of("my_write", {ufid, length, position}),
      [=] {
        const std::vector<unsigned char> data = data_for(length);
        return my_write(ufid, data.data(), length, position), 0;
      },
      [=](const Image& before) {
        const OpenMatch match = open_match(before, ufid);
        Expect e;
        e.out = repeated(kWriteNotOpen, match.refused);
        e.footprint = Footprint::write(before, ufid);
        // Nothing is written in these cases, and only a negative position on an open file has a
        // line of its own. It is reported even when the length is also bad; a length of 0 or less
        // alone is silent.
        if (match.entry < 0 || position < 0 || length <= 0) {
          e.out += match.entry >= 0 && position < 0 ? repeated(kNegative, 1) : "";
          e.footprint = Footprint();
          return e;
        }
        // No slot reaches a byte past the largest file: refused, unchanged.
        if (position >= kLargestFileSize) {
          e.out += repeated(kPastLargestFile, 1);
          e.footprint = Footprint();
          return e;
        }
        // Contents are whole blocks, so this is a multiple of 64, and for notes it is 640 bytes.
        const std::string old = bytes_of(before, ufid);
        int free_blocks = 0;
        // Only blocks up to 99 count as room, since a slot cannot record a higher one however many
        // are free. The fixture leaves 63 - 11 = 52 of them, so notes can grow to 640 + 52 * 64 =
        // 3968 bytes.
        for (int block = kFirstDataBlock; block <= kLastSlotBlock; ++block) {
          free_blocks += model::allocated(before, block) ? 0 : 1;
        }
        const std::int64_t room =
            static_cast<std::int64_t>(old.size()) + std::int64_t{free_blocks} * kBlockSize;
        // The addition needs 64 bits, as a length of INT_MAX would overflow an int. Position 3000
        // with length 1000 ends at 4000, past 3968, and does not fit; with length 100 it does.
        const bool fits = std::int64_t{position} + length <= room;
        if (!fits) {
          e.out += repeated(kDiskFull, 1);
        }
        e.check = [=](const Image&, const Image& after) {
          const std::string now = bytes_of(after, ufid);
          if (fits) {
            const std::vector<unsigned char> data = data_for(length);
            // Compared inside EXPECT_TRUE so that a failure prints the short message and not
            // kilobytes of file contents.
            EXPECT_TRUE(now == model::after_write(old, std::string(data.begin(), data.end()),
                                                  static_cast<std::size_t>(position)))
                << "the file does not hold the bytes written";
            return;
          }
          // The write took every block there was and stopped: what it
          // wrote is the start of what it was asked to write.
          EXPECT_EQ(static_cast<std::int64_t>(now.size()), room);
          // Running out must mean that every recordable block is taken, while the loop after this
          // one makes sure that no block from 100 up was taken for a file that could not name it.
          for (int block = kFirstDataBlock; block <= kLastSlotBlock; ++block) {
            EXPECT_TRUE(model::allocated(after, block)) << block;
          }
          for (int block = kLastSlotBlock + 1; block <= kLastBlock; ++block) {
            EXPECT_FALSE(model::allocated(after, block)) << block;
          }
          std::string expected = old;
          // Blocks taken on the way to the position but not reached by data must read as zeros, so
          // the old contents are padded with NULs up to the full room.
          expected.resize(static_cast<std::size_t>(room), '\0');
          // Position 4031 is below the largest file size but past the room of 3968: the file still
          // grows to its limit, yet none of the caller's bytes land in it.
          if (position < room) {
            const std::vector<unsigned char> data = data_for(length);
            // The part that fits is what lies between the position and the room: for position 3000
            // and length 1000 that is 968 bytes.
            const std::size_t take =
                std::min<std::size_t>(data.size(), static_cast<std::size_t>(room - position));
            expected.replace(static_cast<std::size_t>(position), take,
                             std::string(data.begin(), data.begin() + static_cast<long>(take)));
          }
          EXPECT_TRUE(now == expected) << "the file does not hold the start of the write";
        };
        return e;
      }};
}

Case read_case(int ufid, int length, int position) {
  return Case{call_of("my_read", {ufid, length, position}),
              [=] {
                // The buffer starts with the letter pattern, so a stray write into it shows.
                // my_read prints the blocks and leaves the caller's bytes alone.
                std::vector<unsigned char> buffer = data_for(length);
                const std::vector<unsigned char> copy = buffer;
                my_read(ufid, buffer.data(), length, position);
                EXPECT_TRUE(buffer == copy) << "the buffer was written";
                return 0;
              },
              [=](const Image& before) {
                const OpenMatch match = open_match(before, ufid);
                Expect e;
                e.out = repeated(kReadNotOpen, match.refused);
                if (match.entry < 0 || position < 0 || length <= 0) {
                  // The same order as for writing: the refused lines first, then the negative
                  // position, and silence for a length of 0 or less.
                  e.out += match.entry >= 0 && position < 0 ? repeated(kNegative, 1) : "";
                  return e;
                }
                const std::vector<int> blocks = model::blocks(before, ufid);
                // Reading prints every block the range touches, in full. Position 63 with length
                // 100 covers bytes 63 .. 162, so blocks 0, 1 and 2 of the file, which are 37, 38
                // and 39 on the disk.
                const std::int64_t first = position / kBlockSize;
                const std::int64_t last = (std::int64_t{position} + length - 1) / kBlockSize;
                // The range is cut at the end of the file without a message, so a position of 640
                // or more in notes prints nothing.
                for (std::int64_t k = first;
                     k <= last && k < static_cast<std::int64_t>(blocks.size()); ++k) {
                  e.out += block_print(before, blocks[static_cast<std::size_t>(k)]);
                }
                return e;
              }};
}

void add_contents_cases(std::vector<Case>& cases) {
  // Each argument is swept alone with the other two held at good values; the loops after this one
  // then combine 11 lengths with 13 positions on the open file.
  for (int n : kBoundaries) {
    cases.push_back(write_case(n, 10, 0));
    cases.push_back(write_case(308, n, 0));
    cases.push_back(write_case(308, 10, n));
    cases.push_back(read_case(n, 10, 0));
    cases.push_back(read_case(308, n, 0));
    cases.push_back(read_case(308, 100, n));
  }
  for (int length : kLengths) {
    for (int position : kPositions) {
      cases.push_back(write_case(308, length, position));
      cases.push_back(read_case(308, length, position));
    }
  }
  // These four fix the order of the checks around a null buffer. With an open file and a length
  // above 0 it is reported as missing data.
  cases.push_back({"my_write(308, NULL, 10, 0)", [] { return my_write(308, nullptr, 10, 0), 0; },
                   [](const Image&) {
                     return Expect{0, repeated(kNoData, 1), Footprint(), nullptr};
                   }});
  // With length 0 there is nothing to take from the buffer, so null is accepted in silence.
  cases.push_back({"my_write(308, NULL, 0, 0)", [] { return my_write(308, nullptr, 0, 0), 0; },
                   [](const Image&) { return Expect{}; }});
  // File 326 is closed, and that is reported before the null buffer.
  cases.push_back({"my_write(326, NULL, 10, 0)", [] { return my_write(326, nullptr, 10, 0), 0; },
                   [](const Image&) {
                     return Expect{0, repeated(kWriteNotOpen, 1), Footprint(), nullptr};
                   }});
  // Reading never needs the buffer, so null changes nothing and block 37 is printed as usual.
  cases.push_back({"my_read(308, NULL, 64, 0)", [] { return my_read(308, nullptr, 64, 0), 0; },
                   [](const Image& before) {
                     return Expect{0, block_print(before, 37), Footprint(), nullptr};
                   }});
}

class ArgumentsTest : public ImageTest {};

TEST_F(ArgumentsTest, EveryOperationEndsInItsOwnLineOrFailureValue) {
  std::vector<Case> cases;
  add_bitmap_and_block_cases(cases);
  add_text_cases(cases);
  add_name_cases(cases);
  add_inode_cases(cases);
  add_contents_cases(cases);
  const Image before = fixture();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // Every case starts from a fresh copy of the fixture, so what one call writes cannot leak into
    // the next and the order of the cases does not matter.
    install(before);
    // The expectation is worked out from the untouched image before the call runs; only its check
    // looks at the result.
    const Expect expect = c.expect(before);
    int result = 0;
    const Output output = run([&] { result = c.run(); });
    EXPECT_EQ(result, expect.result);
    EXPECT_EQ(output.out, expect.out);
    // Failures are reported on standard output, so anything on the error stream fails the case.
    EXPECT_EQ(output.err, "");
    const Image after = image();
    // This catches damage outside the operation's own area, which the targeted check below would
    // not look at. Together they say what must change and what may.
    EXPECT_TRUE(expect.footprint.covers(before, after));
    if (expect.check) {
      expect.check(before, after);
    }
  }
  std::printf("[ figure   ] bad-argument calls: %zu\n", cases.size());
}

}  // namespace
}  // namespace vdisk::testing
