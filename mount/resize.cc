// A mounted file's writes and size changes over the library's layers. A
// grow, and a write that leaves a gap before its bytes, first run on a
// trial copy of the image: the library's own write decides whether the
// disk has the room, and the image is written only when it has.
#include "resize.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <memory>

#include "contents.h"
#include "file_table.h"
#include "inodes.h"
#include "layout.h"
#include "views.h"

namespace vdisk::mount {

namespace {

namespace L = vdisk::layout;

// An image that reads each block of the image below at its first use and
// keeps every write to itself: what an operation would leave, with nothing
// sent below.
class Trial final : public DiskImage {
 public:
  explicit Trial(DiskImage& below) : below_(below) {}
  ~Trial() = default;

  Status read(std::size_t offset, std::span<unsigned char> out) override {
    VDISK_TRY(hold(offset, out.size(), false));
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return Status::ok();
  }
  Status write(std::size_t offset, std::span<const unsigned char> data) override {
    VDISK_TRY(hold(offset, data.size(), true));
    std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
    return Status::ok();
  }
  Status read_ahead(std::span<const int> blocks) override { return below_.read_ahead(blocks); }

 private:
  // Reads the blocks of [offset, offset + size) not yet held; for a write,
  // only those it covers in part.
  Status hold(std::size_t offset, std::size_t size, bool writing) {
    if (size == 0) {
      return Status::ok();
    }
    constexpr auto kBlock = static_cast<std::size_t>(L::kBlockSize);
    for (std::size_t b = offset / kBlock; b <= (offset + size - 1) / kBlock; ++b) {
      const std::size_t begin = b * kBlock;
      const bool whole = offset <= begin && offset + size >= begin + kBlock;
      if (!held_[b] && !(writing && whole)) {
        VDISK_TRY(below_.read(begin, std::span(bytes_).subspan(begin, kBlock)));
      }
      held_[b] = true;
    }
    return Status::ok();
  }

  DiskImage& below_;
  std::array<unsigned char, L::kUsedSize> bytes_;
  std::array<bool, L::kLastBlock> held_{};
};

// Whether entry `index` holds a file in use with its own ufid, and the
// file's size, 64 bytes a block.
Status sound_file(DiskImage& image, int index, bool& sound, std::int64_t& size) {
  Entry entry;
  Chain chain;
  int blocks;
  VDISK_TRY(read_entry(image, index, entry));
  VDISK_TRY(walk_entry_chain(image, index, chain));
  VDISK_TRY(count_listed_slots(image, chain, blocks));
  sound = entry.in_use() && has_own_ufid(index, entry);
  size = std::int64_t{blocks} * L::kBlockSize;
  return Status::ok();
}

// The write of the library, on the trial copy first when `try_first`:
// `written` is -1, or 0 with the image untouched, when the trial stored
// fewer than `enough` bytes.
Status write_if_room(DiskImage& image, int index, const unsigned char* data, int length,
                     int position, bool try_first, int enough, int& written) {
  if (try_first) {
    auto trial = std::make_unique<Trial>(image);
    VDISK_TRY(write_entry_file(*trial, index, data, length, position, &written));
    if (written < enough) {
      written = written < 0 ? -1 : 0;
      return Status::ok();
    }
  }
  return write_entry_file(image, index, data, length, position, &written);
}

constexpr std::array<unsigned char, L::kLargestFileSize> kZeros{};

// The bytes of `size` rounded up to whole blocks.
std::size_t whole_blocks(std::int64_t size) {
  return static_cast<std::size_t>((size + L::kBlockSize - 1) / L::kBlockSize * L::kBlockSize);
}

}  // namespace

Status resize_file(DiskImage& image, int index, std::int64_t size, Outcome& outcome) {
  outcome = Outcome::kNoFile;
  bool sound;
  std::int64_t now;
  VDISK_TRY(sound_file(image, index, sound, now));
  if (!sound) {
    return Status::ok();
  }
  if (size < 0) {
    outcome = Outcome::kInvalid;
    return Status::ok();
  }
  if (size <= now) {
    int result;
    VDISK_TRY(truncate_entry_file(image, index, static_cast<int>(size), result));
    outcome = result == 0 ? Outcome::kDone : Outcome::kNoFile;
    return Status::ok();
  }
  if (size > L::kLargestFileSize) {
    outcome = Outcome::kTooLarge;
    return Status::ok();
  }
  // All the zeros or none: a truncate that fails leaves the file as it was.
  const auto length = static_cast<int>(size - now);
  int written;
  VDISK_TRY(write_if_room(image, index, kZeros.data(), length, static_cast<int>(now), true, length,
                          written));
  outcome = written < 0 ? Outcome::kNoFile : written < length ? Outcome::kNoRoom : Outcome::kDone;
  return Status::ok();
}

Status write_at(DiskImage& image, int index, std::span<const unsigned char> data,
                std::int64_t position, int& written, Outcome& outcome) {
  written = -1;
  outcome = Outcome::kInvalid;
  if (position < 0) {
    return Status::ok();
  }
  outcome = Outcome::kNoFile;
  if (position >= L::kLargestFileSize) {
    outcome = Outcome::kTooLarge;
    return Status::ok();
  }
  bool sound;
  std::int64_t now;
  VDISK_TRY(sound_file(image, index, sound, now));
  if (!sound) {
    return Status::ok();
  }
  // A write that stores only part of its bytes returns their count, which
  // a write may; so a longer one than an int counts is cut.
  const int length = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
  // Blocks between the end and the block of `position` would be filled
  // with zeros before any of the bytes land: try first whether one does.
  const bool gap = position / L::kBlockSize > now / L::kBlockSize;
  VDISK_TRY(write_if_room(image, index, data.data(), length, static_cast<int>(position), gap,
                          std::min(length, 1), written));
  outcome = written < 0                  ? Outcome::kNoFile
            : written == 0 && length > 0 ? Outcome::kNoRoom
                                         : Outcome::kDone;
  return Status::ok();
}

Outcome resize_bytes(std::string& bytes, std::int64_t size) {
  if (size < 0) {
    return Outcome::kInvalid;
  }
  if (size > static_cast<std::int64_t>(bytes.size()) && size > L::kLargestFileSize) {
    return Outcome::kTooLarge;
  }
  bytes.resize(whole_blocks(size), '\0');
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(size), bytes.end(), '\0');
  return Outcome::kDone;
}

Outcome write_bytes(std::string& bytes, std::span<const unsigned char> data, std::int64_t position,
                    int& written) {
  written = -1;
  if (position < 0) {
    return Outcome::kInvalid;
  }
  if (position >= L::kLargestFileSize) {
    return Outcome::kTooLarge;
  }
  const std::int64_t limit =
      std::max<std::int64_t>(L::kLargestFileSize, static_cast<std::int64_t>(bytes.size()));
  const std::int64_t end = std::min(
      position + static_cast<std::int64_t>(std::min<std::size_t>(data.size(), INT_MAX)), limit);
  if (end > static_cast<std::int64_t>(bytes.size())) {
    bytes.resize(whole_blocks(end), '\0');
  }
  std::copy_n(data.begin(), end - position, bytes.begin() + static_cast<std::ptrdiff_t>(position));
  written = static_cast<int>(end - position);
  return Outcome::kDone;
}

}  // namespace vdisk::mount
