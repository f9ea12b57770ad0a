// Judging an implementation's answer against vdisk's: the first difference
// named in the disk's own words (the field a byte belongs to, the line
// that differs), and the design's answer where vdisk's library mends it.
#ifndef VDISK_CONFORM_COMPARE_H_
#define VDISK_CONFORM_COMPARE_H_

#include <optional>
#include <string>

#include "cases.h"
#include "kit.h"

namespace conform {

struct Verdict {
  enum class Kind { kPass, kDesigned, kFail };
  Kind kind = Kind::kPass;
  std::string difference;  // the first difference, one line
  bool output_differs = false;
};

// What the design answers to a case, built from vdisk's answer to it (or
// to its as_call, `base`) and the rule of case.designed.
struct Expected {
  Answer answer;
  bool any_output = false;
  bool any_result = false;
  std::optional<Disk> also;  // a second image that is right too
  bool unchanged_only = false;
};

Expected designed_answer(const Case& c, const Answer& base);
// The answer of the design's steps as they read, where case.designed has
// one (Designed::literal): exact.
std::optional<Expected> literal_answer(const Case& c, const Answer& base);

// The first difference between `expected` and `got`, or "" when `got`
// is right.
std::string difference(const Case& c, const Expected& expected, const Answer& got);

// `got` against vdisk's answer `ours`, then against the design's, `base`
// being vdisk's answer to the case's as_call (or `ours`).
Verdict judge(const Case& c, const Answer& ours, const Answer& base, const Answer& got);

// The name of byte `offset` and its value in each image, as whatis names
// it: "byte 144: entry 0 open flag: expected "1" (31 00), got "0" (30 00)".
std::string name_byte_difference(std::size_t offset, const Bytes& expected, const Bytes& got);

// Both outputs a line each side by side, from a few lines before their
// first difference, marked where they differ.
std::string side_by_side(const std::string& expected, const std::string& got);

}  // namespace conform

#endif  // VDISK_CONFORM_COMPARE_H_
