#include "show.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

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

std::string folded(const std::string& line, std::size_t hanging) {
  constexpr std::size_t kWidth = 80;
  if (line.size() <= kWidth) {
    return line;
  }
  const std::size_t margin = std::min(line.find_first_not_of(' '), line.size());
  const std::string indent(margin + hanging, ' ');
  // Where a line may end: before " (", after "; ", ": ", ", ", or at " ",
  // the earlier kinds preferred when one lies past the first third.
  struct Break {
    const char* text;
    std::size_t keep;  // the characters of `text` that stay on the line
  };
  constexpr Break kBreaks[] = {{" (", 0}, {"; ", 1}, {": ", 1}, {", ", 1}, {" ", 0}};
  std::string text;
  std::size_t at = margin;  // the start of what is left of `line`
  std::size_t room = kWidth - margin;
  text = line.substr(0, margin);
  while (line.size() - at > room) {
    std::size_t end = std::string::npos;  // the end of this line's part
    std::size_t next = std::string::npos;
    for (const Break& rule : kBreaks) {
      // A parenthesis opens an aside that goes whole on the next line: the
      // first one. Other breaks: the last that fits.
      const bool aside = rule.text[1] == '(';
      const std::size_t found = aside ? line.find(rule.text, at + room / 3)
                                      : line.rfind(rule.text, at + room - rule.keep);
      if (found != std::string::npos && found > at + room / 3 && found + rule.keep <= at + room) {
        end = found + rule.keep;
        next = end;
        break;
      }
    }
    if (end == std::string::npos) {
      const std::size_t space = line.find(' ', at + room);
      if (space == std::string::npos) {
        break;  // one word to the end
      }
      end = space;
      next = space + 1;
    }
    text += line.substr(at, end - at) + "\n" + indent;
    at = std::min(line.find_first_not_of(' ', next), line.size());
    room = kWidth - indent.size();
  }
  return text + line.substr(at);
}

}  // namespace diskshell
