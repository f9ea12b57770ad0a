// File table layer: the name layer over the ten entries. It calls the
// inode layer to clear chains and the text layer for every number.
#include "file_table.h"

#include <cstdio>
#include <cstring>

#include "inodes.h"
#include "messages.h"
#include "text_field.h"

namespace vdisk {

using layout::kEntrySize;
using layout::kNameSize;

// The field holds a terminating zero only when the name is shorter than it. "notes" gives 5, while
// a name that fills all 12 bytes has no zero to find and gives 12, so code using the name must go
// by this length.
std::size_t Entry::name_length() const {
  const void* nul = std::memchr(name.data(), 0, name.size());
  return nul != nullptr
             ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - name.data())
             : name.size();
}

// One transfer fetches the whole entry, which is then split: the name is copied as raw bytes, and
// the two numbers are parsed from their text fields. A failed read returns before `entry` is
// touched.
Status read_entry(DiskImage& image, int index, Entry& entry) {
  std::array<unsigned char, kEntrySize> raw;
  VDISK_TRY(image.read(layout::entry_offset(index), raw));
  std::memcpy(entry.name.data(), raw.data(), kNameSize);
  entry.ufid =
      text::parse_field(std::span(raw).subspan(layout::kUfidFieldOffset, layout::kUfidFieldSize));
  entry.open_flag =
      text::parse_field(std::span(raw).subspan(layout::kOpenFlagOffset, layout::kOpenFlagSize));
  return Status::ok();
}

namespace {

// Comparing lengths first keeps "ab" from matching "abc", and keeps memcmp inside the name field,
// since name_length() is at most the field's size.
bool name_equals(const Entry& entry, const char* name, std::size_t length) {
  return entry.name_length() == length && std::memcmp(entry.name.data(), name, length) == 0;
}

// The whole-name test: a caller's name longer than a name field never
// matches, and no more than 13 of its bytes are looked at.
bool has_whole_name(const Entry& entry, const char* name) {
  if (name == nullptr) {
    return false;
  }
  // Looking one byte past the field's size tells a name that just fits from one that is too long:
  // 12 bytes gives 12 and may match, 13 or more gives 13 and is refused.
  const std::size_t length = strnlen(name, kNameSize + 1);
  return length <= kNameSize && name_equals(entry, name, length);
}

// The entry as one 18-byte write: name field, ufid field, open flag.
Status write_entry(DiskImage& image, int index, const char* name, std::size_t name_length,
                   int ufid) {
  // Starting from zeros pads a short name and clears what the entry held before. `name_length`
  // must not exceed the name field, as the copy below does not check it.
  std::array<unsigned char, kEntrySize> raw{};
  std::memcpy(raw.data(), name, name_length);
  auto fields = std::span(raw);
  (void)text::format_field(ufid, fields.subspan(layout::kUfidFieldOffset, layout::kUfidFieldSize));
  (void)text::format_field(0, fields.subspan(layout::kOpenFlagOffset, layout::kOpenFlagSize));
  return image.write(layout::entry_offset(index), raw);
}

// Writes the flag's own bytes alone, leaving the name and ufid as they are on disk.
Status write_open_flag(DiskImage& image, int index, int flag) {
  return text::write_field(image, layout::entry_offset(index) + layout::kOpenFlagOffset,
                           layout::kOpenFlagSize, flag);
}

}  // namespace

// Takes the first entry that is free or already bears the name, so creating over an existing name
// empties that file and reuses its entry. `result` stays -1 when no entry qualifies or a step
// fails.
Status create_file(DiskImage& image, const char* name, int& result, Lines lines) {
  result = -1;
  if (name == nullptr) {
    return Status::ok();
  }
  // A longer name is cut to its first 12 bytes, and the cut form is what gets compared and stored.
  const std::size_t length = strnlen(name, kNameSize);
  for (int i = 0; i < layout::kEntryCount; ++i) {
    Entry entry;
    VDISK_TRY(read_entry(image, i, entry));
    if (!entry.in_use() || name_equals(entry, name, length)) {
      // The chain goes first: a crash after it leaves the old entry with an
      // empty file, never a new entry over an old file's blocks.
      VDISK_TRY(clear_inode(image, get_ufid(i), lines));
      // The ufid comes from the entry's index, not from the field just read, so the chain cleared
      // and the number stored agree whatever the entry held.
      VDISK_TRY(write_entry(image, i, name, length, get_ufid(i)));
      result = 0;
      return Status::ok();
    }
  }
  return Status::ok();
}

Status find_file(DiskImage& image, const char* name, int& index) {
  // Set before the first read, so callers may pass an uninitialised index and test for a negative
  // value.
  index = -1;
  for (int i = 0; i < layout::kEntryCount; ++i) {
    Entry entry;
    VDISK_TRY(read_entry(image, i, entry));
    if (entry.in_use() && has_whole_name(entry, name)) {
      index = i;
      return Status::ok();
    }
  }
  return Status::ok();
}

Status delete_file(DiskImage& image, const char* name, int& result, Lines lines) {
  result = -1;
  int i;
  VDISK_TRY(find_file(image, name, i));
  if (i < 0) {
    if (lines == Lines::kPrinted) {
      std::puts(messages::kNoSuchName);
    }
    return Status::ok();
  }
  // The chain is cleared while the entry still names the file. If this fails, the entry is intact
  // and the delete can be repeated.
  VDISK_TRY(clear_inode(image, get_ufid(i), lines));
  VDISK_TRY(write_entry(image, i, "", 0, 0));
  result = 0;
  return Status::ok();
}

Status rename_file(DiskImage& image, const char* name, const char* new_name, int& result) {
  result = -1;
  // A null new name counts as empty. Empty and overlong names are refused before the image is
  // read; unlike in create_file, nothing is cut.
  const std::size_t length = new_name == nullptr ? 0 : strnlen(new_name, kNameSize + 1);
  if (length == 0 || length > kNameSize) {
    return Status::ok();
  }
  int i;
  VDISK_TRY(find_file(image, name, i));
  if (i < 0) {
    return Status::ok();
  }
  // Only the zero-padded name field is written, so the file keeps its ufid, open flag and blocks,
  // and no tail of a longer old name remains.
  std::array<unsigned char, kNameSize> field{};
  std::memcpy(field.data(), new_name, length);
  VDISK_TRY(image.write(layout::entry_offset(i), field));
  result = 0;
  return Status::ok();
}

Status count_files(DiskImage& image, int& count) {
  count = 0;
  for (int i = 0; i < layout::kEntryCount; ++i) {
    Entry entry;
    VDISK_TRY(read_entry(image, i, entry));
    count += entry.in_use() ? 1 : 0;
  }
  return Status::ok();
}

Status list_files(DiskImage& image, int& count) {
  count = 0;
  // Read the whole table before printing, so that a failed read prints no
  // half listing.
  std::array<Entry, layout::kEntryCount> entries;
  for (int i = 0; i < layout::kEntryCount; ++i) {
    VDISK_TRY(read_entry(image, i, entries[i]));
  }
  std::puts(messages::kListingHeader);
  for (const Entry& entry : entries) {
    if (entry.in_use()) {
      ++count;
      // The length is passed with the pointer because a full 12-byte name has no terminating zero.
      std::printf(messages::kListingLine, count, static_cast<int>(entry.name_length()),
                  reinterpret_cast<const char*>(entry.name.data()));
    }
  }
  std::printf(messages::kListingFooter, count);
  return Status::ok();
}

Status open_file(DiskImage& image, const char* name, int& ufid) {
  ufid = 0;
  int i;
  VDISK_TRY(find_file(image, name, i));
  if (i < 0) {
    std::puts(messages::kNoSuchName);
    return Status::ok();
  }
  // find_file yields only an index, so the entry is read again for its ufid. The caller receives
  // that ufid only once the flag is written; a failed write leaves it 0.
  Entry entry;
  VDISK_TRY(read_entry(image, i, entry));
  VDISK_TRY(write_open_flag(image, i, 1));
  ufid = entry.ufid;
  return Status::ok();
}

Status close_file(DiskImage& image, int ufid, int& result) {
  result = -1;
  for (int i = 0; i < layout::kEntryCount; ++i) {
    Entry entry;
    VDISK_TRY(read_entry(image, i, entry));
    // The in-use test keeps a free entry from matching on its leftover number. The flag is not
    // consulted, so closing a file that is already closed also succeeds.
    if (entry.in_use() && entry.ufid == ufid) {
      VDISK_TRY(write_open_flag(image, i, 0));
      result = 0;
      return Status::ok();
    }
  }
  std::puts(messages::kNoSuchUfid);
  return Status::ok();
}

}  // namespace vdisk
