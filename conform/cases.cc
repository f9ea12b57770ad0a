// The tables of cases. Each group's images come from the image builder;
// a case's expected answer is never written here: vdisk's library gives it
// in the run. Only where the library deliberately answers otherwise than
// the design documented for the system's own operations does a case carry
// that design's answer (Designed), as a rule over vdisk's answers.
#include "cases.h"

#include <cstdio>
#include <string_view>

#include "image.h"
#include "layout.h"
#include "messages.h"

namespace conform {

namespace L = vdisk::layout;

const char kReadNotOpenLine[] = "The file that you are trying to read is not opened";

// Pairs the key of a group with its title. The keys are the strings that the add calls below give
// their cases, so a new or renamed group has to change in both places. The order is the one in
// which all_cases appends the groups. The vector is built on the first call and shared by
// reference afterwards.
const std::vector<Group>& groups() {
  static const std::vector<Group> kGroups = {
      {"bitmap", "bitmap"},
      {"text", "text fields"},
      {"blocks", "blocks"},
      {"inodes", "inode chains"},
      {"table", "file table"},
      {"size", "file size"},
      {"write", "file write"},
      {"read", "file read"},
      {"spacereport", "spacereport"},
      {"catalog", "catalog"},
      {"image", "missing and short images"},
  };
  return kGroups;
}

// Arguments that hold bytes take this form, so a NUL, a quote or a space stays plain text: "ab"
// becomes 6162, and no bytes become no digits. The cast to unsigned char has to come before the
// shift, since a negative char would index outside kDigits.
std::string hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// Gives the readable form for labels, not for arguments. Up to 24 bytes are shown whole; of a
// longer text only the first 16 are, with the dots put in before the closing quote and the full
// size after it: 64 letters x give "xxxxxxxxxxxxxxxx..." (64 bytes).
std::string c_string(std::string_view bytes) {
  std::string shown = "\"";
  const std::size_t shown_bytes = bytes.size() > 24 ? 16 : bytes.size();
  for (std::size_t i = 0; i < shown_bytes; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '"' || c == '\\') {
      shown += '\\';
      shown += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      shown += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      shown += escaped;
    }
  }
  shown += '"';
  if (shown_bytes < bytes.size()) {
    shown.insert(shown.size() - 1, "...");
    shown += " (" + std::to_string(bytes.size()) + " bytes)";
  }
  return shown;
}

// The helpers below describe one call twice: args holds its values as text, with bytes in hex, and
// shown holds the call as a reader would write it in C. Both must be built from the same values,
// since nothing here compares them.
Call make_call(std::string op, std::vector<std::string> args, std::string shown) {
  return Call{std::move(op), std::move(args), std::move(shown)};
}

namespace {

std::string n(int value) { return std::to_string(value); }

Call call0(const char* op) { return make_call(op, {}, std::string(op) + "()"); }
Call call1(const char* op, int a) {
  return make_call(op, {n(a)}, std::string(op) + "(" + n(a) + ")");
}
Call call2(const char* op, int a, int b) {
  return make_call(op, {n(a), n(b)}, std::string(op) + "(" + n(a) + ", " + n(b) + ")");
}
Call named(const char* op, std::string_view name) {
  return make_call(op, {hex(name)}, std::string(op) + "(" + c_string(name) + ")");
}
// The argument is a whole block, filled with zeros or cut to kBlockSize, while the label shows
// only the text that was given. "refused" is therefore 7 bytes in the label and 64 in the
// argument.
Call write_block(int block, std::string_view text) {
  std::string data(text);
  data.resize(L::kBlockSize, '\0');
  return make_call("my_write_block", {n(block), hex(data)},
                   "my_write_block(" + n(block) + ", " + c_string(text) + ")");
}
// The length is in the label but not in args, because the hex data already implies it: write(308,
// "hello", 0) has the arguments 308, 68656c6c6f and 0, and is shown as my_write(308, "hello", 5,
// 0).
Call write(int ufid, std::string_view data, int position) {
  return make_call("my_write", {n(ufid), hex(data), n(position)},
                   "my_write(" + n(ufid) + ", " + c_string(data) + ", " +
                       n(static_cast<int>(data.size())) + ", " + n(position) + ")");
}
Call read(int ufid, int length, int position) {
  return make_call("my_read", {n(ufid), n(length), n(position)},
                   "my_read(" + n(ufid) + ", buffer, " + n(length) + ", " + n(position) + ")");
}
// The label is finished before args is moved away, as the loop still reads it. An empty argument
// is shown as '' so that it can be told from no argument at all.
Call program(const char* name, std::vector<std::string> args) {
  std::string shown = name;
  for (const std::string& arg : args) {
    shown += " " + (arg.empty() ? std::string("''") : arg);
  }
  return make_call(name, std::move(args), shown);
}

// The bytes of a text `count` times over, for long writes.
std::string repeated(std::string_view text, std::size_t size) {
  // The result is exactly `size` bytes, with the last copy cut where needed: "abc" at 130 bytes is
  // 43 copies and one more a. The text must not be empty unless `size` is 0, or the loop would
  // never end.
  std::string bytes;
  while (bytes.size() < size) {
    bytes += text;
  }
  bytes.resize(size);
  return bytes;
}

// The caller's bytes and the zeros after them up to the end of their last
// block, which the design's write takes from the buffer whole.
std::string padded(std::string_view data) {
  // Rounds up to whole blocks: 6 bytes become 64, 64 stay 64, and an empty text stays empty.
  std::string bytes(data);
  bytes.resize((bytes.size() + L::kBlockSize - 1) / L::kBlockSize * L::kBlockSize, '\0');
  return bytes;
}

// The design's write and read begin at the first slot of the inode at
// chain position (position / 64 + 1) / 7 + 1 and take whole blocks: the
// byte where that is.
int designed_start(int position) {
  // Integer division gives, for position 100, (1 + 1) / 7 + 1 = 1 and so byte 0; for 448, (7 + 1)
  // / 7 + 1 = 2 and so byte 448. Because of the added 1, position 384 already selects the second
  // inode. Division rounds toward zero, so -1 and -64 both give byte 0.
  const int chain_position = (position / L::kBlockSize + 1) / L::kSlotsPerInode + 1;
  return (chain_position - 1) * L::kSlotsPerInode * L::kBlockSize;
}

// Expresses the design's answer as another call: "at 100" written at position 100 becomes a write
// of 64 bytes, the text and its zeros, at position 0. The answer to that call then stands for the
// design's.
Designed designed_write(int ufid, std::string_view data, int position) {
  Designed d;
  d.why =
      "the design writes whole blocks from the buffer, from the first slot of the inode that "
      "position " +
      n(position) + " selects";
  d.as_call = write(ufid, padded(data), designed_start(position));
  return d;
}

// Only the position is moved; the length stays as asked, so 10 bytes at position 130 become 10
// bytes at position 0.
Designed designed_read(int ufid, int length, int position) {
  Designed d;
  d.why = "the design prints from the first slot of the inode that position " + n(position) +
          " selects";
  d.as_call = read(ufid, length, designed_start(position));
  return d;
}

// Where the design leaves the answer to the implementer: anything it
// prints or returns, and an image either as vdisk's or as it was.
Designed left_open(std::string why, bool unchanged_only = false) {
  // The groups below pass unchanged_only for calls that must leave the image alone, such as reads,
  // size queries and writes that have to be refused. Without it, an image changed as vdisk changes
  // it is accepted as well.
  Designed d;
  d.why = std::move(why);
  d.any_output = true;
  d.any_result = true;
  d.unchanged_too = true;
  d.unchanged_only = unchanged_only;
  return d;
}

// The design returns `value` and prints nothing.
Designed result_is(std::string why, int value) {
  Designed d;
  d.why = std::move(why);
  // Replaces the result and clears the output but leaves the image of vdisk's answer as it is. The
  // value is captured by copy because the function outlives this call.
  d.adjust = [value](Answer& answer) {
    answer.result = "result " + n(value) + "\n";
    answer.out.clear();
  };
  return d;
}

// The design's write on block 100, which the free-block search hands out
// once 37 to 99 are taken: the block gets its 64 bytes of `data` and its
// bit, the empty slot the first two digits of its number, "10", and
// nothing is printed.
void design_takes_block_100(Answer& answer, int inode, int slot, std::string_view data) {
  // The output is cleared before the check for an image, so that it goes even when the answer
  // carries none. The rest is laid over the image of vdisk's answer, which must already hold
  // whatever the write did before it came to block 100.
  answer.out.clear();
  if (!answer.disk) return;
  Bytes& bytes = *answer.disk;
  std::string block(data);
  block.resize(L::kBlockSize, '\0');
  std::copy(block.begin(), block.end(), bytes.begin() + static_cast<long>(L::block_offset(100)));
  bytes[static_cast<std::size_t>(L::bitmap_index(100))] |= L::bitmap_mask(100);
  // A slot is two characters wide, so the third digit of 100 has no place and the slot reads back
  // as 10.
  bytes[L::slot_offset(inode, slot)] = '1';
  bytes[L::slot_offset(inode, slot) + 1] = '0';
}

// ------------------------------------------------------------------ images

Disk empty() { return ImageBuilder(); }

// Files of every shape: notes (entry 0, open, 3 blocks), todo (2, closed,
// 1 block), log (3, open, 9 blocks in two inodes), seven (5, open, a full
// first inode), blank (6, open, no block), gap (7, closed, block 58, with
// block 57 free before it).
ImageBuilder busy_builder() {
  ImageBuilder b;
  b.file(0, "notes", 1, {37, 38, 39});
  b.file(2, "todo", 0, {40});
  b.file(3, "log", 1, {41, 42, 43, 44, 45, 46, 47, 48, 49}, {488});
  b.file(5, "seven", 1, {50, 51, 52, 53, 54, 55, 56});
  b.file(6, "blank", 1, {});
  b.file(7, "gap", 0, {58});
  return b;
}
// The builder form stays available beside this one for cases that change the busy image further
// before it is turned into a disk.
Disk busy() { return busy_builder(); }

Disk full_table() {
  ImageBuilder b;
  // Entry i is named f and its number, lists block 37 + i and is open when i is odd: f3 is open
  // and lists block 40.
  for (int i = 0; i < L::kEntryCount; ++i) {
    b.file(i, "f" + n(i), i % 2, {37 + i});
  }
  return b;
}

// Every data block allocated; notes (entry 0, open) lists block 37.
Disk full_disk() {
  ImageBuilder b;
  b.file(0, "notes", 1, {37});
  // The range covers block 37 again, which notes lists, so the free-block search finds nothing at
  // all.
  b.bits(L::kFirstDataBlock, L::kLastBlock);
  return b;
}

// Every block a slot can record allocated, 100 and on free.
Disk slots_full() {
  ImageBuilder b;
  b.file(0, "notes", 1, {37});
  // The last block a slot can record is 99, the largest number of two digits. The search therefore
  // still succeeds here, but with a block that no slot can hold.
  b.bits(L::kFirstDataBlock, L::kLastSlotBlock);
  return b;
}

// A small sound image that each kind of damage below changes: notes
// (entry 0, open, blocks 37 and 38) and todo (entry 1, open, block 39).
ImageBuilder base() {
  ImageBuilder b;
  b.file(0, "notes", 1, {37, 38});
  b.file(1, "todo", 1, {39});
  return b;
}

// One damaged image. The code is compared in the groups below to choose the cases whose design
// answer differs, so changing a code here silently drops those exceptions.
struct Damage {
  const char* code;
  const char* what;
  Disk disk;
};

std::vector<Damage> damages() {
  std::vector<Damage> list;
  // Since the field no longer reads 308, the groups below use ufid 470 when they want to reach
  // notes in this image.
  list.push_back({"T01", "entry 0's ufid field reads 470", base().entry(0, "notes", 1, 470)});
  list.push_back({"T02", "entry 0's open flag reads 2", base().entry(0, "notes", 2)});
  list.push_back({"T03", "entries 0 and 1 are both named notes", base().entry(1, "notes", 1)});
  list.push_back({"T04", "entry 1's name is empty", base().entry(1, "", 1)});
  {
    ImageBuilder b;
    b.file(0, "notes", 1, {37, 38, 39, 40, 41, 42, 43});
    // All seven slots are filled because a walk stops at the first empty slot and would not get as
    // far as the link. Byte 100 lies within the bitmap, bytes 0 to 127, and is the start of no
    // inode.
    b.link(308, 100);
    list.push_back({"L01", "notes' full first inode links to byte 100", b});
  }
  {
    ImageBuilder b;
    b.file(0, "notes", 1, {37, 38, 39, 40, 41, 42, 43, 44, 45}, {488});
    // Inode 488 holds only blocks 44 and 45, so a walk that stops at an empty slot never follows
    // this link; one that clears the whole chain does.
    b.link(488, 488);
    list.push_back({"L02", "notes' inode 488 links to itself", b});
  }
  {
    ImageBuilder b;
    b.file(0, "notes", 1, {37, 38, 39, 40, 41, 42, 43, 44}, {488});
    b.file(1, "todo", 1, {45, 46, 47, 48, 49, 50, 51}, {});
    b.link(326, 488);
    list.push_back({"L03", "notes and todo share inode 488", b});
  }
  // Block 5 lies below the first data block, 37. Its bit is set as well, so that the slot does not
  // also show the damage of B01, a listed block that is marked free.
  list.push_back({"S01", "notes' slot 1 names block 5", base().slot(308, 1, 5).bit(5)});
  list.push_back({"S02", "notes lists block 37 twice", base().slot(308, 2, 37)});
  // Slot 2 stays empty, which ends the list before slot 3. The bit and the bytes of block 40 are
  // set so that only its place in the list is wrong.
  list.push_back({"S03", "notes names block 40 after its first empty slot",
                  base().slot(308, 3, 40).bit(40).block(40, "after the end")});
  list.push_back({"B01", "block 38 of notes is marked free", base().bit(38, false)});
  list.push_back({"B03", "block 60 is allocated and listed nowhere", base().bit(60)});
  list.push_back({"B04", "block 5's bit is set", base().bit(5)});
  list.push_back({"B05", "mask 0x80 of bitmap byte 127 is set",
                  base().bytes(127, std::string_view("\x80", 1))});
  list.push_back({"I01", "inode 506 holds block 60 and no chain reaches it",
                  base().slot(506, 0, 60).bit(60).block(60, "orphan")});
  // The bit of block 61 stays clear: the slot is a leftover in an unused entry, unlike I01, where
  // the block is also allocated.
  list.push_back({"I02", "the first inode of free entry 4 names free block 61",
                  base().slot(380, 0, 61).block(61, "stale")});
  return list;
}

// ------------------------------------------------------------------ groups

void add(std::vector<Case>& cases, const char* group, const char* image, const Disk& disk,
         Call call, std::optional<Designed> designed = std::nullopt) {
  // Without `designed`, the case expects the design to answer as vdisk does. The disk comes by
  // const reference, so one image can serve many calls of a group.
  cases.push_back(Case{group, image, disk, std::move(call), std::move(designed)});
}

void bitmap_cases(std::vector<Case>& c) {
  const Disk e = empty();
  const Disk b = busy();
  const Disk f = full_disk();
  for (int index : {0, 4, 5, 127}) {
    add(c, "bitmap", "the busy image", b, call1("my_read_bitmap", index));
  }
  // The bitmap ends at byte 127, and byte 128 is the first of the file table: the n of notes in
  // entry 0. The result is that character's code, 110.
  add(c, "bitmap", "the busy image", b, call1("my_read_bitmap", 128),
      result_is("the design reads any byte of the image as a bitmap byte: byte 128", 'n'));
  add(c, "bitmap", "the empty image", e, call2("my_write_bitmap", 4, 0x5a));
  add(c, "bitmap", "the empty image", e, call2("my_write_bitmap", 127, 0xff));
  add(c, "bitmap", "the empty image", e, call2("my_write_bitmap", 128, 1));
  add(c, "bitmap", "the empty image", e, call2("my_write_bitmap", -1, 1),
      left_open("the design leaves a negative index to the implementer, writing nothing", true));
  for (int block : {1, 8, 9, 36, 37, 40, 1023}) {
    add(c, "bitmap", "the empty image", e, call1("my_allocate_block", block));
  }
  // Blocks run from 1 to 1023, so 0 and 1024 are the nearest numbers outside on either side.
  for (int block : {0, -1, 1024}) {
    add(c, "bitmap", "the empty image", e, call1("my_allocate_block", block));
    add(c, "bitmap", "the busy image", b, call1("my_disallocate_block", block));
    add(c, "bitmap", "the busy image", b, call1("my_check_for_allocation", block));
  }
  // Blocks 37, 38, 40 and 58 are allocated, 57 and 1023 free, so freeing is also tried on blocks
  // that have nothing to free.
  for (int block : {37, 38, 40, 57, 58, 1023}) {
    add(c, "bitmap", "the busy image", b, call1("my_disallocate_block", block));
    add(c, "bitmap", "the busy image", b, call1("my_check_for_allocation", block));
  }
  // Block 41 already belongs to log, so this allocates a block that is in use.
  add(c, "bitmap", "the busy image", b, call1("my_allocate_block", 41));
  // The elements of the list must all have one type for the loop to deduce it, hence the explicit
  // Disk around the builders. Bits 1 to 36 lie below the data blocks, so the last image shows
  // whether the search and the count look at them.
  for (const auto& [name, disk] :
       {std::pair{"the empty image", e}, std::pair{"the busy image", b},
        std::pair{"the full disk", f},
        std::pair{"the disk with only block 1023 free", Disk(ImageBuilder().bits(37, 1022))},
        std::pair{"the disk with blocks 1 to 36 allocated", Disk(ImageBuilder().bits(1, 36))}}) {
    add(c, "bitmap", name, disk, call0("my_find_free_block"));
    add(c, "bitmap", name, disk, call0("my_find_number_of_free_blocks"));
  }
}

void text_cases(std::vector<Case>& c) {
  const Disk e = empty();
  // The values cover zero, numbers that end in 0 and so start with 0 while their digits are still
  // reversed, negative numbers and the largest 32-bit int.
  for (int value : {0, 1, 7, 10, 308, 470, 1023, 2270, -1, -999, 2147483647}) {
    add(c, "text", "the empty image", e, call1("itoa", value));
  }
  // Lengths are odd and even, so a middle byte is there in some and not in others. "racecar" reads
  // the same both ways and must come back as it was.
  for (std::string_view text : {"", "a", "ab", "abc", "notes", "0123456789", "racecar"}) {
    add(c, "text", "the empty image", e,
        make_call("reverse", {hex(text)}, "reverse(" + c_string(text) + ")"));
  }
}

void block_cases(std::vector<Case>& c) {
  const Disk e = empty();
  const Disk b = busy();
  // 99 and 100 are the last block a slot can record and the first it cannot; a write by block
  // number does not depend on slots. 1 and 36 are the two ends of the blocks below the data.
  for (int block : {37, 99, 100, 1023, 1, 36}) {
    add(c, "blocks", "the empty image", e, write_block(block, "hello, block"));
  }
  for (int block : {0, -1, 1024}) {
    add(c, "blocks", "the empty image", e, write_block(block, "refused"));
    add(c, "blocks", "the busy image", b, call1("my_read_block", block));
  }
  add(c, "blocks", "the busy image", b, write_block(37, "over notes' first block"));
  // These 64 bytes leave no room for a closing NUL, so the block has no end mark of its own.
  add(c, "blocks", "the empty image", e, write_block(40, repeated("64 bytes ", 64)));
  for (int block : {37, 40, 49, 57, 58, 1023}) {
    add(c, "blocks", "the busy image", b, call1("my_read_block", block));
  }
  add(c, "blocks", "a block of 64 bytes without a NUL",
      ImageBuilder().bit(70).block(70, repeated("x", 64)), call1("my_read_block", 70));
  // This case and the next separate the two signs of use: here the block has bytes but no bit,
  // there a bit but only zeros. Together they show which of the two decides the answer.
  add(c, "blocks", "a free block that holds bytes", ImageBuilder().block(70, "stale"),
      call1("my_read_block", 70));
  add(c, "blocks", "an allocated block of zeros", ImageBuilder().bit(70),
      call1("my_read_block", 70));
}

void inode_cases(std::vector<Case>& c) {
  const Disk e = empty();
  const Disk b = busy();
  for (int entry : {0, 1, 9}) {
    add(c, "inodes", "the empty image", e, call1("my_get_ufid", entry));
  }
  add(c, "inodes", "the busy image", b, call1("my_clear_inode", 0));
  // These are an inode with three blocks, one of a free entry, the head of a two-inode chain, a
  // full one and one without blocks. Byte 0 before them begins no inode.
  for (int inode : {308, 326, 362, 398, 416}) {
    add(c, "inodes", "the busy image", b, call1("my_clear_inode", inode));
  }
  add(c, "inodes", "the empty image", e, call1("my_clear_inode", 308));
  // Chain positions count from 1, so 0 and -3 lie before the chain. Log has a second inode, but
  // notes and seven do not, although the first inode of seven is full. The first element names the
  // pair type, from which the braces after it take theirs.
  for (auto [entry, position] :
       {std::pair{0, 1}, {0, 0}, {0, -3}, {3, 1}, {3, 2}, {0, 2}, {1, 1}, {5, 2}, {9, 1}}) {
    add(c, "inodes", "the busy image", b, call2("get_the_ufid", entry, position));
  }
  add(c, "inodes", "the empty image", e, call0("get_free_ufid"));
  add(c, "inodes", "the busy image", b, call0("get_free_ufid"));
  {
    // A further inode whose first slot names a free block: the first free one.
    ImageBuilder f = busy_builder();
    f.slot(524, 0, 60).block(60, "stale");
    add(c, "inodes", "the busy image with inode 524 naming free block 60", f,
        call0("get_free_ufid"));
    add(c, "inodes", "the busy image with inode 524 naming free block 60", f,
        call2("get_the_ufid", 0, 2));
  }
  // Only 362 has a successor, 488. Both 308 and 488 end their chains, and 506 is a blank inode
  // that belongs to none.
  for (int inode : {308, 362, 488, 506}) {
    add(c, "inodes", "the busy image", b, call1("my_go_to_next_ufid", inode));
  }
  {
    ImageBuilder four;
    // Further inodes follow 488 at steps of 18, so 1010 = 488 + 29 * 18 is a proper start. The
    // other chains here have links of three digits; this one shows that the fourth is read too.
    four.file(0, "long", 1, {37, 38, 39, 40, 41, 42, 43, 44}, {1010});
    add(c, "inodes", "a chain through the four-digit link 1010", four,
        call1("my_go_to_next_ufid", 308));
    add(c, "inodes", "a chain through the four-digit link 1010", four, call2("get_the_ufid", 0, 2));
    add(c, "inodes", "a chain through the four-digit link 1010", four,
        call1("my_clear_inode", 308));
  }
}

void table_cases(std::vector<Case>& c) {
  const Disk e = empty();
  const Disk b = busy();
  const Disk full = full_table();
  // The name field holds 12 bytes: "twelve_bytes" fills it with no NUL, and "thirteen_byte" is one
  // byte too long.
  for (std::string_view name : {"notes", "a", "twelve_bytes", "thirteen_byte", ""}) {
    add(c, "table", "the empty image", e, named("my_create", name));
  }
  add(c, "table", "the busy image", b, named("my_create", "notes"));
  add(c, "table", "the busy image", b, named("my_create", "log"));
  add(c, "table", "the busy image", b, named("my_create", "new"));
  add(c, "table", "the full file table", full, named("my_create", "new"));
  // Both calls meet a full table, but f3 exists already, so the pair shows whether the name or the
  // lack of room is looked at first.
  add(c, "table", "the full file table", full, named("my_create", "f3"));
  {
    ImageBuilder twice;
    // The search for the name must go on past free entry 0; a create that stopped at the first
    // free entry would make a second notes.
    twice.file(1, "notes", 0, {37});
    add(c, "table", "entry 0 free and notes in entry 1", twice, named("my_create", "notes"));
    add(c, "table", "entry 0 free and notes in entry 1", twice, named("my_open", "notes"));
  }
  {
    ImageBuilder stale;
    // Block 37 is still allocated, so creating a file in entry 0 shows what becomes of a block
    // that the reused inode names.
    stale.slot(308, 0, 37).bit(37).block(37, "left over");
    add(c, "table", "free entry 0 whose first inode still names block 37", stale,
        named("my_create", "new"));
  }
  {
    ImageBuilder longname;
    // The stored name equals the first 12 bytes of "thirteen_byte", so the longer name shows
    // whether names are cut to the field before they are compared.
    longname.file(0, "thirteen_byt", 1, {37});
    add(c, "table", "a file of a 12-byte name", longname, named("my_create", "thirteen_byte"));
    add(c, "table", "a file of a 12-byte name", longname, named("my_open", "thirteen_byte"));
    add(c, "table", "a file of a 12-byte name", longname, named("my_open", "thirteen_byt"));
    add(c, "table", "a file of a 12-byte name", longname, named("my_delete", "thirteen_byt"));
  }
  // "note" is a proper prefix of a stored name and must not be taken for it without care for the
  // length; the empty name is the shortest prefix of all.
  for (std::string_view name : {"notes", "log", "todo", "nosuch", "note", ""}) {
    add(c, "table", "the busy image", b, named("my_delete", name));
    add(c, "table", "the busy image", b, named("my_open", name));
  }
  // In turn: open, closed, open with two inodes, the first inode of a free entry, and three
  // numbers that are no entry's ufid.
  for (int ufid : {308, 344, 362, 326, 0, 309, 9999}) {
    add(c, "table", "the busy image", b, call1("my_close", ufid));
  }
  add(c, "table", "the empty image", e, call0("my_files"));
  add(c, "table", "the busy image", b, call0("my_files"));
  add(c, "table", "the full file table", full, call0("my_files"));
  add(c, "table", "entry 9 alone in use", ImageBuilder().file(9, "last", 0, {99}),
      call0("my_files"));
  for (const Damage& d : damages()) {
    const std::string image = std::string(d.code) + ": " + d.what;
    add(c, "table", "", d.disk, call0("my_files"));
    // The label is put together at run time, while add takes a C string, so it is filled in
    // afterwards. This has to happen before the next add, because back() then means another case.
    c.back().image = image;
    add(c, "table", "", d.disk, named("my_delete", "notes"));
    c.back().image = image;
    // The string_view makes this a comparison of characters, where two plain pointers would
    // compare addresses. At this point back() is the my_delete case, so the exception applies to
    // that call alone.
    if (std::string_view(d.code) == "L02") {
      Designed looped;
      looped.why = "the design's clearing comes back to the blanked inode once: seven more lines";
      // Blanking inode 488 leaves its link in hand for one more pass. Each of its seven slots then
      // names no block and prints the range line, and the link read next is blank, which ends the
      // chain. Only the output differs from vdisk's.
      looped.adjust = [](Answer& answer) {
        for (int i = 0; i < L::kSlotsPerInode; ++i) {
          answer.out += std::string(vdisk::messages::kNotOnDisk) + "\n";
        }
      };
      c.back().designed = looped;
    } else if (std::string_view(d.code) == "L01") {
      c.back().designed = left_open(
          "the design leaves a link that names no inode to the implementer, who must not "
          "blank what it names");
    }
    add(c, "table", "", d.disk, named("my_open", "todo"));
    c.back().image = image;
  }
}

void size_cases(std::vector<Case>& c) {
  const Disk b = busy();
  for (int ufid : {308, 344, 362, 416, 434, 0, 326, 309}) {
    add(c, "size", "the busy image", b, call1("my_file_size", ufid));
  }
  // The seven blocks of seven leave no empty slot at which the design's walk could end.
  add(c, "size", "the busy image", b, call1("my_file_size", 398),
      result_is("the design gives no size for a file whose last inode is full", -1));
  {
    ImageBuilder fourteen;
    // The 14 blocks are seven in inode 308 and seven in 488, so here the full last inode is the
    // second of the chain and not the first.
    fourteen.file(0, "fourteen", 1, {37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50},
                  {488});
    add(c, "size", "a file of 14 blocks in two full inodes", fourteen, call1("my_file_size", 308),
        result_is("the design gives no size for a file whose last inode is full", -1));
  }
  // The text "-1" fills the two characters of the slot but is no block number, so this is a slot
  // that is neither empty nor usable.
  add(c, "size", "slot 1 of notes reads -1",
      ImageBuilder().file(0, "notes", 1, {37, 38}).slot(308, 1, -1), call1("my_file_size", 308));
  for (const Damage& d : damages()) {
    const std::string image = std::string(d.code) + ": " + d.what;
    const int ufid = std::string_view(d.code) == "T01" ? 470 : 308;
    add(c, "size", "", d.disk, call1("my_file_size", ufid));
    c.back().image = image;
    if (std::string_view(d.code) == "T01") {
      c.back().designed = left_open(
          "the design leaves a ufid field that is not the entry's own to "
          "the implementer",
          true);
    } else if (std::string_view(d.code) == "L01") {
      c.back().designed = left_open(
          "the design leaves the end of a walk that does not end at a "
          "zero link to the implementer",
          true);
    }
  }
}

void write_cases(std::vector<Case>& c) {
  // In this group e is not the empty image: notes has to be open for a write to get as far as
  // choosing blocks.
  const Disk e = ImageBuilder().file(0, "notes", 1, {});
  const Disk b = busy();
  const char* fresh = "notes, open and without blocks";
  // The sizes are part of a block, exactly one block, two blocks and 2 bytes, the full seven
  // blocks of an inode (448 bytes) and nothing. All start at position 0, where both ways of
  // placing the data agree.
  add(c, "write", fresh, e, write(308, "hello", 0));
  add(c, "write", fresh, e, write(308, repeated("0123456789", 64), 0));
  add(c, "write", fresh, e, write(308, repeated("abc", 130), 0));
  add(c, "write", fresh, e, write(308, repeated("seven blocks ", 448), 0));
  add(c, "write", fresh, e, write(308, "", 0));
  {
    // 8 * 64 = 512 bytes need an eighth slot, which the first inode does not have.
    const std::string eight = repeated("eight ", 8 * 64);
    Designed d = left_open(
        "the design grows no chain: what a write does past a full last inode "
        "is left to the implementer");
    // The design's answer is taken from the first 448 bytes, the part that fits the inode. As
    // those seven blocks have to be written in any case, an untouched image is not accepted here.
    d.as_call = write(308, eight.substr(0, 448), 0);
    d.unchanged_too = false;
    add(c, "write", fresh, e, write(308, eight, 0), d);
  }
  add(c, "write", fresh, e, write(308, "at 100", 100), designed_write(308, "at 100", 100));
  add(c, "write", fresh, e, write(308, "at 70", 70), designed_write(308, "at 70", 70));
  add(c, "write", fresh, e, write(308, "before", -1), designed_write(308, "before", -1));
  // (1000 / 64 + 1) / 7 + 1 = 3 asks for the third inode of the chain, and position 4032 below
  // gives (63 + 1) / 7 + 1 = 10, the tenth. Notes has one.
  add(c, "write", fresh, e, write(308, "far", 1000),
      left_open("the design has no inode to write position 1000 of a one-inode file in"));
  add(c, "write", fresh, e, write(308, "past", 4032),
      left_open("the design has no inode to write position 4032 of a one-inode file in"));
  // The start is the same in both; what differs is the 56 zeros after the 8 bytes, which in the
  // design overwrite the rest of block 37.
  add(c, "write", "the busy image", b, write(308, "in place", 0),
      designed_write(308, "in place", 0));
  add(c, "write", "the busy image", b, write(308, repeated("z", 128), 0));
  // 256 bytes are four blocks and notes has three, so the last 64 bytes need a newly allocated
  // one.
  add(c, "write", "the busy image", b, write(308, repeated("y", 256), 0));
  // vdisk's position 70 falls in the second block, 38, while the design starts again at the first,
  // 37.
  add(c, "write", "the busy image", b, write(308, "inside", 70), designed_write(308, "inside", 70));
  // Position 448 is the start of the second inode of log and the data is one whole block, so the
  // design's call comes out the same as this one.
  add(c, "write", "the busy image", b, write(362, repeated("w", 64), 448),
      designed_write(362, repeated("w", 64), 448));
  add(c, "write", "the busy image", b, write(344, "closed", 0));
  add(c, "write", "the busy image", b, write(326, "free", 0));
  add(c, "write", "the busy image", b, write(0, "zero", 0));
  add(c, "write", "the busy image", b, write(309, "nobody", 0));
  add(c, "write", "the busy image", b, write(416, repeated("blank ", 64), 0));
  {
    ImageBuilder one_free;
    // With 37 to 98 taken, the first 64 bytes go to block 99 in slot 0 and the next 64 can only go
    // to block 100.
    one_free.file(0, "notes", 1, {}).bits(37, 98);
    // vdisk's library writes block 99 and stops at block 100.
    Designed d = left_open(
        "the design leaves a write that meets block 100, which no slot can record, to the "
        "implementer; its steps write block 100 too, and its slot reads 10");
    d.literal = [](Answer& answer) {
      design_takes_block_100(answer, 308, 1, std::string(L::kBlockSize, 'q'));
    };
    add(c, "write", "notes without blocks, block 99 alone free", one_free,
        write(308, repeated("q", 128), 0), d);
  }
  {
    Designed d;
    // The 64 letters x go over block 37, which slot 0 already names. The 4 bytes "full" need a
    // second block, and the lowest free one is 100.
    d.why = "the design writes block 100, which no slot can record, and its slot reads 10";
    d.adjust = [](Answer& answer) { design_takes_block_100(answer, 308, 1, "full"); };
    add(c, "write", "blocks 37 to 99 allocated", slots_full(),
        write(308, repeated("x", 64) + "full", 0));
    c.back().call = write(308, std::string(64, 'x') + "full", 0);
    c.back().designed = d;
  }
  {
    // Both write notes' block 37; then the design's steps hand the -1 of
    // the free-block search to my_write_block, which prints its range
    // line, and record its text in the empty slot.
    Designed d = left_open(
        "the design leaves a write to a full disk to the implementer; its steps print the "
        "range line and record -1 in the slot");
    d.literal = [](Answer& answer) {
      answer.out = std::string(vdisk::messages::kNotOnDisk) + "\n";
      if (!answer.disk) return;
      (*answer.disk)[L::slot_offset(308, 1)] = '-';
      (*answer.disk)[L::slot_offset(308, 1) + 1] = '1';
    };
    add(c, "write", "the full disk", full_disk(), write(308, repeated("x", 128), 0), d);
  }
  {
    Designed d = left_open(
        "the design acts on a free entry whose open flag reads 1: left to the "
        "implementer, who must write nothing of it",
        true);
    // The entry has no name, but its ufid field reads 0, which is the ufid given, and its flag
    // says open. A search by ufid and flag alone would take it for an open file.
    add(c, "write", "free entry 1 whose open flag reads 1", ImageBuilder().entry(1, "", 1, 0),
        write(0, "hello", 0), d);
  }
  for (const Damage& d : damages()) {
    const std::string image = std::string(d.code) + ": " + d.what;
    const std::string_view code = d.code;
    const int ufid = code == "T01" ? 470 : 308;
    // Three blocks stay in the first inode: a damaged link further on
    // (L01 to L03) is never reached, and the answer is the design's.
    add(c, "write", "", d.disk, write(ufid, repeated("d", 192), 0));
    c.back().image = image;
    if (code == "T01") {
      c.back().designed = left_open(
          "the design leaves a ufid field that is not the entry's own to "
          "the implementer",
          true);
    } else if (code == "S01") {
      // Block 5 holds bytes 256 to 319: entries 7 to 9 and slots 0 to 5
      // of inode 308. The walk then reads slot 2 from what it wrote
      // there, "dd", which reads 0: an empty slot, given the lowest free
      // block as in vdisk's answer, whose number goes over those bytes.
      Designed w;
      w.why =
          "the design writes the block of the metadata that slot 1 names, over the slots, and "
          "then takes a block for slot 2";
      w.adjust = [](Answer& answer) {
        answer.out.clear();
        if (!answer.disk) return;
        Bytes& bytes = *answer.disk;
        const std::size_t slot2 = L::slot_offset(308, 2);
        // Slot 2 is at bytes 312 and 313, inside block 5. The number that vdisk's answer holds
        // there is saved first and put back after the fill, since the design records it after the
        // block has been written; otherwise the slot would keep "dd".
        const unsigned char taken[2] = {bytes[slot2], bytes[slot2 + 1]};
        std::fill_n(bytes.begin() + static_cast<long>(L::block_offset(5)), L::kBlockSize, 'd');
        bytes[static_cast<std::size_t>(L::bitmap_index(5))] |= L::bitmap_mask(5);
        bytes[slot2] = taken[0];
        bytes[slot2 + 1] = taken[1];
      };
      c.back().designed = w;
    }
  }
}

void read_cases(std::vector<Case>& c) {
  const Disk b = busy();
  // Notes holds 192 bytes. The lengths are all of it, more than it has, one block, one byte over a
  // block, part of a block, nothing and a negative number.
  for (int length : {192, 1000, 64, 65, 10, 0, -5}) {
    add(c, "read", "the busy image", b, read(308, length, 0));
  }
  // 576 bytes are the nine blocks of log, so the read crosses from inode 362 to 488 after 448
  // bytes.
  add(c, "read", "the busy image", b, read(362, 576, 0));
  add(c, "read", "the busy image", b, read(362, 64, 448), designed_read(362, 64, 448));
  add(c, "read", "the busy image", b, read(398, 448, 0));
  // The read before this one asks for exactly the 448 bytes there are. Here more is asked for, and
  // no empty slot marks the end.
  add(c, "read", "the busy image", b, read(398, 1000, 0),
      left_open("the design leaves a read past a full last inode to the implementer", true));
  add(c, "read", "the busy image", b, read(308, 64, 64), designed_read(308, 64, 64));
  add(c, "read", "the busy image", b, read(308, 10, 130), designed_read(308, 10, 130));
  // (-64 / 64 + 1) / 7 + 1 = 1, so the design reads a negative position like this one from byte 0.
  add(c, "read", "the busy image", b, read(308, 64, -64), designed_read(308, 64, -64));
  // (5000 / 64 + 1) / 7 + 1 = 12 asks for the twelfth inode of the chain.
  add(c, "read", "the busy image", b, read(308, 64, 5000),
      left_open("the design has no inode to read position 5000 of a one-inode file from", true));
  add(c, "read", "the busy image", b, read(416, 64, 0));
  add(c, "read", "the busy image", b, read(344, 64, 0));
  add(c, "read", "the busy image", b, read(326, 64, 0));
  add(c, "read", "the busy image", b, read(0, 64, 0));
  add(c, "read", "the busy image", b, read(309, 64, 0));
  for (const Damage& d : damages()) {
    const std::string image = std::string(d.code) + ": " + d.what;
    const std::string_view code = d.code;
    const int ufid = code == "T01" ? 470 : 308;
    // 1000 bytes are more than notes holds in these images, so the walk is ended by the chain
    // itself and not by the length.
    add(c, "read", "", d.disk, read(ufid, 1000, 0));
    c.back().image = image;
    // L02's and L03's chains end at an empty slot of inode 488 before
    // their loop or their sharing matters: their answer is the design's.
    if (code == "T01" || code == "L01") {
      c.back().designed = left_open(code == "T01" ? "the design leaves a ufid field that is not "
                                                    "the entry's own to the implementer"
                                                  : "the design leaves a chain that does not end "
                                                    "at a zero link to the implementer",
                                    true);
    }
  }
}

void program_cases(std::vector<Case>& c) {
  const Disk e = empty();
  const Disk b = busy();
  add(c, "spacereport", "the empty image", e, program("spacereport", {}));
  add(c, "spacereport", "the busy image", b, program("spacereport", {}));
  add(c, "spacereport", "the full disk", full_disk(), program("spacereport", {}));
  add(c, "spacereport", "the disk with blocks 1 to 36 allocated", ImageBuilder().bits(1, 36),
      program("spacereport", {}));
  // The report is asked for with arguments here, to show whether they change it.
  add(c, "spacereport", "the busy image", b, program("spacereport", {"-x", "any"}));
  add(c, "catalog", "the empty image", e, program("catalog", {"x"}));
  add(c, "catalog", "the busy image", b, program("catalog", {"x"}));
  // An empty argument still counts: argc is 2 and the files are listed. With no argument or with
  // two, argc is 1 or 3, and catalog ends with status 0 without listing anything.
  add(c, "catalog", "the busy image", b, program("catalog", {""}));
  add(c, "catalog", "the busy image", b, program("catalog", {}));
  add(c, "catalog", "the busy image", b, program("catalog", {"x", "y"}));
  add(c, "catalog", "the full file table", full_table(), program("catalog", {"x"}));
}

void image_cases(std::vector<Case>& c) {
  const Designed open_missing = left_open(
      "the design leaves a missing image to the implementer, who must not make one", true);
  const Designed open_short = left_open(
      "the design leaves a short image to the implementer, who must act on no byte it "
      "did not read",
      true);
  Bytes short_image = ImageBuilder().file(0, "notes", 1, {37}).image();
  // The first 1000 bytes still hold the bitmap, the entry of notes and its inode at 308, but block
  // 37 begins at byte 36 * 64 = 2304. A program that did not notice the short image could
  // therefore find notes and answer from it.
  short_image.resize(1000);
  for (const Call& call :
       {call0("my_files"), call0("my_find_number_of_free_blocks"), named("my_open", "notes"),
        call1("my_file_size", 308), call1("my_read_block", 37)}) {
    // std::nullopt stands for no image file at all, which is different from an image that is too
    // short.
    add(c, "image", "no image", std::nullopt, call, open_missing);
    add(c, "image", "an image of 1000 bytes", short_image, call, open_short);
  }
  // These two calls would write, so they show that a missing image is not created by the attempt.
  add(c, "image", "no image", std::nullopt, named("my_create", "notes"), open_missing);
  add(c, "image", "no image", std::nullopt, write_block(40, "data"), open_missing);
}

}  // namespace

// Builds the whole list anew on each call, with its own images. The groups are appended in the
// order of groups(), with program_cases giving both spacereport and catalog.
std::vector<Case> all_cases() {
  std::vector<Case> cases;
  bitmap_cases(cases);
  text_cases(cases);
  block_cases(cases);
  inode_cases(cases);
  table_cases(cases);
  size_cases(cases);
  write_cases(cases);
  read_cases(cases);
  program_cases(cases);
  image_cases(cases);
  return cases;
}

}  // namespace conform
