/* catalog over the plain library of this folder: with exactly one argument,
 * whatever it holds, the listing of the files; else nothing. */
#include <vdisk/library.h>

int main(int argc, char** argv) {
  (void)argv;
  if (argc - 1 == 1) {
    my_files();
  }
  return 0;
}
