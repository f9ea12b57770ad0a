/* catalog: the listing of the files on the disk, given exactly one argument
 * (which the listing does not use). */
#include "library.h"
#include "program.h"

int main(int argc, char** argv) {
  (void)argv;
  vdisk_program_start("catalog", 1);
  if (argc != 2) {
    return 0;
  }
  return my_files() < 0 ? 1 : 0;
}
