// Undo and redo as diskshell makes them, for the crash and fault tests:
// the runs of bytes in which two images differ, written over an image.
#ifndef VDISK_TESTS_SUPPORT_DIFFERENCES_H_
#define VDISK_TESTS_SUPPORT_DIFFERENCES_H_

#include "disk_image.h"
#include "image_builder.h"

namespace vdisk::testing {

// Writes through `image`, in the order of their offsets, the bytes of `to`
// at each run of bytes 0 .. 65,471 in which `from` and `to` differ, a run
// ending where the metadata does: what the shell's undo writes (`from` the
// image a command left, `to` the one before it) and its redo. Stops at the
// first failure. Given a write-back, the runs go out at its flush.
Status write_differences(DiskImage& image, const Image& from, const Image& to);

}  // namespace vdisk::testing

#endif  // VDISK_TESTS_SUPPORT_DIFFERENCES_H_
