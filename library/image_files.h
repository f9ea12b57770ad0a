// Disk seam, the whole-image files: making virtualDisk.dat, emptying it in
// place, and saving a copy of an image, for mkdisk and diskcheck. Unlike
// the image's transfers, these work on every byte of a file, the last 64
// included. Like the image's, none of the descriptors they open is 0, 1
// or 2.
#ifndef VDISK_LIBRARY_IMAGE_FILES_H_
#define VDISK_LIBRARY_IMAGE_FILES_H_

#include <span>

#include "disk_image.h"
#include "layout.h"
#include "lock.h"
#include "status.h"

namespace vdisk {

// The 65,536 bytes of a whole image file.
using ImageContents = std::span<const unsigned char, layout::kImageSize>;

// Creates the file `path` as an image of `bytes`: written whole to a
// temporary file beside it, created with mode 0666 less the umask,
// flushed to stable storage, and then linked into place, so no process
// ever sees a short image, nor a crash leaves one; the folder is flushed
// after the link. Fails with EEXIST when the name is taken (by anything, a
// dangling symbolic link included), and then writes nothing;
// ENAMETOOLONG for a path of more than PATH_MAX bytes.
Status create_image(const char* path, ImageContents bytes);

// Looks at the file that replace_image_in_place is about to rewrite.
class BeforeEmptying {
 public:
  // Called once, under the exclusive lock and before any byte changes.
  // `old` reads bytes 0 .. 65,471 of the file when it held at least 65,536
  // bytes (its writes fail with EBADF); it is null for a shorter file,
  // which does not read as an image. A failed Status stops the emptying:
  // the file is left as it is, and replace_image_in_place returns it.
  virtual Status look(DiskImage* old) = 0;

 protected:
  ~BeforeEmptying() = default;
};

// Rewrites the existing regular file `path` in place as the image of
// `bytes`, exactly 65,536 bytes, through one opening under the
// exclusive lock (a long wait for it told to `notice`), after `before` has
// looked at it. Other processes that have the file open see the new
// bytes. Fails as an opening of the image does, but a short file is no
// failure: ENOENT when it is missing, EISDIR for a directory,
// not_regular() for another kind of file, or the reason open, the lock, a
// write, fsync or ftruncate gave. A failure before the first write leaves
// the file unchanged.
Status replace_image_in_place(BeforeEmptying& before, LockWaitNotice* notice, const char* path,
                              ImageContents bytes);

// Saves `bytes` as a new file `path`, created exclusively with mode 0666
// less the umask and flushed to stable storage; a file that could not be
// written whole is removed. EEXIST when `path` is taken.
Status save_copy(const char* path, std::span<const unsigned char> bytes);

}  // namespace vdisk

#endif  // VDISK_LIBRARY_IMAGE_FILES_H_
