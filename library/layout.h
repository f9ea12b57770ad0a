// The format of the disk image, and the one place it is written down.
//
// The image is 65,536 bytes of 64-byte blocks numbered from 1. Every number
// in it is ASCII decimal text except the bitmap, whose bytes are sets of bits.
//
//   byte 0      128        308                       2288  2304          65472  65536
//        +------+----------+-------------------------+-----+----------------+------+
//        |bitmap|file table|       inode area        |spare|  data region   |unused|
//        +------+----------+-------------------------+-----+----------------+------+
//         blocks 1-2, 3-5  10 entries x 18           110 x 18   blocks 37..1023
//
//   file entry (18 bytes)          inode (18 bytes)
//   +--------------+------+----+   +--+--+--+--+--+--+--+------+
//   | name (12)    | ufid | op |   |s0|s1|s2|s3|s4|s5|s6| link |
//   +--------------+------+----+   +--+--+--+--+--+--+--+------+
//    raw bytes      4 text  2 text   7 block slots of 2     4 text
//
// Entry i owns the first inode at 308 + 18 * i, and that offset is its ufid.
// The further inodes 488 .. 2270 are reached only through next-inode links.
// A block slot has room for two digits, so only blocks 37 to 99 can belong
// to a file; the free-block search still scans the whole data region.
//
// This header is the format only: it reads nothing and calls nothing.
#ifndef VDISK_LIBRARY_LAYOUT_H_
#define VDISK_LIBRARY_LAYOUT_H_

#include <cstddef>

namespace vdisk::layout {

inline constexpr char kImageName[] = "virtualDisk.dat";
inline constexpr std::size_t kImageSize = 65536;
inline constexpr int kBlockSize = 64;

// Blocks are numbered 1 .. 1023. The 64 bytes where block 1024 would lie
// are never read or written, although the report states 1024 blocks.
inline constexpr int kFirstBlock = 1;
inline constexpr int kLastBlock = 1023;
inline constexpr int kStatedBlockCount = 1024;
inline constexpr int kFirstDataBlock = 37;
inline constexpr int kDataBlockCount = kLastBlock - kFirstDataBlock + 1;  // 987
// The highest block number that a two-byte block slot can record.
inline constexpr int kLastSlotBlock = 99;
// The blocks a slot can record, 37 .. 99, which all files share.
inline constexpr int kSlotBlockCount = kLastSlotBlock - kFirstDataBlock + 1;  // 63
// The bytes of the largest file: every block a slot can record.
inline constexpr int kLargestFileSize = kSlotBlockCount * kBlockSize;  // 4032
inline constexpr std::size_t kUsedSize =
    static_cast<std::size_t>(kLastBlock) * kBlockSize;  // 65472

inline constexpr std::size_t kBitmapOffset = 0;
inline constexpr std::size_t kBitmapSize = 128;

inline constexpr std::size_t kTableOffset = 128;
inline constexpr int kEntryCount = 10;
inline constexpr std::size_t kEntrySize = 18;
inline constexpr std::size_t kNameSize = 12;
inline constexpr std::size_t kUfidFieldOffset = 12;  // within an entry
inline constexpr std::size_t kUfidFieldSize = 4;
inline constexpr std::size_t kOpenFlagOffset = 16;  // within an entry
inline constexpr std::size_t kOpenFlagSize = 2;

inline constexpr int kFirstInode = 308;
inline constexpr int kInodeCount = 110;
inline constexpr int kInodeSize = 18;
inline constexpr int kSlotsPerInode = 7;
inline constexpr int kSlotSize = 2;
inline constexpr int kLinkOffset = 14;  // within an inode
inline constexpr int kLinkSize = 4;
inline constexpr int kFirstFurtherInode = kFirstInode + kEntryCount * kInodeSize;  // 488
inline constexpr int kLastInode = kFirstInode + (kInodeCount - 1) * kInodeSize;    // 2270
// One past the last byte of the file table, and of the inode area.
inline constexpr std::size_t kTableEnd = kTableOffset + kEntryCount * kEntrySize;  // 308
inline constexpr std::size_t kInodeAreaEnd =
    static_cast<std::size_t>(kLastInode + kInodeSize);  // 2288

// Bitmap, file table and inode area together: everything but block contents.
inline constexpr std::size_t kMetadataSize =
    static_cast<std::size_t>(kFirstDataBlock - 1) * kBlockSize;  // 2304

static_assert(kTableOffset == kBitmapOffset + kBitmapSize);
static_assert(kFirstInode == kTableOffset + kEntryCount * kEntrySize);
static_assert(kLastInode + kInodeSize <= static_cast<int>(kMetadataSize));
static_assert(kEntrySize == kNameSize + kUfidFieldSize + kOpenFlagSize);
static_assert(kInodeSize == kSlotsPerInode * kSlotSize + kLinkSize);

constexpr bool is_block(int n) { return n >= kFirstBlock && n <= kLastBlock; }
constexpr bool is_slot_block(int n) { return n >= kFirstDataBlock && n <= kLastSlotBlock; }
// A block of the data region, 37 .. 1023: where file data may go.
constexpr bool is_data_block(int n) { return n >= kFirstDataBlock && n <= kLastBlock; }
constexpr bool is_entry(int i) { return i >= 0 && i < kEntryCount; }
// True when `size` bytes from `offset` lie within bytes 0 .. 65,471, the
// part of the image that transfers reach.
constexpr bool in_used_range(std::size_t offset, std::size_t size) {
  return offset <= kUsedSize && size <= kUsedSize - offset;
}

// The blocks a file of `bytes` bytes needs, 64 bytes a block rounded up.
constexpr int blocks_for(long bytes) {
  return static_cast<int>((bytes + kBlockSize - 1) / kBlockSize);
}

// Block n lies at bytes (n - 1) * 64 .. n * 64 - 1. Requires is_block(n).
constexpr std::size_t block_offset(int n) { return static_cast<std::size_t>(n - 1) * kBlockSize; }
// Block n is the bit `bitmap_mask(n)` of bitmap byte `bitmap_index(n)`.
// Requires is_block(n); n - 1 is taken as unsigned, which makes both a
// shift, as the free-block searches want.
constexpr int bitmap_index(int n) { return static_cast<int>(static_cast<unsigned>(n - 1) / 8); }
constexpr unsigned char bitmap_mask(int n) {
  return static_cast<unsigned char>(1u << (static_cast<unsigned>(n - 1) % 8));
}

// Entry i starts at 128 + 18 * i. Requires is_entry(i).
constexpr std::size_t entry_offset(int i) {
  return kTableOffset + static_cast<std::size_t>(i) * kEntrySize;
}
// The ufid of entry i: the offset of its first inode. Defined for any i
// whose result fits an int; only 0 .. 9 name an entry.
constexpr int entry_ufid(int i) { return kFirstInode + kInodeSize * i; }

// True for the 110 inode positions 308 + 18 * k, k = 0 .. 109.
constexpr bool is_inode(int offset) {
  return offset >= kFirstInode && offset <= kLastInode && (offset - kFirstInode) % kInodeSize == 0;
}
// True for the inodes that only a next-inode link reaches: 488 .. 2270.
constexpr bool is_further_inode(int offset) {
  return is_inode(offset) && offset >= kFirstFurtherInode;
}
// The position k (0 .. 109) of an inode in the inode area. Requires is_inode.
constexpr int inode_index(int offset) { return (offset - kFirstInode) / kInodeSize; }
constexpr int inode_at(int index) { return kFirstInode + kInodeSize * index; }
constexpr std::size_t slot_offset(int inode, int slot) {
  return static_cast<std::size_t>(inode + slot * kSlotSize);
}
constexpr std::size_t link_offset(int inode) {
  return static_cast<std::size_t>(inode + kLinkOffset);
}

}  // namespace vdisk::layout

#endif  // VDISK_LIBRARY_LAYOUT_H_
