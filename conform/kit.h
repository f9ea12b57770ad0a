// What vdisk-conform passes around: a call of the library, the image it
// runs on, and what a run of it gave.
#ifndef VDISK_CONFORM_KIT_H_
#define VDISK_CONFORM_KIT_H_

#include <optional>
#include <string>
#include <vector>

namespace conform {

using Bytes = std::vector<unsigned char>;
// The image a call runs on and leaves: the bytes of virtualDisk.dat, or
// none when there is no such file.
using Disk = std::optional<Bytes>;

// One call: an operation of library.h (its name, as "my_create") with its
// arguments as the driver takes them (numbers in decimal, bytes in hex),
// or one of the programs "spacereport" and "catalog" with its command line.
struct Call {
  std::string op;
  std::vector<std::string> args;
  std::string shown;  // as a person reads it: my_create("notes")
};

// What one run of a call gave.
struct Answer {
  bool built = true;       // false: the operation is not defined (result names it)
  bool timed_out = false;  // ended by the kit after its time
  int signal = 0;          // the signal that ended it, or 0
  int status = 0;          // its exit status, when it exited
  std::string out;         // standard output
  std::string result;      // the driver's lines: "result 308", "text 3000", "done"
  Disk disk;               // the image afterwards
};

}  // namespace conform

#endif  // VDISK_CONFORM_KIT_H_
