// diskcheck's work once its arguments are parsed: read the image, check
// it, repair a copy, save the old image and send the changed bytes through
// the opening's write-back.
#ifndef VDISK_DISKCHECK_DISKCHECK_H_
#define VDISK_DISKCHECK_DISKCHECK_H_

#include "check.h"
#include "layout.h"
#include "lock.h"
#include "status.h"

namespace diskcheck {

// The name that the program's lines begin with.
inline constexpr char kName[] = "diskcheck";

// Exit statuses, as fsck has them.
inline constexpr int kExitClean = 0;        // no problem found
inline constexpr int kExitRepaired = 1;     // problems found, all repaired
inline constexpr int kExitLeft = 4;         // problems left unrepaired
inline constexpr int kExitOperational = 8;  // the image could not be read or written
inline constexpr int kExitUsage = 16;       // bad arguments

enum class Mode {
  kCheck,      // -n: change nothing
  kPreen,      // -p: repair only what is safe without a person
  kRepairAll,  // -y: repair every problem
};

struct Options {
  Mode mode = Mode::kCheck;
  bool quiet = false;                             // -q: only the summary line
  const char* directory = nullptr;                // -C DIR, or null
  const char* image = vdisk::layout::kImageName;  // -i PATH: the image, found from DIR
  const char* backup = nullptr;             // --backup FILE, or null; only with a repairing mode
  vdisk::LockWaitNotice* notice = nullptr;  // told of a long wait for the lock, or null
};

// Checks (and in a repairing mode repairs) the image `image`
// (virtualDisk.dat unless given) in the working directory, or in
// `directory` when given; the lines below name it as given. Prints on standard output each
// problem as "CODE sentence (repair: what it changes)": under -n each
// problem the check finds, with the repair -y would make; under -p and -y
// each repair as it is made, in every round of the repair, and each
// problem the mode leaves once, which -p prints as "CODE sentence (left
// for -y: what it changes)". Then the summary line "virtualDisk.dat: F
// files, B blocks in use, P problems, R repaired", where P counts the
// lines printed and R those repaired; under -p, when its repairs blanked
// orphan inodes or freed blocks, the line "let go of N inodes and M blocks
// that an interrupted write left"; then, when problems are left, one line
// "N problems left; run diskcheck -y to repair them" (-p instead of -y
// when -n found only problems that -p repairs). Quiet prints the summary
// line alone. An operational error prints one line "diskcheck: NAME:
// REASON" on standard error instead of the summary. Returns the exit
// status.
//
// The image is read once, under a shared lock for -n and under the
// exclusive lock for -p and -y, which is held until the changed bytes are
// written back, so no other process changes the image in between. A
// backup is made first, and only when something is to be written.
int run(const Options& options);

}  // namespace diskcheck

#endif  // VDISK_DISKCHECK_DISKCHECK_H_
