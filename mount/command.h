// vdiskmount's command line, for its program and for the test build whose
// reads are changed on purpose.
#ifndef VDISK_MOUNT_COMMAND_H_
#define VDISK_MOUNT_COMMAND_H_

#include <sys/types.h>

#include <span>

namespace vdisk::mount {

// Runs vdiskmount with `argc` and `argv` as main has them: reads the
// options, checks the image, mounts it, and returns the exit status.
// `finish_read`, when given, sees each read's bytes before they go to the
// kernel, and may change them (the test build flips one, to show that the
// fio check can fail); vdiskmount gives none.
int run_command(int argc, char** argv, void (*finish_read)(std::span<char> bytes, off_t offset));

}  // namespace vdisk::mount

#endif  // VDISK_MOUNT_COMMAND_H_
