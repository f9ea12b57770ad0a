/* A program of a library user, in C: it knows libvdisk only through its
 * installed header and links it as the package says. It creates a file on
 * the image in the working directory, writes 130 bytes into it, and reports
 * what the library then says of the file and of the disk. */
#include <stdio.h>
#include <string.h>
#include <vdisk/library.h>

int main(void) {
  char text[130];
  memset(text, 'c', sizeof text);
  if (my_create("notes") != 0) {
    return 1;
  }
  const int ufid = my_open("notes");
  if (ufid == 0) {
    return 1;
  }
  my_write(ufid, text, (int)sizeof text, 0);
  printf("ufid %d, size %d, free blocks %d\n", ufid, my_file_size(ufid),
         my_find_number_of_free_blocks());
  if (my_close(ufid) != 0) {
    return 1;
  }
  return my_files() == 1 ? 0 : 1;
}
