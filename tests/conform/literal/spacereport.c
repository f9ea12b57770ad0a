/* spacereport over the plain library of this folder: the disk's total of
 * blocks and how many of them are free. Its arguments are not looked at. */
#include <stdio.h>
#include <vdisk/library.h>

int main(void) {
  int free_blocks;
  puts("------------------------------------------------------");
  printf("--> The total number of blocks of our system is %d\n", 1024);
  free_blocks = my_find_number_of_free_blocks();
  printf("    from which the %d are free\n", free_blocks);
  puts("------------------------------------------------------");
  return 0;
}
