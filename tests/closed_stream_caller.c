/* A program of a library user's own, as the habits test runs it with one of
 * its standard descriptors closed: like a program that logs, it makes
 * standard output unbuffered, and then creates, opens, writes and reads a
 * file. Each line the library prints goes straight to descriptor 1, so
 * were the image ever opened as that descriptor, the lines would land in
 * the image. It takes no care of its own: that is the point. */
#include <stdio.h>

#include "library.h"

int main(void) {
  setvbuf(stdout, NULL, _IONBF, 0);
  my_create("notes");
  const int ufid = my_open("notes");
  my_write(ufid, "hello, disk", 11, 0);
  char bytes[64];
  my_read(ufid, bytes, 11, 0);
  my_close(ufid);
  return 0;
}
