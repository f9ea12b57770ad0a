// diskshell's front ends: where command lines come from (a terminal, standard
// input, scripts, -c) and what the run's exit status is.
#ifndef VDISK_DISKSHELL_FRONT_END_H_
#define VDISK_DISKSHELL_FRONT_END_H_

#include <string>
#include <vector>

#include "engine.h"

namespace diskshell {

// Where commands come from, in the order the command line gives them.
struct Source {
  enum class Kind { kCommand, kScript };
  Kind kind;
  std::string text;  // the command of -c, the file of -f ("-" for standard input)
};

struct Options {
  Settings settings;        // -w, and the colour and lock notice of this run
  bool keep_going = false;  // -k
  std::string directory;    // -C, empty for none
  std::vector<Source> sources;
};

// Runs diskshell and gives its exit status: 0 when every command succeeded,
// 1 when one failed or a script could not be read (then no command of any
// source runs when it could not be opened), 2 when the -C directory cannot
// be entered. Without sources, the commands come from standard input: with
// line editing at a terminal, else every line is run.
int run(const Options& options);

}  // namespace diskshell

#endif  // VDISK_DISKSHELL_FRONT_END_H_
