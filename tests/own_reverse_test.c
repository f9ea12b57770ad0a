/* A library user's program with functions of its own named reverse and
 * itoa, linked with the static library: the library keeps its own two text
 * helpers in an object file of their own, which the linker then leaves
 * out, so the program links without a clash and its calls reach its own
 * functions, while the file operations still come from the library. */
#include <stdio.h>
#include <string.h>

#include "library.h"

void reverse(char* text) { strcpy(text, "mine"); }

void itoa(int value, char* text) { sprintf(text, "<%d>", value); }

int main(void) {
  char text[16] = "abc";
  reverse(text);
  char number[16];
  itoa(7, number);
  /* Without an image in the working directory the listing fails with its
   * error line: the call is only to show that the operation links. */
  const int files = my_files();
  if (strcmp(text, "mine") != 0 || strcmp(number, "<7>") != 0 || files != -1) {
    fprintf(stderr, "own_reverse_test: reverse gave '%s', itoa '%s', my_files %d\n", text, number,
            files);
    return 1;
  }
  return 0;
}
