// Disk seam, the write-back: one operation's copy of the image's metadata
// and of the blocks a file can hold, sent to the image in phases.
//
// Every public operation wraps its PosixDiskImage in a WriteBack, hands it
// to the layers, which read and write field by field as they always do,
// and then calls flush(): the many small reads cost one transfer, and the
// many small writes one transfer for each kind of region they change, in
// the order that keeps a crash harmless.
#ifndef VDISK_LIBRARY_WRITE_BACK_H_
#define VDISK_LIBRARY_WRITE_BACK_H_

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "disk_image.h"
#include "layout.h"
#include "status.h"

namespace vdisk {

// Keeps bytes 0 .. 2,303 (bitmap, file table, inodes), read in one
// transfer at the first use, and the blocks 37 .. 99 that it has read or
// been given. Writes of those bytes stay here until flush(); a write of
// any other block goes through at once (block contents come first in
// every order below, so sending them early changes nothing). A failed
// transfer below comes back as it was, and after a failed write nothing
// more is written.
//
// flush() sends what changed since the last flush in five phases:
//   1. the contents of the blocks that the bitmap leaves allocated;
//   2. the bitmap bits that come on, each byte as the image had it with
//      those bits set;
//   3. the file table and the inodes;
//   4. the bitmap as the operation left it: the bits that go;
//   5. the contents of the blocks that it leaves free.
// So a block is marked allocated before any slot names it, and no slot
// names a block any more when its bit is cleared: a crash between phases
// leaves at worst blocks marked allocated that no file lists. And a block
// that a slot stops naming gets new bytes only once it is free, so no file
// ever holds bytes that are not its own (the library's operations never
// write a block they leave free; undo puts back what a free block held).
// Each phase
// is one transfer, changes that lie apart going with the bytes between
// them, which the copy knows; blocks between new ones that it lacks are
// read first, in one transfer, and when that read fails nothing is sent.
// Phases 2 and 3 share one transfer, since the bitmap lies before the
// table (a transfer cut short lands its first bytes) and all the metadata
// within one page (which a killed process writes whole or not at all). So
// an operation writes at most three times, and four when it also changes
// free blocks. An operation that fails part way is flushed too, and the
// image holds what it had done.
class WriteBack final : public DiskImage {
 public:
  explicit WriteBack(DiskImage& below) : below_(below) {}
  // Flushes what is still pending; the status of that is lost, so every
  // operation calls flush() itself (with_write_back does).
  ~WriteBack();

  Status read(std::size_t offset, std::span<unsigned char> out) override;
  Status write(std::size_t offset, std::span<const unsigned char> data) override;
  Status read_ahead(std::span<const int> blocks) override;

  // Sends the pending changes in phases; the first failure comes back and
  // ends all writing.
  Status flush();

 private:
  static constexpr int kFirstKept = layout::kFirstDataBlock;
  static constexpr int kKeptBlocks = layout::kSlotBlockCount;        // 63
  static constexpr std::size_t kKeptOffset = layout::kMetadataSize;  // block 37's
  static constexpr std::size_t kKeptEnd =
      kKeptOffset + std::size_t{kKeptBlocks} * layout::kBlockSize;
  static_assert(kKeptOffset == layout::block_offset(kFirstKept));
  static_assert(kKeptBlocks <= 64, "one bit a kept block in a 64-bit mask");

  // A range of bytes that the metadata copy holds changed, [begin, end).
  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool empty() const { return begin >= end; }
    void add(std::size_t from, std::size_t to) {
      const bool first = empty();
      begin = first ? from : std::min(begin, from);
      end = first ? to : std::max(end, to);
    }
  };

  Status load();
  // A read of the image below; a failure is remembered.
  Status read_below(std::size_t offset, std::span<unsigned char> out);
  // Reads the blocks between new ones that the copy does not hold.
  Status fill_gaps();
  // read and write for what their quick cases leave: the first use of the
  // metadata, and ranges that reach past it other than one whole block.
  Status read_parts(std::size_t offset, std::span<unsigned char> out);
  Status write_parts(std::size_t offset, std::span<const unsigned char> data);
  // Notes that metadata bytes [from, to) may have changed.
  void note_changed(std::size_t from, std::size_t to) {
    if (from < layout::kTableOffset) {
      bitmap_changed_.add(from, std::min(to, layout::kTableOffset));
    }
    if (to > layout::kTableOffset) {
      rest_changed_.add(std::max(from, layout::kTableOffset), to);
    }
  }
  Status read_kept(std::size_t offset, std::span<unsigned char> out);
  Status write_kept(std::size_t offset, std::span<const unsigned char> data);
  // Reads the kept blocks of `wanted` that the copy lacks, in as few
  // transfers as the blocks given but not yet sent allow.
  Status fetch(std::uint64_t wanted);
  Status send(std::size_t offset, std::span<const unsigned char> bytes);
  // The kept blocks whose bits the operation leaves clear.
  std::uint64_t left_free() const;
  // Sends the pending blocks of `group`.
  Status send_blocks(std::uint64_t group);
  Status send_metadata();
  // The range of `changed` that differs from what the image holds.
  Span trimmed(Span changed) const;

  DiskImage& below_;
  bool loaded_ = false;
  bool read_failed_ = false;       // a read below failed: flush() then reads nothing
  bool stopped_ = false;           // a write failed, or the flush: nothing more is written
  Status failure_ = Status::ok();  // that failure
  // The metadata as the image holds it (as read, then as each phase left
  // it) and as the operation has made it.
  std::array<unsigned char, layout::kMetadataSize> on_image_;
  std::array<unsigned char, layout::kMetadataSize> bytes_;
  Span bitmap_changed_;
  Span rest_changed_;  // the file table and the inodes
  // Blocks 37 .. 99, bit k for block 37 + k: held here, and held but not
  // yet sent.
  std::array<unsigned char, kKeptEnd - kKeptOffset> blocks_;
  std::uint64_t held_ = 0;
  std::uint64_t pending_ = 0;
};

// A run of bytes to put on the image: `bytes` at `offset`, within bytes
// 0 .. 65,471.
struct ByteRun {
  std::size_t offset;
  std::span<const unsigned char> bytes;
};

// Writes each run through `image`, in order, stopping at the first
// failure. Given a WriteBack, the runs go out at its flush as any
// operation's changes do, in its one crash order: undo's and redo's runs,
// diskcheck's repairs.
Status write_runs(DiskImage& image, std::span<const ByteRun> runs);

// Runs `work` on a WriteBack over `below` and flushes it: the failure of
// the work, if any, else that of the flush.
template <typename Work>
Status with_write_back(DiskImage& below, Work&& work) {
  WriteBack image(below);
  const Status done = work(static_cast<DiskImage&>(image));
  const Status sent = image.flush();
  return done.is_ok() ? sent : done;
}

}  // namespace vdisk

#endif  // VDISK_LIBRARY_WRITE_BACK_H_
