// Text field layer: the decimal encoding of numbers on the disk. It reads
// and writes single fields through the disk seam and calls nothing else.
#include "text_field.h"

#include <array>
#include <cassert>
#include <cstring>

namespace vdisk::text {

void reverse(char* text) {
  std::size_t length = std::strlen(text);
  if (length < 2) {
    return;
  }
  for (std::size_t i = 0, j = length - 1; i < j; ++i, --j) {
    const char c = text[i];
    text[i] = text[j];
    text[j] = c;
  }
}

namespace {

// The magnitude of `value`, taken as unsigned so that INT_MIN has one too.
unsigned magnitude_of(int value) {
  return value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
}

// The length of the decimal text of `value`, at most 11, from comparisons,
// which cost less than divisions.
std::size_t decimal_length(int value) {
  const unsigned magnitude = magnitude_of(value);
  std::size_t length = value < 0 ? 2 : 1;
  for (unsigned long long bound = 10; magnitude >= bound; bound *= 10) {
    ++length;
  }
  return length;
}

// Writes the decimal text of `value`, `length` = decimal_length(value)
// characters and no NUL, into `text`: the digits from the last one back.
template <typename Char>
void write_decimal(int value, std::size_t length, Char* text) {
  unsigned magnitude = magnitude_of(value);
  Char* digit = text + length;
  do {
    *--digit = static_cast<Char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude > 0);
  if (value < 0) {
    *--digit = '-';
  }
}

}  // namespace

void itoa(int value, char* text) {
  const std::size_t length = decimal_length(value);
  write_decimal(value, length, text);
  text[length] = '\0';
}

namespace {

bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

int parse_field(std::span<const unsigned char> field) {
  assert(field.size() <= 9);  // nine digits cannot overflow an int
  if (field.empty() || field[0] == 0) {
    return 0;  // an empty field, the most common of all
  }
  std::size_t i = 0;
  while (i < field.size() && is_space(field[i])) {
    ++i;
  }
  bool negative = false;
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) {
    negative = field[i] == '-';
    ++i;
  }
  int value = 0;
  for (; i < field.size() && is_digit(field[i]); ++i) {
    value = value * 10 + (field[i] - '0');
  }
  return negative ? -value : value;
}

bool format_field(int value, std::span<unsigned char> field) {
  const std::size_t length = decimal_length(value);
  if (length > field.size()) {
    return false;
  }
  write_decimal(value, length, field.data());
  // NULs after the text.
  for (std::size_t i = length; i < field.size(); ++i) {
    field[i] = 0;
  }
  return true;
}

Status read_field(DiskImage& image, std::size_t offset, std::size_t width, int& value) {
  std::array<unsigned char, 4> raw{};
  assert(width <= raw.size());
  VDISK_TRY(image.read(offset, std::span(raw).first(width)));
  value = parse_field(std::span(raw).first(width));
  return Status::ok();
}

Status write_field(DiskImage& image, std::size_t offset, std::size_t width, int value) {
  std::array<unsigned char, 4> raw{};
  assert(width <= raw.size());
  const bool fits = format_field(value, std::span(raw).first(width));
  assert(fits);
  (void)fits;
  return image.write(offset, std::span(raw).first(width));
}

}  // namespace vdisk::text
