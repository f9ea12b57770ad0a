// Making the empty image, for mkdisk. It calls the file table (to count
// the files of an image it replaces), the write-back and the seam's whole-image
// files, and includes no POSIX header.
#include "make_image.h"

#include <array>
#include <cassert>
#include <cerrno>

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

Status make_image_of(std::span<const FileToPut> files, bool replace, ReplaceNotice& notice,
                     LockWaitNotice* lock_notice, const char* path) {
  std::array<unsigned char, layout::kImageSize> bytes{};
  BytesImage memory(bytes);
  VDISK_TRY(with_write_back(memory, [&](DiskImage& image) {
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
  }));
  const Status created = create_image(path, bytes);
  const bool taken = created.code() == Status::Code::kSystem && created.error() == EEXIST;
  if (!replace || !taken) {
    return created;
  }
  TellWhatItHeld tell(notice);
  return replace_image_in_place(tell, lock_notice, path, bytes);
}

Status make_empty_image(bool replace, ReplaceNotice& notice, LockWaitNotice* lock_notice,
                        const char* path) {
  const Status created = create_empty_image(path);
  const bool taken = created.code() == Status::Code::kSystem && created.error() == EEXIST;
  if (!replace || !taken) {
    return created;
  }
  TellWhatItHeld tell(notice);
  return empty_image_in_place(tell, lock_notice, path);
}

}  // namespace vdisk
