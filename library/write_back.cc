// Disk seam, the write-back: WriteBack over any DiskImage. It calls only
// the image below it and includes no POSIX header.
#include "write_back.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

namespace vdisk {

namespace {

// Bits lo .. hi - 1 of a 64-bit mask.
constexpr std::uint64_t bits(int lo, int hi) {
  const std::uint64_t below_hi = hi >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << hi) - 1;
  return below_hi & ~((std::uint64_t{1} << lo) - 1);
}

int lowest(std::uint64_t mask) { return std::countr_zero(mask); }
int highest(std::uint64_t mask) { return 63 - std::countl_zero(mask); }

// The mask of the kept blocks that bytes [offset, end) touch.
std::uint64_t kept_blocks_of(std::size_t offset, std::size_t end) {
  const auto first = static_cast<int>((offset - layout::kMetadataSize) / layout::kBlockSize);
  const auto last = static_cast<int>((end - 1 - layout::kMetadataSize) / layout::kBlockSize);
  return bits(first, last + 1);
}

// Copies `n` bytes, kSize <= n <= 2 * kSize, as two copies of kSize that
// overlap.
template <std::size_t kSize>
void copy_overlapping(unsigned char* to, const unsigned char* from, std::size_t n) {
  std::memcpy(to, from, kSize);
  std::memcpy(to + n - kSize, from + n - kSize, kSize);
}

// Copies `n` bytes. Most transfers of the layers are fields of 1 to 18
// bytes, which copies of a fixed size move in a few instructions, where a
// call of memcpy costs more.
void copy_bytes(unsigned char* to, const unsigned char* from, std::size_t n) {
  if (n >= 16 && n <= 32) {
    copy_overlapping<16>(to, from, n);
  } else if (n >= 8 && n < 16) {
    copy_overlapping<8>(to, from, n);
  } else if (n >= 4 && n < 8) {
    copy_overlapping<4>(to, from, n);
  } else if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) {
      to[i] = from[i];
    }
  } else {
    std::memcpy(to, from, n);
  }
}

}  // namespace

WriteBack::~WriteBack() {
  if (pending_ != 0 || !bitmap_changed_.empty() || !rest_changed_.empty()) {
    (void)flush();
  }
}

Status WriteBack::read_below(std::size_t offset, std::span<unsigned char> out) {
  const Status status = below_.read(offset, out);
  read_failed_ = read_failed_ || !status.is_ok();
  return status;
}

Status WriteBack::load() {
  if (!loaded_) {
    VDISK_TRY(read_below(0, on_image_));
    bytes_ = on_image_;
    loaded_ = true;
  }
  return Status::ok();
}

Status WriteBack::fetch(std::uint64_t wanted) {
  std::uint64_t missing = wanted & ~held_;
  while (missing != 0) {
    // From the lowest missing block to the highest one before the next
    // block whose new contents are not sent yet, which a read would undo.
    // Blocks held between them are read again: they are as the image has
    // them.
    const int lo = lowest(missing);
    const std::uint64_t unsent_after = pending_ & bits(lo, 64);
    const int limit = unsent_after == 0 ? kKeptBlocks : lowest(unsent_after);
    const int hi = highest(missing & bits(lo, limit));
    const std::size_t at = std::size_t{static_cast<unsigned>(lo)} * layout::kBlockSize;
    const std::size_t size = std::size_t{static_cast<unsigned>(hi - lo + 1)} * layout::kBlockSize;
    VDISK_TRY(read_below(kKeptOffset + at, std::span(blocks_).subspan(at, size)));
    held_ |= bits(lo, hi + 1);
    missing &= ~bits(lo, hi + 1);
  }
  return Status::ok();
}

Status WriteBack::read_kept(std::size_t offset, std::span<unsigned char> out) {
  VDISK_TRY(fetch(kept_blocks_of(offset, offset + out.size())));
  std::memcpy(out.data(), blocks_.data() + (offset - kKeptOffset), out.size());
  return Status::ok();
}

Status WriteBack::write_kept(std::size_t offset, std::span<const unsigned char> data) {
  const std::size_t end = offset + data.size();
  const std::uint64_t touched = kept_blocks_of(offset, end);
  // A block written in part keeps the rest of its bytes.
  std::uint64_t partial = 0;
  if ((offset - kKeptOffset) % layout::kBlockSize != 0) {
    partial |= kept_blocks_of(offset, offset + 1);
  }
  if ((end - kKeptOffset) % layout::kBlockSize != 0) {
    partial |= kept_blocks_of(end - 1, end);
  }
  if (partial != 0) {
    VDISK_TRY(fetch(partial));
  }
  std::memcpy(blocks_.data() + (offset - kKeptOffset), data.data(), data.size());
  held_ |= touched;
  pending_ |= touched;
  return Status::ok();
}

Status WriteBack::read(std::size_t offset, std::span<unsigned char> out) {
  assert(layout::in_used_range(offset, out.size()));
  if (loaded_ && offset + out.size() <= layout::kMetadataSize) {  // the layers' many small reads
    copy_bytes(out.data(), bytes_.data() + offset, out.size());
    return Status::ok();
  }
  return read_parts(offset, out);
}

Status WriteBack::read_parts(std::size_t offset, std::span<unsigned char> out) {
  const std::size_t end = offset + out.size();
  std::size_t at = offset;
  if (at < layout::kMetadataSize) {
    VDISK_TRY(load());
    const std::size_t to = std::min(end, layout::kMetadataSize);
    std::memcpy(out.data(), bytes_.data() + at, to - at);
    at = to;
  }
  if (at < end && at < kKeptEnd) {
    const std::size_t to = std::min(end, kKeptEnd);
    VDISK_TRY(read_kept(at, out.subspan(at - offset, to - at)));
    at = to;
  }
  if (at < end) {
    VDISK_TRY(read_below(at, out.subspan(at - offset)));
  }
  return Status::ok();
}

Status WriteBack::write(std::size_t offset, std::span<const unsigned char> data) {
  assert(layout::in_used_range(offset, data.size()));
  const std::size_t end = offset + data.size();
  if (stopped_) {
    return failure_;
  }
  if (loaded_ && end <= layout::kMetadataSize) {  // the layers' many small writes
    copy_bytes(bytes_.data() + offset, data.data(), data.size());
    note_changed(offset, end);
    return Status::ok();
  }
  if (offset >= kKeptOffset && end <= kKeptEnd && data.size() == layout::kBlockSize &&
      (offset - kKeptOffset) % layout::kBlockSize == 0) {  // a whole block of a file
    std::memcpy(blocks_.data() + (offset - kKeptOffset), data.data(), layout::kBlockSize);
    const std::uint64_t block = std::uint64_t{1} << ((offset - kKeptOffset) / layout::kBlockSize);
    held_ |= block;
    pending_ |= block;
    return Status::ok();
  }
  return write_parts(offset, data);
}

Status WriteBack::write_parts(std::size_t offset, std::span<const unsigned char> data) {
  const std::size_t end = offset + data.size();
  std::size_t at = offset;
  if (at < layout::kMetadataSize) {
    // The copy is read first, so that flush() knows what each byte was.
    VDISK_TRY(load());
    const std::size_t to = std::min(end, layout::kMetadataSize);
    std::memcpy(bytes_.data() + at, data.data(), to - at);
    note_changed(at, to);
    at = to;
  }
  if (at < end && at < kKeptEnd) {
    const std::size_t to = std::min(end, kKeptEnd);
    VDISK_TRY(write_kept(at, data.subspan(at - offset, to - at)));
    at = to;
  }
  if (at < end) {
    VDISK_TRY(send(at, data.subspan(at - offset)));
  }
  return Status::ok();
}

Status WriteBack::read_ahead(std::span<const int> blocks) {
  std::uint64_t wanted = 0;
  for (const int block : blocks) {
    if (block >= kFirstKept && block < kFirstKept + kKeptBlocks) {
      wanted |= std::uint64_t{1} << (block - kFirstKept);
    }
  }
  return fetch(wanted);
}

Status WriteBack::send(std::size_t offset, std::span<const unsigned char> bytes) {
  if (stopped_) {
    return failure_;
  }
  const Status status = below_.write(offset, bytes);
  if (!status.is_ok()) {
    stopped_ = true;
    failure_ = status;
  }
  return status;
}

Status WriteBack::fill_gaps() {
  if (pending_ == 0 || read_failed_) {
    return Status::ok();  // after a failed read, nothing more is read
  }
  const std::uint64_t gaps = bits(lowest(pending_), highest(pending_) + 1) & ~held_;
  if (gaps == 0) {
    return Status::ok();
  }
  // From the first block missing to the last, into a copy of its own: the
  // blocks between them may hold new contents.
  const int lo = lowest(gaps);
  const int hi = highest(gaps);
  const std::size_t at = std::size_t{static_cast<unsigned>(lo)} * layout::kBlockSize;
  const std::size_t size = std::size_t{static_cast<unsigned>(hi - lo + 1)} * layout::kBlockSize;
  std::array<unsigned char, kKeptEnd - kKeptOffset> read;
  VDISK_TRY(read_below(kKeptOffset + at, std::span(read).first(size)));
  for (int k = lo; k <= hi; ++k) {
    if ((gaps >> k & 1) != 0) {
      const std::size_t from = std::size_t{static_cast<unsigned>(k - lo)} * layout::kBlockSize;
      std::memcpy(blocks_.data() + at + from, read.data() + from, layout::kBlockSize);
    }
  }
  held_ |= gaps;
  return Status::ok();
}

std::uint64_t WriteBack::left_free() const {
  // Block n is bit n - 1 of the bitmap counted from bit 0 of byte 0, so
  // the kept blocks are a run of bits: gathered a byte at a time.
  constexpr int kFirstBit = kFirstKept - 1;
  constexpr int kLastBit = kFirstBit + kKeptBlocks - 1;
  std::uint64_t allocated = 0;
  for (int b = kFirstBit / 8; b <= kLastBit / 8; ++b) {
    const std::uint64_t byte = bytes_[static_cast<std::size_t>(b)];
    const int shift = b * 8 - kFirstBit;
    allocated |= shift >= 0 ? byte << shift : byte >> -shift;
  }
  return ~allocated & bits(0, kKeptBlocks);
}

Status WriteBack::send_blocks(std::uint64_t group) {
  std::uint64_t to_send = pending_ & group;
  while (to_send != 0) {
    // A run of blocks to send reaches over held blocks that have not
    // changed, up to the first block the copy does not hold or whose new
    // contents wait for another phase.
    const int lo = lowest(to_send);
    const std::uint64_t stop = (~held_ | (pending_ & ~group)) & bits(lo, 64);
    const int limit = stop == 0 ? kKeptBlocks : lowest(stop);
    const int hi = highest(to_send & bits(lo, limit));
    const std::size_t at = std::size_t{static_cast<unsigned>(lo)} * layout::kBlockSize;
    const std::size_t size = std::size_t{static_cast<unsigned>(hi - lo + 1)} * layout::kBlockSize;
    VDISK_TRY(send(kKeptOffset + at, std::span(blocks_).subspan(at, size)));
    pending_ &= ~bits(lo, hi + 1);
    to_send &= ~bits(lo, hi + 1);
  }
  return Status::ok();
}

WriteBack::Span WriteBack::trimmed(Span changed) const {
  while (!changed.empty() && bytes_[changed.begin] == on_image_[changed.begin]) {
    ++changed.begin;
  }
  while (!changed.empty() && bytes_[changed.end - 1] == on_image_[changed.end - 1]) {
    --changed.end;
  }
  return changed;
}

Status WriteBack::send_metadata() {
  const Span rest = trimmed(rest_changed_);
  if (!rest.empty()) {
    // The bits that come on go with the table and inodes, in one transfer
    // from the first byte that gains one: the bitmap lies before the table,
    // so a transfer that lands only in its first bytes has set the bits
    // before any slot names their blocks, and the metadata lies within one
    // page, which a killed process writes whole or not at all. Bits that go
    // are kept here, for the last phase.
    std::size_t begin = rest.begin;
    for (std::size_t i = bitmap_changed_.begin; i < bitmap_changed_.end; ++i) {
      if ((bytes_[i] & ~on_image_[i]) != 0) {
        begin = i;
        break;
      }
    }
    // The transfer is put together in the image's copy and sent from
    // there (after a failed one nothing reads that copy again). Outside the
    // bits that changed, the two copies agree.
    const std::size_t merged = std::max(begin, bitmap_changed_.end);
    for (std::size_t i = begin; i < merged; ++i) {
      on_image_[i] |= bytes_[i];
    }
    std::memcpy(on_image_.data() + merged, bytes_.data() + merged, rest.end - merged);
    VDISK_TRY(send(begin, std::span(on_image_).subspan(begin, rest.end - begin)));
  }
  rest_changed_ = {};
  // The bitmap as the operation left it: with the table and inodes sent,
  // the bits that go are named by no slot.
  const Span bitmap = trimmed(bitmap_changed_);
  if (!bitmap.empty()) {
    const std::size_t size = bitmap.end - bitmap.begin;
    std::memcpy(on_image_.data() + bitmap.begin, bytes_.data() + bitmap.begin, size);
    VDISK_TRY(send(bitmap.begin, std::span(on_image_).subspan(bitmap.begin, size)));
  }
  bitmap_changed_ = {};
  return Status::ok();
}

Status WriteBack::flush() {
  if (stopped_) {
    return failure_;
  }
  // New blocks apart from each other go in one transfer once the blocks
  // between them are held. When those cannot be read, nothing is sent, as
  // when the first write fails.
  if (const Status filled = fill_gaps(); !filled.is_ok()) {
    stopped_ = true;
    failure_ = filled;
    return filled;
  }
  // The contents of a block that the bitmap leaves free go last: until its
  // bit is cleared a slot may still name it, and its new bytes (undo puts
  // back what a deleted file left there) must never be a file's.
  const std::uint64_t free = loaded_ ? left_free() : 0;
  VDISK_TRY(send_blocks(~free));
  VDISK_TRY(send_metadata());
  return send_blocks(free);
}

Status write_runs(DiskImage& image, std::span<const ByteRun> runs) {
  for (const ByteRun& run : runs) {
    VDISK_TRY(image.write(run.offset, run.bytes));
  }
  return Status::ok();
}

}  // namespace vdisk
