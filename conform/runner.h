// The runner: builds an implementation of library.h with the system's
// compiler and runs calls on it, and on vdisk's own library, each in a
// child process of its own, in a scratch folder of its own, under limits.
#ifndef VDISK_CONFORM_RUNNER_H_
#define VDISK_CONFORM_RUNNER_H_

#include <string>
#include <vector>

#include "kit.h"

namespace conform {

// What to build: source files (C: .c; C++: .cc, .cpp, .cxx, .C), static
// libraries (.a), objects (.o), and folders, which stand for the files of
// those kinds directly inside them. A source that defines main is a
// program: spacereport when its path names spacereport, catalog when it
// names catalog; any other is left out, and a note says so.
struct BuildRequest {
  std::vector<std::string> inputs;
  std::string include_dir;            // holds vdisk/library.h
  std::vector<std::string> defines;   // -D, as given
  std::vector<std::string> includes;  // -I, as given
};

class Runner {
 public:
  // A scratch folder under $TMPDIR (or /tmp), removed by the destructor.
  Runner();
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  bool ready() const { return !scratch_.empty(); }

  // Builds the driver with the implementation, and its programs. False
  // with the reason (a compiler's own lines among it) in `error`; `notes`
  // get what was left out.
  bool build(const BuildRequest& request, std::string& error, std::vector<std::string>& notes);

  // Which programs the implementation has.
  bool has_spacereport() const { return !spacereport_.empty(); }
  bool has_catalog() const { return !catalog_.empty(); }

  // Where vdisk's own programs are, for the programs' cases: beside this
  // program, or in the build tree's folders of their own. False when
  // either is missing.
  bool find_our_programs(const std::string& own_folder);

  // `call` on `disk`, by vdisk's own library (theirs = false) or by the
  // implementation built (theirs = true).
  Answer run(const Call& call, const Disk& disk, bool theirs);

 private:
  std::string scratch_;
  std::string driver_;
  std::string spacereport_;
  std::string catalog_;
  std::string our_spacereport_;
  std::string our_catalog_;
  int runs_ = 0;
};

// The folder of the running program, from /proc/self/exe, or "".
std::string own_folder();

}  // namespace conform

#endif  // VDISK_CONFORM_RUNNER_H_
