// Making the empty image: mkdisk's one call into the library. It stands
// above the file table, which it asks how many files an image it replaces
// lists, and the seam's whole-image files, which make and empty the file.
#ifndef VDISK_LIBRARY_MAKE_IMAGE_H_
#define VDISK_LIBRARY_MAKE_IMAGE_H_

#include <span>

#include "layout.h"
#include "lock.h"
#include "status.h"

namespace vdisk {

// Told what an existing file held, once, before make_empty_image empties
// it: under the exclusive lock, before any byte of it changes.
class ReplaceNotice {
 public:
  // The file reads as an image whose table lists `files` files, 0 .. 10.
  virtual void replacing_image(int files) = 0;
  // The file is shorter than 65,536 bytes, so it does not read as an image.
  virtual void replacing_non_image() = 0;

 protected:
  ~ReplaceNotice() = default;
};

// Makes the file `path` (virtualDisk.dat in the working directory unless
// given) the empty image, 65,536 zero bytes, and prints nothing itself.
//
// When the name is free, creates the file as create_empty_image does
// (image_files.h); `notice` is not told. When the name is taken and
// `replace` is false, fails with EEXIST and touches nothing. When it is
// taken and `replace` is true, empties the existing regular file in place
// through one opening, under the exclusive lock (a long wait for it told
// to `lock_notice`), after telling `notice` what it held. A file that
// cannot be opened (ENOENT for a dangling symbolic link, EACCES, ...), a
// directory (EISDIR), another kind of file (not_regular()) or an image
// whose table cannot be read gives that failure; then `notice` is not
// told and nothing is written. A failure while emptying comes back too.
Status make_empty_image(bool replace, ReplaceNotice& notice, LockWaitNotice* lock_notice,
                        const char* path = layout::kImageName);

// A file to put on a new image: its name (1 to 12 bytes, NUL-terminated)
// and its bytes.
struct FileToPut {
  const char* name;
  std::span<const unsigned char> bytes;
};

// make_empty_image for an image that holds `files`, put in the order given
// as diskshell's put puts a file (created, opened, written from byte 0,
// closed), before the file is made or changed: so the same files give the
// same bytes every time. The caller has checked that they fit an empty
// image: at most ten, names of 1 to 12 bytes, and their blocks
// (layout::blocks_for) within the 63 a slot can record; then nothing is
// printed.
Status make_image_of(std::span<const FileToPut> files, bool replace, ReplaceNotice& notice,
                     LockWaitNotice* lock_notice, const char* path = layout::kImageName);

}  // namespace vdisk

#endif  // VDISK_LIBRARY_MAKE_IMAGE_H_
