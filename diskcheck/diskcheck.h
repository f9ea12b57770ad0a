// diskcheck's work once its arguments are parsed: read the image, check
// it, repair a copy, save the old image and write the changed bytes back.
#ifndef VDISK_DISKCHECK_DISKCHECK_H_
#define VDISK_DISKCHECK_DISKCHECK_H_

namespace diskcheck {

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
  bool quiet = false;               // -q: only the summary line
  const char* directory = nullptr;  // -C DIR, or null
  const char* backup = nullptr;     // --backup FILE, or null; only with a repairing mode
};

// Checks (and in a repairing mode repairs) virtualDisk.dat in the working
// directory, or in `directory` when given. Prints each problem as "CODE
// sentence" (unless quiet) and then the summary line on standard output;
// an operational error prints one line "diskcheck: NAME: REASON" on
// standard error instead of the summary. Returns the exit status.
//
// The image is read once, under a shared lock for -n and under the
// exclusive lock for -p and -y, which is held until the changed bytes are
// written back, so no other process changes the image in between. Only
// bytes that a repair changed are written, one write for each run of
// them; a backup is made first, and only when something is to be written.
int run(const Options& options);

}  // namespace diskcheck

#endif  // VDISK_DISKCHECK_DISKCHECK_H_
