// spacereport: how many blocks the disk has and how many of them are free.
// Arguments are ignored.
#include "library.h"
#include "program.h"
#include "views.h"

int main() {
  vdisk_program_start("spacereport", 1);
  // Count first: when the image cannot be read the report must not look
  // like a success, so none of its lines is printed.
  const int free_blocks = my_find_number_of_free_blocks();
  if (free_blocks < 0) {
    return 1;
  }
  vdisk::print_space_report(free_blocks);
  return 0;
}
