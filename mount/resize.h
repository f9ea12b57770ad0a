// A mounted file's writes and size changes, apart from FUSE: on the image,
// through the library's layers in the one opening of a request, and on the
// bytes of a removed file that the mount keeps in memory. A change that
// cannot be made as asked is refused before it changes anything.
#ifndef VDISK_MOUNT_RESIZE_H_
#define VDISK_MOUNT_RESIZE_H_

#include <cstdint>
#include <span>
#include <string>

#include "disk_image.h"

namespace vdisk::mount {

enum class Outcome {
  kDone,      // made: a write may have stored only part of its bytes
  kNoFile,    // the entry is free, or its ufid field is not its own
  kTooLarge,  // it reaches past the largest file, byte 4,032
  kNoRoom,    // the disk has no room for any of it (a write) or all of it
  kInvalid,   // a negative size or position
};

// Gives the file in use at entry `index` (0 .. 9) the size `size`, in
// whole blocks as every file has. A cut is the library's
// truncate_file: the blocks wholly past `size` are freed and the rest of
// the last one kept reads as zeros. A grow writes zeros from the file's
// end: past byte 4,032 it is kTooLarge, and when the disk lacks a block a
// slot can record or a further inode that it needs it is kNoRoom, both
// before anything is written. A free or damaged entry is kNoFile, and a
// negative size kInvalid: nothing is written. Neither reads nor writes the entry's open flag.
// Prints the library's lines of the write (a full disk), and of the trial
// that precedes a grow.
Status resize_file(DiskImage& image, int index, std::int64_t size, Outcome& outcome);

// Writes `data` at `position` of the file in use at entry
// `index`, as the library's write_entry_file does: `written` receives the
// number of bytes stored, fewer than data.size() when the disk ran out of
// room part way, and the file keeps them. A write that would store none of
// its bytes, only the zeros of the gap between the file's end and
// `position`, stores nothing at all: kNoRoom, `written` 0. A position at
// or past byte 4,032 is kTooLarge, a free or damaged entry kNoFile and a
// negative position kInvalid, each with `written` -1 and nothing written. Neither reads nor writes
// the entry's open flag.
Status write_at(DiskImage& image, int index, std::span<const unsigned char> data,
                std::int64_t position, int& written, Outcome& outcome);

// The same two on `bytes`, a removed file's bytes in whole blocks, where
// no room runs out: a grow or a write reaches at most byte 4,032 (or the
// end of a longer file that a damaged image gave), a write's `written`
// counts the bytes stored before that end, and kTooLarge and kInvalid
// change nothing.
Outcome resize_bytes(std::string& bytes, std::int64_t size);
Outcome write_bytes(std::string& bytes, std::span<const unsigned char> data, std::int64_t position,
                    int& written);

}  // namespace vdisk::mount

#endif  // VDISK_MOUNT_RESIZE_H_
