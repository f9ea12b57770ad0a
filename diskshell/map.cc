#include "map.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "layout.h"
#include "text_field.h"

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

char file_letter(int entry) { return static_cast<char>('A' + entry); }

char symbol(const vdisk::check::BlockUse& use, int block) {
  if (block < L::kFirstDataBlock) {
    return kMetadata;
  }
  if (use.listings > 1) {
    return kListedTwice;
  }
  if (use.listings == 1) {
    return use.allocated ? file_letter(use.owner) : kListedFree;
  }
  if (use.allocated) {
    return kUnlisted;
  }
  return block <= L::kLastSlotBlock ? kFree : kBeyondSlots;
}

// The ANSI attributes of a character; files take one colour each.
const char* colour_of(char c) {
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
      return kFileColours[(c - 'A') % 10];
  }
}

void put_symbol(char c, bool colour) {
  if (colour) {
    std::printf("\033[%sm%c\033[0m", colour_of(c), c);
  } else {
    std::putchar(c);
  }
}

std::string entry_name(const vdisk::check::ImageBytes& image, int entry) {
  const unsigned char* field = image.data() + L::entry_offset(entry);
  const void* nul = std::memchr(field, 0, L::kNameSize);
  const std::size_t length =
      nul != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - field)
                     : L::kNameSize;
  std::string name;
  for (std::size_t i = 0; i < length; ++i) {
    if (field[i] >= 0x20 && field[i] < 0x7f) {
      name += static_cast<char>(field[i]);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", field[i]);
      name += escape;
    }
  }
  return name;
}

}  // namespace

void print_map(const vdisk::check::ImageBytes& image, bool colour) {
  const vdisk::check::Analysis analysis = vdisk::check::check_image(image, nullptr);
  for (int row = L::kFirstBlock; row <= L::kLastBlock; row += kPerRow) {
    std::printf("%4d ", row);
    for (int block = row; block < row + kPerRow && block <= L::kLastBlock; ++block) {
      if (block != row && (block - row) % kPerGroup == 0) {
        std::putchar(' ');
      }
      put_symbol(symbol(analysis.blocks[block], block), colour);
    }
    std::putchar('\n');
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
    std::printf(i == 0 ? "key: " : i % 3 == 0 ? "\n     " : "  ");
    put_symbol(kKey[i].c, colour);
    std::printf(" %s", kKey[i].meaning);
  }
  std::putchar('\n');

  std::array<int, L::kEntryCount> blocks{};
  for (int block = L::kFirstDataBlock; block <= L::kLastBlock; ++block) {
    if (analysis.blocks[block].listings > 0) {
      ++blocks[analysis.blocks[block].owner];
    }
  }
  for (int entry = 0; entry < L::kEntryCount; ++entry) {
    const std::size_t ufid_field = L::entry_offset(entry) + L::kUfidFieldOffset;
    if (vdisk::text::parse_field(std::span(image).subspan(ufid_field, L::kUfidFieldSize)) == 0) {
      continue;
    }
    std::printf("      ");
    put_symbol(file_letter(entry), colour);
    std::printf(" %s (entry %d): %d block%s\n", entry_name(image, entry).c_str(), entry,
                blocks[entry], blocks[entry] == 1 ? "" : "s");
  }
  std::printf("%d file%s, %d block%s in use, %d problem%s found by the check\n", analysis.files,
              analysis.files == 1 ? "" : "s", analysis.blocks_in_use,
              analysis.blocks_in_use == 1 ? "" : "s", analysis.problems,
              analysis.problems == 1 ? "" : "s");
}

}  // namespace diskshell
