/*
 * Turns a typed line into words in one pass from left to right, and a word into an int.
 * split_words and take_escape share one index into the line: whoever consumes a character moves it
 * on, so each resumes where the other stopped. Failures are returned as false with a message, or
 * as an IntWord, and not thrown.
 */
#include "words.h"

#include <cstdint>
#include <limits>

namespace diskshell {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the escape after the backslash at line[i - 1], appends its byte to
// `word` and moves `i` past it.
bool take_escape(std::string_view line, std::size_t& i, std::string& word, std::string& error) {
  // Tested before the read below, since a backslash may be the last character of the line.
  if (i == line.size()) {
    error = "a backslash ends the line";
    return false;
  }
  const char c = line[i++];
  switch (c) {
    case 'n':
      word += '\n';
      return true;
    case 't':
      word += '\t';
      return true;
    case 'r':
      word += '\r';
      return true;
    case '0':
      word += '\0';
      return true;
    case '\\':
    case '"':
    case '\'':
    case '#':
    case ' ':
      word += c;
      return true;
    case 'x': {
      // Each digit is bounds-checked on its own, and a missing one gives -1 just as a wrong one
      // does. \x41 gives 4 * 16 + 1 = 65, the letter A.
      const int high = i < line.size() ? hex_digit(line[i]) : -1;
      const int low = i + 1 < line.size() ? hex_digit(line[i + 1]) : -1;
      if (high < 0 || low < 0) {
        error = "\\x needs two hex digits";
        return false;
      }
      i += 2;
      word += static_cast<char>(high * 16 + low);
      return true;
    }
    default:
      error = std::string("unknown escape '\\") + c + "'";
      return false;
  }
}

}  // namespace

bool is_blank_or_comment(std::string_view line) {
  for (const char c : line) {
    if (!is_blank(c)) {
      return c == '#';
    }
  }
  return true;
}

// On failure `words` still holds the words finished before the faulty one, so a caller should use
// it only after true.
bool split_words(std::string_view line, std::vector<std::string>& words, std::string& error) {
  words.clear();
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && is_blank(line[i])) {
      ++i;
    }
    if (i == line.size()) {
      return true;
    }
    std::string word;
    // A quote does not end a word, it only changes how the next characters are read: a"b c"d is
    // the single word ab cd. Only a blank outside quotes, or the end of the line, ends it.
    while (i < line.size() && !is_blank(line[i])) {
      const char c = line[i++];
      if (c == '\\') {
        if (!take_escape(line, i, word, error)) {
          return false;
        }
      } else if (c == '\'') {
        const std::size_t close = line.find('\'', i);
        if (close == std::string_view::npos) {
          error = "a single quote is not closed";
          return false;
        }
        word.append(line.substr(i, close - i));
        i = close + 1;
      } else if (c == '"') {
        // An escaped quote is consumed by take_escape, so this loop stops only at a bare one or at
        // the end of the line.
        while (i < line.size() && line[i] != '"') {
          const char d = line[i++];
          if (d != '\\') {
            word += d;
          } else if (!take_escape(line, i, word, error)) {
            return false;
          }
        }
        if (i == line.size()) {
          error = "a double quote is not closed";
          return false;
        }
        ++i;
      } else {
        word += c;
      }
    }
    // Pushed even when empty: reaching here means some character began the word, as in "".
    words.push_back(std::move(word));
  }
}

IntWord parse_int(std::string_view word, int& value) {
  std::size_t i = 0;
  const bool negative = !word.empty() && word[0] == '-';
  if (!word.empty() && (word[0] == '-' || word[0] == '+')) {
    i = 1;
  }
  // Catches both the empty word and a sign standing alone.
  if (i == word.size()) {
    return IntWord::kNotInteger;
  }
  // Digits beyond what an int holds are still read, to tell "too large"
  // from "not a number"; the magnitude stops growing at the bound.
  constexpr std::int64_t kBound = std::int64_t{std::numeric_limits<int>::max()} + 1;
  std::int64_t magnitude = 0;
  for (; i < word.size(); ++i) {
    if (word[i] < '0' || word[i] > '9') {
      return IntWord::kNotInteger;
    }
    // The last step starts from at most 2147483648, so the result stays below 21474836490, far
    // inside 64 bits.
    if (magnitude <= kBound) {
      magnitude = magnitude * 10 + (word[i] - '0');
    }
  }
  // The sign is applied in 64 bits, so that -2147483648 is accepted while 2147483648 is out of
  // range. `value` is written only for kOk.
  const std::int64_t signed_value = negative ? -magnitude : magnitude;
  if (signed_value < std::numeric_limits<int>::min() ||
      signed_value > std::numeric_limits<int>::max()) {
    return IntWord::kOutOfRange;
  }
  value = static_cast<int>(signed_value);
  return IntWord::kOk;
}

}  // namespace diskshell
