// The test build of vdiskmount whose reads flip the first byte they
// deliver: fio's verify must find it, which shows that the fio case of the
// mount test can fail.
#include "vdisk_fs.h"

namespace vdisk::mount {

void finish_read(std::span<char> bytes, off_t) {
  if (!bytes.empty()) {
    bytes[0] = static_cast<char>(bytes[0] ^ 0x01);
  }
}

}  // namespace vdisk::mount
