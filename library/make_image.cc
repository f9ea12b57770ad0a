// Making an image, empty or holding given files, and the checks that such
// files fit, for mkdisk, the calls for programs and the page. It calls the
// file table (to count the files of an image it replaces), the contents,
// the write-back and the seam's whole-image files, and includes no POSIX
// header.
#include "make_image.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bytes_image.h"
#include "contents.h"
#include "disk_image.h"
#include "file_table.h"
#include "image_files.h"
#include "write_back.h"

namespace vdisk {

namespace {

// Tells the notice what the file about to be emptied holds.
class TellWhatItHeld final : public BeforeEmptying {
 public:
  explicit TellWhatItHeld(ReplaceNotice& notice) : notice_(notice) {}
  ~TellWhatItHeld() = default;

  Status look(DiskImage* old) override {
    if (old != nullptr) {
      WriteBack cache(*old);
      int files = 0;
      const Status counted = count_files(cache, files);
      if (counted.is_ok()) {
        notice_.replacing_image(files);
        return Status::ok();
      }
      // A file cut short while this process waited for the lock is no
      // image either; any other failure leaves the file alone.
      if (counted.code() != Status::Code::kShortImage) {
        return counted;
      }
    }
    notice_.replacing_non_image();
    return Status::ok();
  }

 private:
  ReplaceNotice& notice_;
};

}  // namespace

const char* file_problem(const char* name, long size) {
  const std::size_t length = std::strlen(name);
  if (length == 0) {
    return "a file needs a name of 1 to 12 bytes";
  }
  if (length > layout::kNameSize) {
    return "a name holds at most 12 bytes";
  }
  if (size > layout::kLargestFileSize) {
    return "larger than a file on the disk can be (4032 bytes)";
  }
  return nullptr;
}

bool set_problems(int count, int blocks, FileProblems& problems) {
  static_assert(layout::kSlotBlockCount / layout::kSlotsPerInode <=
                layout::kInodeCount - layout::kEntryCount);
  char reason[96];
  bool found = false;
  if (count > layout::kEntryCount) {
    std::snprintf(reason, sizeof reason, "%d files; an image holds at most %d", count,
                  layout::kEntryCount);
    problems.problem(nullptr, reason);
    found = true;
  }
  if (blocks > layout::kSlotBlockCount) {
    std::snprintf(reason, sizeof reason,
                  "the files need %d blocks of 64 bytes; the disk holds %d for all of them", blocks,
                  layout::kSlotBlockCount);
    problems.problem(nullptr, reason);
    found = true;
  }
  return found;
}

bool check_files(std::span<const FileToPut> files, FileProblems& problems) {
  bool fit = true;
  int blocks = 0;
  for (const FileToPut& file : files) {
    const auto size = static_cast<long>(file.bytes.size());
    if (const char* problem = file_problem(file.name, size)) {
      problems.problem(file.name, problem);
      fit = false;
    } else {
      blocks += layout::blocks_for(size);
    }
  }
  return !set_problems(static_cast<int>(files.size()), blocks, problems) && fit;
}

void put_files(std::span<const FileToPut> files,
               std::span<unsigned char, layout::kImageSize> bytes) {
  std::fill(bytes.begin(), bytes.end(), 0);
  BytesImage memory(bytes);
  // An image in memory: no transfer fails.
  [[maybe_unused]] const Status put = with_write_back(memory, [&](DiskImage& image) {
    for (const FileToPut& file : files) {
      int created = -1;
      VDISK_TRY(create_file(image, file.name, created, Lines::kSilent));
      int ufid = 0;
      VDISK_TRY(open_file(image, file.name, ufid));
      int written = -1;
      VDISK_TRY(write_file(image, ufid, file.bytes.data(), static_cast<int>(file.bytes.size()), 0,
                           &written));
      int closed = -1;
      VDISK_TRY(close_file(image, ufid, closed));
      // The caller checked that every file fits.
      assert(created == 0 && ufid != 0 && written == static_cast<int>(file.bytes.size()) &&
             closed == 0);
    }
    return Status::ok();
  });
  assert(put.is_ok());
}

namespace {

// Creates the image of `bytes` at `path`, or with `replace` rewrites in
// place the file already there, after telling `notice` what it held.
Status create_or_replace(ImageContents bytes, bool replace, ReplaceNotice& notice,
                         LockWaitNotice* lock_notice, const char* path) {
  const Status created = create_image(path, bytes);
  const bool taken = created.code() == Status::Code::kSystem && created.error() == EEXIST;
  if (!replace || !taken) {
    return created;
  }
  TellWhatItHeld tell(notice);
  return replace_image_in_place(tell, lock_notice, path, bytes);
}

// The empty image: 65,536 zero bytes.
constexpr std::array<unsigned char, layout::kImageSize> kEmptyImage{};

}  // namespace

Status make_image_of(std::span<const FileToPut> files, bool replace, ReplaceNotice& notice,
                     LockWaitNotice* lock_notice, const char* path) {
  std::array<unsigned char, layout::kImageSize> bytes;
  put_files(files, bytes);
  return create_or_replace(bytes, replace, notice, lock_notice, path);
}

Status make_empty_image(bool replace, ReplaceNotice& notice, LockWaitNotice* lock_notice,
                        const char* path) {
  return create_or_replace(kEmptyImage, replace, notice, lock_notice, path);
}

}  // namespace vdisk
