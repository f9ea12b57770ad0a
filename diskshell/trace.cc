#include "trace.h"

#include <algorithm>
#include <cstdio>

#include "layout.h"
#include "program.h"

namespace diskshell {

namespace L = vdisk::layout;

namespace {

constexpr std::size_t kTableEnd = L::kTableOffset + L::kEntryCount * L::kEntrySize;  // 308
constexpr std::size_t kInodeEnd = L::kLastInode + L::kInodeSize;                     // 2288

std::string bitmap_name(int index) {
  const int first = index * 8 + 1;
  const int last = std::min(first + 7, L::kLastBlock);
  return "bitmap byte " + std::to_string(index) + " (blocks " + std::to_string(first) + "-" +
         std::to_string(last) + ")";
}

std::string range(std::size_t first, std::size_t last) {
  return std::to_string(first) + "-" + std::to_string(last);
}

}  // namespace

Place place_of(std::size_t offset) {
  if (offset < L::kTableOffset) {
    const int index = static_cast<int>(offset);
    return {Place::Kind::kBitmap, offset, 1, index, 0, bitmap_name(index)};
  }
  if (offset < kTableEnd) {
    const int entry = static_cast<int>((offset - L::kTableOffset) / L::kEntrySize);
    const std::size_t start = L::entry_offset(entry);
    const std::size_t within = offset - start;
    const std::string prefix = "entry " + std::to_string(entry);
    if (within < L::kUfidFieldOffset) {
      return {Place::Kind::kName, start, L::kNameSize, entry, 0, prefix + " name field"};
    }
    if (within < L::kOpenFlagOffset) {
      return {Place::Kind::kUfid,    start + L::kUfidFieldOffset, L::kUfidFieldSize, entry, 0,
              prefix + " ufid field"};
    }
    return {Place::Kind::kOpenFlag, start + L::kOpenFlagOffset, L::kOpenFlagSize, entry, 0,
            prefix + " open flag"};
  }
  if (offset < kInodeEnd) {
    const int inode = L::inode_at(static_cast<int>((offset - kTableEnd) / L::kInodeSize));
    const std::size_t within = offset - static_cast<std::size_t>(inode);
    const std::string prefix = "inode " + std::to_string(inode);
    if (within < static_cast<std::size_t>(L::kLinkOffset)) {
      const int slot = static_cast<int>(within) / L::kSlotSize;
      return {Place::Kind::kSlot,
              L::slot_offset(inode, slot),
              L::kSlotSize,
              inode,
              slot,
              prefix + " slot " + std::to_string(slot)};
    }
    return {Place::Kind::kLink, L::link_offset(inode), L::kLinkSize, inode, 0, prefix + " link"};
  }
  if (offset < L::kMetadataSize) {
    return {Place::Kind::kSpare, kInodeEnd, L::kMetadataSize - kInodeEnd, 0, 0, "spare bytes"};
  }
  if (offset < L::kUsedSize) {
    const int block = static_cast<int>(offset / L::kBlockSize) + 1;
    return {Place::Kind::kBlock,
            L::block_offset(block),
            L::kBlockSize,
            block,
            0,
            "block " + std::to_string(block)};
  }
  return {Place::Kind::kUnused,      L::kUsedSize, L::kImageSize - L::kUsedSize, 0, 0,
          "the unused last 64 bytes"};
}

std::string describe(std::size_t offset, std::size_t length) {
  if (length == 0) {
    return "no bytes";
  }
  const std::size_t end = offset + length;
  const Place first = place_of(offset);
  if (first.begin == offset && first.size == length) {
    return first.name;
  }
  if (offset >= first.begin && end <= first.begin + first.size) {
    const std::size_t from = offset - first.begin;
    return first.name + (length == 1 ? " byte " + std::to_string(from)
                                     : " bytes " + range(from, from + length - 1));
  }
  if (first.kind == Place::Kind::kName && length == L::kEntrySize) {
    return "entry " + std::to_string(first.number);
  }
  if (first.kind == Place::Kind::kSlot && first.slot == 0 && length == L::kInodeSize) {
    return "inode " + std::to_string(first.number);
  }
  if (offset % L::kBlockSize == 0 && length == L::kBlockSize && end <= L::kUsedSize) {
    return "block " + std::to_string(offset / L::kBlockSize + 1) + " (metadata)";
  }
  if (end <= L::kTableOffset) {
    return "bitmap bytes " + range(offset, end - 1);
  }
  return "bytes " + range(offset, end - 1) + " (" + first.name + " to " +
         place_of(std::min(end, L::kImageSize) - 1).name + ")";
}

std::string hex(std::span<const unsigned char> bytes) {
  constexpr std::size_t kShown = 64;
  std::string text;
  char digits[4];
  for (std::size_t i = 0; i < bytes.size() && i < kShown; ++i) {
    std::snprintf(digits, sizeof digits, i == 0 ? "%02x" : " %02x", bytes[i]);
    text += digits;
  }
  if (bytes.size() > kShown) {
    text += " ... (" + std::to_string(bytes.size()) + " bytes)";
  }
  return text;
}

vdisk::Status TracingImage::read(std::size_t offset, std::span<unsigned char> out) {
  const vdisk::Status status = below_.read(offset, out);
  show("read", offset, out, status);
  return status;
}

vdisk::Status TracingImage::write(std::size_t offset, std::span<const unsigned char> data) {
  const vdisk::Status status = below_.write(offset, data);
  show("write", offset, data, status);
  return status;
}

void TracingImage::show(const char* what, std::size_t offset, std::span<const unsigned char> bytes,
                        const vdisk::Status& status) const {
  if (!on_) {
    return;
  }
  vdisk_program_flush();  // the library's lines so far come first on a terminal
  const std::string name = describe(offset, bytes.size());
  if (status.is_ok()) {
    std::fprintf(stderr, "trace: %-5s %5zu %2zu  %s: %s\n", what, offset, bytes.size(),
                 name.c_str(), hex(bytes).c_str());
  } else {
    std::fprintf(stderr, "trace: %-5s %5zu %2zu  %s: failed: %s\n", what, offset, bytes.size(),
                 name.c_str(), status.reason());
  }
}

}  // namespace diskshell
