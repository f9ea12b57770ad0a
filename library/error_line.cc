// The error line, for the C interface and the programs. Only stdio; it
// calls nothing else of ours.
#include "error_line.h"

#include <cstdio>

namespace vdisk {

void print_error_line(const char* program, const char* file, const char* reason) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s: %s\n", program, file, reason);
}

}  // namespace vdisk
