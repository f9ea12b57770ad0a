// How the shell shows what it reads: bytes as text or in hex, names in
// quotes, byte ranges.
#ifndef VDISK_DISKSHELL_SHOW_H_
#define VDISK_DISKSHELL_SHOW_H_

#include <cstddef>
#include <span>
#include <string>

namespace diskshell {

// The bytes as text, with \xHH for any that would not print.
std::string printable(std::span<const unsigned char> bytes);

// printable() in double quotes: "notes".
std::string quoted(std::span<const unsigned char> bytes);

// "128-145": the `size` bytes from `first`. Requires size > 0.
std::string range(std::size_t first, std::size_t size);

// "33 30 38 00": the bytes in hex, at most the first 64 of them, then
// " ... (N bytes)" for a longer span.
std::string hex(std::span<const unsigned char> bytes);

// `line` folded into lines of at most 80 columns, each line after the
// first indented by `hanging` spaces more than the first. A line breaks
// before its first parenthesis, else after its last semicolon, colon or
// comma, else at its last space, in that order of preference, of those
// past its first third that fit; a word longer than a line stays whole.
// A line that fits comes back as it is.
std::string folded(const std::string& line, std::size_t hanging = 4);

}  // namespace diskshell

#endif  // VDISK_DISKSHELL_SHOW_H_
