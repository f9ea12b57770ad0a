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

}  // namespace diskshell

#endif  // VDISK_DISKSHELL_SHOW_H_
