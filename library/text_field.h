// Decimal text fields: how every number on the disk is written and read.
//
// A field of width W (2 or 4) holds the text of a value: its digits, a
// leading '-' when negative, then NUL bytes up to W. A text of exactly W
// characters fills the field and has no terminator. A reader takes at most
// W bytes and follows atoi: white space, one sign, digits; no digit is 0.
#ifndef VDISK_LIBRARY_TEXT_FIELD_H_
#define VDISK_LIBRARY_TEXT_FIELD_H_

#include <cstddef>
#include <span>

#include "disk_image.h"

namespace vdisk::text {

// Room for the text of any int with its terminator: "-2147483648" and NUL.
inline constexpr std::size_t kMaxText = 12;

// Writes the text of `value` and a NUL to `text`, which must hold
// kMaxText bytes (or the length of this value's text plus one).
void itoa(int value, char* text);
// Reverses in place the characters before the first NUL of `text`.
void reverse(char* text);

// The value of a stored field, read from at most its own bytes: leading
// blanks, an optional sign, then digits up to the first byte that is none.
//
//   "308\0"  -> 308     "37"     -> 37    "\0\0"  -> 0 (no digit)
//   "-1\0\0" -> -1      " 42x"   -> 42    "3"     -> 3 (a torn "37")
//   "1010"   -> 1010    "0\0ab"  -> 0     "+7"    -> 7
int parse_field(std::span<const unsigned char> field);
// Stores the text of `value` in all of `field`, padded with NUL bytes.
// Returns false and leaves `field` as it was when the text is longer.
bool format_field(int value, std::span<unsigned char> field);

// The field of `width` bytes at `offset` of the image, read into `value`.
Status read_field(DiskImage& image, std::size_t offset, std::size_t width, int& value);
// Stores `value` as a field of `width` bytes at `offset`. Requires that the
// text fits (every writer of the library stores only values that do).
Status write_field(DiskImage& image, std::size_t offset, std::size_t width, int value);

}  // namespace vdisk::text

#endif  // VDISK_LIBRARY_TEXT_FIELD_H_
