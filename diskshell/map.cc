/*
 * Draws the check's picture of a disk as text: rows of block symbols, a key, the files in use and
 * the totals. map_symbol turns the kind of a block, and for a file's block its owner, into one
 * character, and colour_of works from that character alone, so the map, the key and the file list
 * agree in colour. print_map walks the rows and leaves each to print_row, except that a run of
 * rows no slot can record shrinks to one line. Everything shown comes from the Picture passed in,
 * which stays unchanged.
 */
#include "map.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "layout.h"
#include "show.h"

namespace diskshell {

namespace L = vdisk::layout;

namespace {

constexpr int kPerRow = 32;
constexpr int kPerGroup = 8;

// The characters of the map.
constexpr char kMetadata = '#';
constexpr char kFree = '.';
constexpr char kBeyondSlots = '-';  // free, but no slot can record it
constexpr char kUnlisted = '+';     // allocated, listed by no file
constexpr char kListedFree = '!';   // listed by a file, bit clear
constexpr char kListedTwice = '*';

// Entry 0 is 'A' and entry 9 is 'J'. The other symbols of the map are no letters, so none can be
// mistaken for a file.
char file_letter(int entry) { return static_cast<char>('A' + entry); }

}  // namespace

char map_symbol(const vdisk::check::Picture& picture, int block) {
  using Kind = vdisk::check::BlockKind;
  // The owner of a block is looked up for kFile alone; the other kinds have a fixed symbol. There
  // is no default case, so a compiler can warn when a new kind is left out.
  switch (picture.kinds[block]) {
    case Kind::kMetadata:
      return kMetadata;
    case Kind::kFree:
      return kFree;
    case Kind::kBeyondSlots:
      return kBeyondSlots;
    case Kind::kFile:
      return file_letter(picture.owners[block]);
    case Kind::kUnlisted:
      return kUnlisted;
    case Kind::kListedButFree:
      return kListedFree;
    case Kind::kListedTwice:
      return kListedTwice;
  }
  return '?';
}

namespace {

// The ANSI attributes of a character; files take one colour each.
const char* colour_of(char c) {
  // One colour for each of ten entries. Plain red is left out because an unlisted block is drawn
  // in it.
  static constexpr const char* kFileColours[] = {"32", "33", "34", "35", "36",
                                                 "92", "93", "94", "95", "96"};
  switch (c) {
    case kMetadata:
    case kFree:
    case kBeyondSlots:
      return "2";
    case kUnlisted:
      return "1;31";
    case kListedFree:
    case kListedTwice:
      return "1;37;41";
    default:
      // The letter gives back its entry number: 'C' is 2, which picks "34".
      return kFileColours[(c - 'A') % 10];
  }
}

void put_symbol(char c, bool colour) {
  if (colour) {
    // The attributes are reset after each symbol, so they do not run on into the spaces and text
    // that follow.
    std::printf("\033[%sm%c\033[0m", colour_of(c), c);
  } else {
    std::putchar(c);
  }
}

// True for a row of blocks that are all free and beyond what a slot can
// record: such rows are drawn as one line for each run of them.
bool only_beyond_slots(const vdisk::check::Picture& picture, int row) {
  // The second bound matters for the last row, which may hold fewer than 32 blocks.
  for (int block = row; block < row + kPerRow && block <= L::kLastBlock; ++block) {
    if (picture.kinds[block] != vdisk::check::BlockKind::kBeyondSlots) {
      return false;
    }
  }
  return true;
}

void print_row(const vdisk::check::Picture& picture, int row, bool colour) {
  std::printf("%4d ", row);
  for (int block = row; block < row + kPerRow && block <= L::kLastBlock; ++block) {
    // Gaps are counted from the start of the row, not from block 0: a row that starts at 33 has
    // them before 41, 49 and 57.
    if (block != row && (block - row) % kPerGroup == 0) {
      std::putchar(' ');
    }
    put_symbol(map_symbol(picture, block), colour);
  }
  std::putchar('\n');
}

}  // namespace

void print_map(const vdisk::check::Picture& picture, bool colour) {
  for (int row = L::kFirstBlock; row <= L::kLastBlock; row += kPerRow) {
    if (!only_beyond_slots(picture, row)) {
      print_row(picture, row, colour);
      continue;
    }
    // `last` is the first block of the last row in the run, not the last block. For rows at 129,
    // 161 and 193 it ends as 193, and the line names blocks 129-224, or fewer if the disk ends
    // sooner.
    int last = row;
    while (last + kPerRow <= L::kLastBlock && only_beyond_slots(picture, last + kPerRow)) {
      last += kPerRow;
    }
    const int end = std::min(last + kPerRow - 1, L::kLastBlock);
    std::printf("%4d ", row);
    put_symbol(kBeyondSlots, colour);
    std::printf(" blocks %d-%d, all free: no slot can record them\n", row, end);
    // The loop's own step then moves on to the first row after the run.
    row = last;
  }

  const struct {
    char c;
    const char* meaning;
  } kKey[] = {
      {kMetadata, "metadata (1-36)"},
      {kFree, "free"},
      {kBeyondSlots, "free, no slot can record it (100 up)"},
      {kUnlisted, "allocated, listed by no file"},
      {kListedFree, "listed, but free"},
      {kListedTwice, "listed twice"},
  };
  // Two lines of three.
  for (std::size_t i = 0; i < std::size(kKey); ++i) {
    // The fourth item, i = 3, starts the second line, indented by five spaces to stand under the
    // first symbol after "key: ".
    std::printf(i == 0 ? "key: " : i % 3 == 0 ? "\n     " : "  ");
    put_symbol(kKey[i].c, colour);
    std::printf(" %s", kKey[i].meaning);
  }
  std::putchar('\n');

  // A file in use is listed even when it has no blocks, and so no letter on the map.
  for (int entry = 0; entry < L::kEntryCount; ++entry) {
    const vdisk::check::Picture::File& file = picture.files[entry];
    if (!file.in_use) {
      continue;
    }
    std::printf("      ");
    put_symbol(file_letter(entry), colour);
    std::printf(" %s (entry %d): %d block%s\n",
                printable(std::span(file.name).first(file.name_length)).c_str(), entry, file.blocks,
                file.blocks == 1 ? "" : "s");
  }
  // The totals are taken from the picture as they stand, not added up from the rows or files
  // printed above.
  std::printf("%d file%s, %d block%s in use, %d problem%s found by the check\n",
              picture.files_in_use, picture.files_in_use == 1 ? "" : "s", picture.blocks_in_use,
              picture.blocks_in_use == 1 ? "" : "s", picture.problems,
              picture.problems == 1 ? "" : "s");
}

}  // namespace diskshell
