#include "show.h"

#include <cstdio>

namespace diskshell {

std::string printable(std::span<const unsigned char> bytes) {
  std::string text;
  for (const unsigned char byte : bytes) {
    if (byte >= 0x20 && byte < 0x7f) {
      text += static_cast<char>(byte);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      text += escape;
    }
  }
  return text;
}

std::string quoted(std::span<const unsigned char> bytes) { return "\"" + printable(bytes) + "\""; }

std::string range(std::size_t first, std::size_t size) {
  return std::to_string(first) + "-" + std::to_string(first + size - 1);
}

std::string hex(std::span<const unsigned char> bytes) {
  constexpr std::size_t kShown = 64;
  std::string text;
  char digits[4];
  for (std::size_t i = 0; i < bytes.size() && i < kShown; ++i) {
    std::snprintf(digits, sizeof digits, i == 0 ? "%02x" : " %02x", bytes[i]);
    text += digits;
  }
  if (bytes.size() > kShown) {
    text += " ... (" + std::to_string(bytes.size()) + " bytes)";
  }
  return text;
}

}  // namespace diskshell
