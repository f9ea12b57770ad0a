// The test build of vdiskmount whose reads flip the first byte they
// deliver: fio's verify must find it, which shows that the fio case of the
// mount test can fail.
#include <sys/types.h>

#include <span>

#include "command.h"

namespace {

void flip_first_byte(std::span<char> bytes, off_t) {
  if (!bytes.empty()) {
    bytes[0] = static_cast<char>(bytes[0] ^ 0x01);
  }
}

}  // namespace

int main(int argc, char** argv) { return vdisk::mount::run_command(argc, argv, flip_first_byte); }
