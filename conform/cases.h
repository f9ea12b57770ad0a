// The cases: for each group of operations of library.h, and for the two
// programs, an image, a call and, where vdisk's library mends what the
// design of the system's own operations would do, the design's answer.
// What a case must print, return and leave on the image is what vdisk's
// own library does with it, run in the same run.
#ifndef VDISK_CONFORM_CASES_H_
#define VDISK_CONFORM_CASES_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit.h"

namespace conform {

// The answer the system's header's design gives where vdisk's library
// answers otherwise. It starts from vdisk's answer to the case, or to
// `as_call` on the same image, which `adjust` may then change; `any_*`
// accept whatever the implementation prints or returns where the design
// leaves it open; the image must be that answer's, or with
// `unchanged_too` may also be the image as it was before the call.
// Where the design leaves the answer open but its steps, followed as they
// read, still give one, `literal` makes that answer from the same start,
// and it is right too, to the byte and the line.
struct Designed {
  std::string why;
  std::optional<Call> as_call;
  std::function<void(Answer&)> adjust;
  bool any_output = false;
  bool any_result = false;
  bool unchanged_too = false;
  bool unchanged_only = false;
  std::function<void(Answer&)> literal;
};

struct Case {
  std::string group;  // a key of groups()
  std::string image;  // the image's name: "the empty image"
  Disk disk;
  Call call;
  std::optional<Designed> designed;
};

struct Group {
  const char* key;   // for --group
  const char* name;  // as the report names it
};

// The groups, in the order of building the system.
const std::vector<Group>& groups();

// Every case, in group order.
std::vector<Case> all_cases();

// Calls, with their shown forms.
Call make_call(std::string op, std::vector<std::string> args, std::string shown);
std::string hex(std::string_view bytes);
// A name, text or data as C shows it: "notes", "a\0b", 130 bytes shortened.
std::string c_string(std::string_view bytes);

// The line my_read prints for a file that is not open: its wording is the
// implementation's own.
extern const char kReadNotOpenLine[];

}  // namespace conform

#endif  // VDISK_CONFORM_CASES_H_
