/* An implementation of the text helpers that crashes and one that loops:
 * vdisk-conform must name both and go on. */
#include <stddef.h>

void itoa(int value, char* text) {
  if (value < 0) {
    *(volatile char*)NULL = 0;
  }
  int length = 0;
  unsigned magnitude = value < 0 ? 0u - (unsigned)value : (unsigned)value;
  do {
    text[length++] = (char)('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude > 0);
  text[length] = '\0';
  for (int i = 0, j = length - 1; i < j; ++i, --j) {
    char c = text[i];
    text[i] = text[j];
    text[j] = c;
  }
}

void reverse(char* text) {
  while (text[0] == 'a') {
  }
  size_t length = 0;
  while (text[length] != '\0') ++length;
  for (size_t i = 0; length > 0 && i < length - 1 - i; ++i) {
    char c = text[i];
    text[i] = text[length - 1 - i];
    text[length - 1 - i] = c;
  }
}
