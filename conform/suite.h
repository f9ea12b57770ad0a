// A whole run of the kit: the cases group by group, then the random
// sequences, and the report, as text or as JSON.
#ifndef VDISK_CONFORM_SUITE_H_
#define VDISK_CONFORM_SUITE_H_

#include <string>
#include <vector>

#include "runner.h"

namespace conform {

struct Options {
  std::vector<std::string> groups;  // keys; empty for all
  bool strict = false;              // "as designed, not mended" counts as failed
  bool json = false;
  int random = 0;  // sequences, 0 for none
  unsigned seed = 1;
  std::vector<std::string> inputs;  // as given, for the report
};

// Runs the cases and sequences on the built implementation and prints the
// report on standard output. 0 when nothing failed, else 1.
int run_suite(Runner& runner, const Options& options, const std::vector<std::string>& notes);

}  // namespace conform

#endif  // VDISK_CONFORM_SUITE_H_
