// Random sequences: calls drawn on the images they make, from an empty
// image, run by vdisk's library and the implementation side by side and
// compared after every step; the first sequence that diverges is shrunk
// to the shortest that still does.
#ifndef VDISK_CONFORM_RANDOM_H_
#define VDISK_CONFORM_RANDOM_H_

#include <string>
#include <vector>

#include "kit.h"
#include "runner.h"

namespace conform {

// One step: the call, and the diskshell command that makes it.
struct Step {
  Call call;
  std::string command;
};

struct RandomRun {
  int sequences = 0;  // run, up to the one that diverged
  bool diverged = false;
  int sequence = 0;            // the one that diverged, from 1
  int original_steps = 0;      // its length up to its divergence
  std::vector<Step> shortest;  // the shortest that still diverges; the last step shows it
  std::string difference;      // at the last step of `shortest`
  std::string expected_output;
  std::string printed_output;
};

// Runs `count` sequences from `seed`. The calls keep to what the design
// and vdisk's library answer alike on the images that the sequences make
// (a write from position 0 of whole blocks that fit the file's first
// inode, a read from position 0, sizes of files that end at an empty
// slot, ...), so that a divergence is a fault under either reading.
RandomRun run_random(Runner& runner, int count, unsigned seed);

// The shortest sequence as a diskshell script.
std::string script(const RandomRun& run, unsigned seed);

}  // namespace conform

#endif  // VDISK_CONFORM_RANDOM_H_
