// The words of a command line, split as a shell splits them, and the
// strict reading of a word as an int.
#ifndef VDISK_DISKSHELL_WORDS_H_
#define VDISK_DISKSHELL_WORDS_H_

#include <string>
#include <string_view>
#include <vector>

namespace diskshell {

// True for a line that holds nothing but blanks, or whose first non-blank
// character is '#'.
bool is_blank_or_comment(std::string_view line);

// Splits `line` at blanks into `words`. Double quotes keep blanks inside a
// word and still take backslash escapes; single quotes keep everything as it
// stands. Escapes: \n \t \r \0 \\ \" \' \# \(blank) and \xHH, a byte in two
// hex digits. "" is an empty word. False, with `error` saying why, for an
// unknown escape, a bad \x or an unclosed quote.
//
//   write 308 0 "two words"    -> write | 308 | 0 | two words
//   writeblock 40 'a\nb'        -> writeblock | 40 | a\nb (as it stands)
//   writeblock 40 "a\nb"        -> writeblock | 40 | a, newline, b
//   create \x41\x00B           -> create | A, NUL, B
//   write 308 0 ""             -> write | 308 | 0 | (empty)
//   create "notes              -> false: an unclosed quote
bool split_words(std::string_view line, std::vector<std::string>& words, std::string& error);

enum class IntWord { kOk, kNotInteger, kOutOfRange };

// Reads all of `word` as a decimal int: an optional sign, then digits only.
IntWord parse_int(std::string_view word, int& value);

}  // namespace diskshell

#endif  // VDISK_DISKSHELL_WORDS_H_
