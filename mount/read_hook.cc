// A read of the mount delivers the image's bytes as they are.
#include "vdisk_fs.h"

namespace vdisk::mount {

void finish_read(std::span<char>, off_t) {}

}  // namespace vdisk::mount
