// The comparison of two answers, a part at a time in the order a person
// looks at them: whether the call ended, what it printed, what it
// returned, and what it left on the image.
#include "compare.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "layout.h"
#include "views.h"

namespace conform {

namespace L = vdisk::layout;

namespace {

// Splits at newlines and drops them. A last line without one gets a suffix, so "a" and "a\n" still
// compare as different. Empty text gives no lines, while "a\n\nb\n" gives three, the middle one
// empty.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at) + "  (no newline)");
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// A line of output as a person reads it: bytes that do not print escaped.
std::string shown_line(const std::string& line) {
  std::string shown;
  for (const char c : line) {
    // Without the cast, a byte above 0x7f could be negative where char is signed, and the format
    // would then print it as ffffff80 and not 80.
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7f) {
      shown += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", b);
      shown += escaped;
    }
  }
  return shown;
}

// When the expected line is the not-open line, whatever was printed in its place passes. A line
// must still be there, since first_line_difference also compares the number of lines.
bool line_matches(const std::string& expected, const std::string& got, bool free_wording) {
  return expected == got || (free_wording && expected == kReadNotOpenLine);
}

// The first line where the outputs differ, or -1.
long first_line_difference(const std::string& expected, const std::string& got, bool free_wording) {
  if (expected == got) {
    return -1;
  }
  const std::vector<std::string> want = lines_of(expected);
  const std::vector<std::string> have = lines_of(got);
  const std::size_t common = std::min(want.size(), have.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (!line_matches(want[i], have[i], free_wording)) {
      return static_cast<long>(i);
    }
  }
  // All the common lines match, so only a surplus on one side is left: with three lines wanted and
  // two printed the index is 2, the first line that one side lacks. Indexes count from zero.
  return want.size() == have.size() ? -1 : static_cast<long>(common);
}

std::string hex_bytes(const unsigned char* bytes, std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    // Exactly enough for a space, two digits and the closing NUL.
    char two[4];
    std::snprintf(two, sizeof two, "%s%02x", i == 0 ? "" : " ", bytes[i]);
    text += two;
  }
  return text;
}

// A field's bytes as text up to the first NUL, and all of them in hex.
std::string field_value(const unsigned char* bytes, std::size_t size) {
  std::string text;
  // The size bounds the loop because a full field has no NUL. Bytes after a NUL show only in the
  // hex part: 61 00 62 reads as "a" (61 00 62), which tells apart two fields with the same text.
  for (std::size_t i = 0; i < size && bytes[i] != 0; ++i) {
    text += static_cast<char>(bytes[i]);
  }
  return "\"" + shown_line(text) + "\" (" + hex_bytes(bytes, size) + ")";
}

std::string byte_value(unsigned char byte) {
  char text[16];
  if (byte >= 0x20 && byte < 0x7f) {
    std::snprintf(text, sizeof text, "'%c' (%02x)", byte, byte);
  } else {
    std::snprintf(text, sizeof text, "%02x", byte);
  }
  return text;
}

// What the driver's answer lines say, for a person: "returned 308".
std::string result_words(const std::string& result) {
  // Turns each line the driver wrote to descriptor 3 into a phrase and joins them with commas:
  // "done" then "buffer changed" becomes "returned, wrote into the caller's buffer". A line of
  // another form is passed on as it is.
  std::string words;
  for (const std::string& line : lines_of(result)) {
    if (!words.empty()) {
      words += ", ";
    }
    if (line.rfind("result ", 0) == 0) {
      words += "returned " + line.substr(7);
    } else if (line.rfind("text ", 0) == 0) {
      std::string bytes;
      const std::string digits = line.substr(5);
      for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
      }
      words += "left the buffer " + c_string(bytes);
    } else if (line == "done") {
      words += "returned";
    } else if (line == "buffer changed") {
      words += "wrote into the caller's buffer";
    } else {
      words += line;
    }
  }
  return words.empty() ? "gave no answer" : words;
}

// Returns "" when the images are equal, and two absent images count as equal. Otherwise it names
// the first difference only.
std::string disk_difference(const Disk& expected, const Disk& got) {
  if (!expected && !got) {
    return "";
  }
  if (!expected) {
    return "made virtualDisk.dat, which was not there";
  }
  if (!got) {
    return "virtualDisk.dat is gone";
  }
  // The sizes must be known equal before the bytes are compared: std::mismatch below is given no
  // end for the second image and would read past a shorter one.
  if (expected->size() != got->size()) {
    return "virtualDisk.dat is " + std::to_string(got->size()) + " bytes, expected " +
           std::to_string(expected->size());
  }
  const auto mismatch = std::mismatch(expected->begin(), expected->end(), got->begin());
  if (mismatch.first == expected->end()) {
    return "";
  }
  const auto offset = static_cast<std::size_t>(mismatch.first - expected->begin());
  // Counts from the first mismatch on, since everything before it is equal. The total is added
  // only when more than one byte differs.
  std::size_t count = 0;
  for (std::size_t i = offset; i < expected->size(); ++i) {
    count += (*expected)[i] != (*got)[i] ? 1 : 0;
  }
  std::string text = name_byte_difference(offset, *expected, *got);
  if (count > 1) {
    text += "; " + std::to_string(count) + " bytes differ";
  }
  return text;
}

}  // namespace

// Both images must be longer than the offset, as neither is checked here; disk_difference calls it
// only for images of equal size.
std::string name_byte_difference(std::size_t offset, const Bytes& expected, const Bytes& got) {
  const std::string where = "byte " + std::to_string(offset) + ": ";
  if (offset >= L::kImageSize) {
    return where + "past the image: expected " + byte_value(expected[offset]) + ", got " +
           byte_value(got[offset]);
  }
  const vdisk::Place place = vdisk::place_of(offset);
  std::string name = place.name.data();
  switch (place.kind) {
    case vdisk::Place::Kind::kName:
    case vdisk::Place::Kind::kUfid:
    case vdisk::Place::Kind::kOpenFlag:
    case vdisk::Place::Kind::kSlot:
    case vdisk::Place::Kind::kLink:
      // These fields are shown whole, from the start of the field and not from the differing byte,
      // so that the text can be read.
      return where + name + ": expected " + field_value(expected.data() + place.begin, place.size) +
             ", got " + field_value(got.data() + place.begin, place.size);
    case vdisk::Place::Kind::kBitmap: {
      char text[64];
      std::snprintf(text, sizeof text, ": expected 0x%02x, got 0x%02x", expected[offset],
                    got[offset]);
      return where + name + text;
    }
    case vdisk::Place::Kind::kBlock:
      // A block is too long to show whole, so the position inside it is given: offset 2053 in a
      // block that begins at 2048 is byte 5.
      name += " byte " + std::to_string(offset - place.begin);
      break;
    default:
      break;
  }
  return where + name + ": expected " + byte_value(expected[offset]) + ", got " +
         byte_value(got[offset]);
}

std::string side_by_side(const std::string& expected, const std::string& got) {
  const std::vector<std::string> want = lines_of(expected);
  const std::vector<std::string> have = lines_of(got);
  // Free wording is off here, so a not-open line worded differently is marked even though the
  // verdict may accept it.
  long first = first_line_difference(expected, got, false);
  if (first < 0) {
    // Equal outputs give -1; the listing then starts at the top.
    first = 0;
  }
  constexpr std::size_t kWidth = 44;
  constexpr long kBefore = 2;
  constexpr std::size_t kShown = 12;
  std::string text =
      "      " + std::string("expected") + std::string(kWidth - 8, ' ') + "   printed\n";
  // The subtraction is done in signed numbers and held at 0 before the cast, since a negative
  // start would become a huge index. With the first difference at index 5, rows 3 to 14 are shown,
  // and of 20 rows 5 are reported as more.
  const std::size_t from = static_cast<std::size_t>(std::max(0L, first - kBefore));
  const std::size_t rows = std::max(want.size(), have.size());
  for (std::size_t i = from; i < rows && i < from + kShown; ++i) {
    std::string left = i < want.size() ? shown_line(want[i]) : "";
    const std::string right = i < have.size() ? shown_line(have[i]) : "";
    // Compares the raw lines, before cutting and padding, so a difference beyond the shown width
    // is still marked. A row that one side lacks is marked too.
    const bool same = i < want.size() && i < have.size() && want[i] == have[i];
    if (left.size() > kWidth) {
      left = left.substr(0, kWidth - 3) + "...";
    }
    left.resize(kWidth, ' ');
    text += same ? "      " : "    ! ";
    text += left;
    text += " | ";
    text += right;
    text += "\n";
  }
  if (rows > from + kShown) {
    text += "      (" + std::to_string(rows - from - kShown) + " more lines)\n";
  }
  return text;
}

// The case must have a designed answer, as it is used unchecked. The adjustment works on a copy of
// the base, so the caller's answer stays as it was.
Expected designed_answer(const Case& c, const Answer& base) {
  Expected expected;
  expected.answer = base;
  const Designed& d = *c.designed;
  if (d.adjust) {
    d.adjust(expected.answer);
  }
  expected.any_output = d.any_output;
  expected.any_result = d.any_result;
  expected.unchanged_only = d.unchanged_only;
  if (d.unchanged_only) {
    // Set after the adjustment, so it replaces whatever image that made. Otherwise, with
    // unchanged_too, the image before the call is accepted beside the adjusted one.
    expected.answer.disk = c.disk;
  } else if (d.unchanged_too) {
    expected.also = c.disk;
  }
  return expected;
}

// Starts from the base itself, not from what adjust made of it. The any_* flags stay false and no
// second image is set, so difference() compares every part.
std::optional<Expected> literal_answer(const Case& c, const Answer& base) {
  if (!c.designed || !c.designed->literal) {
    return std::nullopt;
  }
  Expected expected;
  expected.answer = base;
  c.designed->literal(expected.answer);
  return expected;
}

std::string difference(const Case& c, const Expected& expected, const Answer& got) {
  const Answer& want = expected.answer;
  if (!got.built) {
    // The result is then read as the driver's "missing NAME" line, whose first 8 characters are
    // skipped: in "missing itoa\n" the newline is at 12, so 4 characters are taken.
    const std::string name = got.result.substr(8, got.result.find('\n') - 8);
    return name + " is not defined by the implementation";
  }
  if (got.timed_out) {
    return "the call did not end: it was killed after its time";
  }
  // The same signal as expected is no difference by itself; the output, result and image are then
  // still compared.
  if (got.signal != 0 && got.signal != want.signal) {
    return "the call was ended by signal " + std::to_string(got.signal) + " (" +
           strsignal(got.signal) + ")";
  }
  if (got.status != want.status) {
    return "the call exited with status " + std::to_string(got.status) + ", expected " +
           std::to_string(want.status);
  }
  const bool free_wording = c.call.op == "my_read";
  if (!expected.any_output) {
    const long line = first_line_difference(want.out, got.out, free_wording);
    if (line >= 0) {
      const std::vector<std::string> a = lines_of(want.out);
      const std::vector<std::string> b = lines_of(got.out);
      const auto at = static_cast<std::size_t>(line);
      const std::string expected_line = at < a.size() ? "\"" + shown_line(a[at]) + "\"" : "no line";
      const std::string got_line = at < b.size() ? "\"" + shown_line(b[at]) + "\"" : "no line";
      return "line " + std::to_string(line + 1) + " of the output: expected " + expected_line +
             ", got " + got_line + " (" + std::to_string(a.size()) + " lines expected, " +
             std::to_string(b.size()) + " printed)";
    }
  }
  if (!expected.any_result && want.result != got.result) {
    return "the call " + result_words(got.result) + "; expected: " + result_words(want.result);
  }
  std::string image = disk_difference(want.disk, got.disk);
  // The image has to match either of the two. When it matches neither, the text names the
  // difference from the main answer. The second image is optional twice over: the outer level says
  // whether there is one, the inner whether the disk file exists.
  if (!image.empty() && (!expected.also || !disk_difference(*expected.also, got.disk).empty())) {
    return image;
  }
  return "";
}

// Tries vdisk's own answer first and the design's only if that fails. The difference from vdisk's
// answer stays in the verdict even when the design accepts the call, so it can be non-empty
// without a failure.
Verdict judge(const Case& c, const Answer& ours, const Answer& base, const Answer& got) {
  Verdict verdict;
  Expected strict;
  strict.answer = ours;
  verdict.difference = difference(c, strict, got);
  if (verdict.difference.empty()) {
    return verdict;
  }
  verdict.output_differs = got.built && !got.timed_out && got.out != ours.out;
  // A call that was missing, timed out or ended by a signal is never accepted as the design's
  // answer, whatever the case leaves open.
  if (c.designed && got.built && !got.timed_out && got.signal == 0) {
    const std::optional<Expected> literal = literal_answer(c, base);
    if (difference(c, designed_answer(c, base), got).empty() ||
        (literal && difference(c, *literal, got).empty())) {
      verdict.kind = Verdict::Kind::kDesigned;
      return verdict;
    }
  }
  verdict.kind = Verdict::Kind::kFail;
  return verdict;
}

}  // namespace conform
