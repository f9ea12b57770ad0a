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
// When the name is free, creates the file as create_image does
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

// What keeps one file, of a name `name` and `size` bytes, off an empty
// image, in words ("a name holds at most 12 bytes"), or null when nothing
// does: an empty name, one of more than 12 bytes, or more bytes than the
// largest file holds (4,032).
const char* file_problem(const char* name, long size);

// Told each problem check_files finds: the file's name, or null for the
// set as a whole, and the problem in words.
class FileProblems {
 public:
  virtual void problem(const char* name, const char* reason) = 0;

 protected:
  ~FileProblems() = default;
};

// What keeps a set of `count` files that need `blocks` blocks in all
// (layout::blocks_for each) off an empty image, each told to `problems`
// with a null name ("11 files; an image holds at most 10"): more than ten
// files, more blocks than the 63 a slot can record. False when nothing
// does. With no more blocks than that, the chains need at most nine of
// the 100 further inodes, so no such set runs out of them.
bool set_problems(int count, int blocks, FileProblems& problems);

// True when `files` fit an empty image: file_problem for each in order,
// then set_problem, each problem told to `problems`.
bool check_files(std::span<const FileToPut> files, FileProblems& problems);

// The empty image with `files` put on it in the order given, as
// diskshell's put puts a file (created, opened, written from byte 0,
// closed), into `bytes`: the same files give the same bytes every time.
// The files must pass check_files; then nothing is printed.
void put_files(std::span<const FileToPut> files,
               std::span<unsigned char, layout::kImageSize> bytes);

// make_empty_image for an image that holds `files` (put_files), before the
// file is made or changed. The files must pass check_files.
Status make_image_of(std::span<const FileToPut> files, bool replace, ReplaceNotice& notice,
                     LockWaitNotice* lock_notice, const char* path = layout::kImageName);

}  // namespace vdisk

#endif  // VDISK_LIBRARY_MAKE_IMAGE_H_
