// The lines the library prints on standard output, in one place so that
// the programs and the tests use the very same text.
#ifndef VDISK_LIBRARY_MESSAGES_H_
#define VDISK_LIBRARY_MESSAGES_H_

namespace vdisk {

// Whether an operation prints the system's lines: the system's own
// operations do; the calls for programs (vdisk_*) print nothing.
enum class Lines { kPrinted, kSilent };

}  // namespace vdisk

namespace vdisk::messages {

inline constexpr char kNotOnDisk[] = "This number is not on the range of our disk";
inline constexpr char kNotInBitmap[] = "This is out of the range of bitmap";
inline constexpr char kBlockEmpty[] = "That block is empty";
inline constexpr char kNoSuchName[] = "There isn't any file with such a name";
inline constexpr char kNoSuchUfid[] = "There isn't any file with such a ufid";
inline constexpr char kWriteNotOpen[] = "The file that you are trying to write is not opened";
inline constexpr char kReadNotOpen[] = "The file that you are trying to read is not opened";
inline constexpr char kNoData[] = "There are no bytes to write";
inline constexpr char kNegativePosition[] = "The position in the file must not be negative";
inline constexpr char kPastLargestFile[] =
    "A file holds at most 4032 bytes: nothing can be written at that position";
inline constexpr char kDiskFull[] = "There is no more room on the disk for this file";
inline constexpr char kDamagedEntry[] = "The file table entry of this file is damaged";

inline constexpr char kReportRule[] = "------------------------------------------------------";
inline constexpr char kReportTotal[] = "--> The total number of blocks of our system is %d\n";
inline constexpr char kReportFree[] = "    from which the %d are free\n";
inline constexpr char kListingHeader[] = "------------------------------------------------";
inline constexpr char kListingLine[] = "%d) %.*s\n";
inline constexpr char kListingFooter[] = "--------------There was %d files-----------------\n";
inline constexpr char kBlockPrint[] = "read block %d\nstring of that block=%.*s\n";

}  // namespace vdisk::messages

#endif  // VDISK_LIBRARY_MESSAGES_H_
