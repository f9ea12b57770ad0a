// The C interface's two text helpers, itoa and reverse, in an object file
// of their own: a program that links the static library and defines a
// function of either name itself takes this object only when it calls
// ours, so its own never clashes with the file operations.
#include "library.h"
#include "text_field.h"

extern "C" {

void itoa(int value, char* text) { vdisk::text::itoa(value, text); }

void reverse(char* text) { vdisk::text::reverse(text); }

}  // extern "C"
