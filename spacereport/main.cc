// spacereport: how many blocks the disk has and how many of them are free.
// Arguments are ignored.
#include <cstdio>

#include "layout.h"
#include "library.h"
#include "messages.h"
#include "program.h"

int main() {
  vdisk_program_start("spacereport", 1);
  using namespace vdisk::messages;
  // Count first: when the image cannot be read the report must not look
  // like a success, so none of its lines is printed.
  const int free_blocks = my_find_number_of_free_blocks();
  if (free_blocks < 0) {
    return 1;
  }
  std::puts(kReportRule);
  std::printf(kReportTotal, vdisk::layout::kStatedBlockCount);
  std::printf(kReportFree, free_blocks);
  std::puts(kReportRule);
  return 0;
}
