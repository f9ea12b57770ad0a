// diskcheck: the check and repair of one image. The checking itself is in
// the library (check.h); this file reads the image, prints what the check
// reports, keeps the backup and writes the repairs back through the
// library's write-back, in its crash order.
#include "diskcheck.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <span>

#include "check.h"
#include "error_line.h"
#include "image_files.h"
#include "layout.h"
#include "opening.h"
#include "posix_image.h"
#include "program.h"

namespace diskcheck {

namespace {

using vdisk::check::ImageBytes;
using vdisk::layout::kUsedSize;

int fail(const char* name, const char* reason) {
  vdisk_program_flush();  // keeps the reason of a failed write for the line at exit
  vdisk::print_error_line(kName, name, reason);
  return kExitOperational;
}

// The image's name in the lines, as the command line gave it.
const char* image_name = vdisk::layout::kImageName;

int fail(const vdisk::Status& status) { return fail(image_name, status.reason()); }

// The ending of a noun after `count`: "1 file", "2 files", "0 files".
const char* plural(int count) { return count == 1 ? "" : "s"; }

// Prints each problem as its code, its sentence and its repair, and
// counts them. Under -p a problem that -p may not repair is printed as
// left for -y; in every other case the repair is what the mode makes or,
// under -n, would make. Under -p it also counts what its repairs let go:
// the inodes of the orphan chains it blanks and the blocks it frees.
class Printer final : public vdisk::check::Sink {
 public:
  Printer(Mode mode, bool quiet) : mode_(mode), quiet_(quiet) {}
  ~Printer() = default;

  void problem(const vdisk::check::Problem& problem) override {
    ++count_;
    const bool preen_safe = vdisk::check::is_preen_safe(problem.code);
    needing_all_ += preen_safe ? 0 : 1;
    if (problem.repaired) {
      ++repaired_;
      if (mode_ == Mode::kPreen && problem.code == vdisk::check::Code::kOrphanInode) {
        inodes_let_go_ += static_cast<int>(problem.changes.size());
      } else if (mode_ == Mode::kPreen && problem.code == vdisk::check::Code::kUnlistedBlock) {
        ++blocks_let_go_;
      }
    }
    if (!quiet_) {
      const bool left = mode_ == Mode::kPreen && !problem.repaired;
      std::printf("%s %s (%s: %s)\n", vdisk::check::code_name(problem.code), problem.text.data(),
                  left ? "left for -y" : "repair", problem.repair.data());
    }
  }
  bool wants_text() const override { return !quiet_; }
  int count() const { return count_; }
  int repaired() const { return repaired_; }
  // How many of the problems only -y repairs.
  int needing_all() const { return needing_all_; }
  int inodes_let_go() const { return inodes_let_go_; }
  int blocks_let_go() const { return blocks_let_go_; }

 private:
  Mode mode_;
  bool quiet_;
  int count_ = 0;
  int repaired_ = 0;
  int needing_all_ = 0;
  int inodes_let_go_ = 0;
  int blocks_let_go_ = 0;
};

// After the summary of -p, when it let go of anything: "let go of 1 inode
// and 3 blocks that an interrupted write left".
void print_let_go(const Printer& printer) {
  const int inodes = printer.inodes_let_go();
  const int blocks = printer.blocks_let_go();
  if (inodes == 0 && blocks == 0) {
    return;
  }
  std::printf("let go of ");
  if (inodes > 0) {
    std::printf("%d inode%s%s", inodes, plural(inodes), blocks > 0 ? " and " : "");
  }
  if (blocks > 0) {
    std::printf("%d block%s", blocks, plural(blocks));
  }
  std::printf(" that an interrupted write left\n");
}

// After the summary, when problems are left: how many, and the mode that
// repairs them all. That is -p when -n found only problems -p may repair,
// and -y otherwise; what -p leaves, only -y repairs.
void print_what_is_left(Mode mode, const Printer& printer, int left) {
  const bool preen_is_enough = mode == Mode::kCheck && printer.needing_all() == 0;
  std::printf("%d problem%s left; run %s %s to repair %s\n", left, plural(left), kName,
              preen_is_enough ? "-p" : "-y", left == 1 ? "it" : "them");
}

// Saves the old image, all 65,536 bytes, to a new file `path` before
// anything of the image changes. The last 64 bytes, which no operation
// reads, come through the descriptor that holds the lock.
bool save_backup(vdisk::PosixDiskImage& disk, const char* path, ImageBytes& old) {
  const vdisk::Status tail =
      disk.read_tail(std::span(old).subspan<kUsedSize, vdisk::layout::kImageSize - kUsedSize>());
  if (!tail.is_ok()) {
    fail(tail);
    return false;
  }
  const vdisk::Status saved = vdisk::save_copy(path, old);
  if (!saved.is_ok()) {
    fail(path, saved.reason());
    return false;
  }
  return true;
}

// The image as read and the repaired copy, 64 KiB each: static rather
// than on the stack.
ImageBytes old_image;
ImageBytes new_image;
std::array<vdisk::ByteRun, vdisk::check::kMostRepairRuns> runs;

}  // namespace

int run(const Options& options) {
  image_name = options.image;
  if (options.directory != nullptr && chdir(options.directory) != 0) {
    return fail(options.directory, std::strerror(errno));
  }
  const bool repairs = options.mode != Mode::kCheck;
  vdisk::OpeningOptions opening_options;
  opening_options.notice = options.notice;
  opening_options.path = options.image;
  vdisk::Opening opening(repairs ? vdisk::Access::kReadWrite : vdisk::Access::kRead,
                         opening_options);
  const vdisk::Status read = opening.file().read(0, std::span(old_image).first(kUsedSize));
  if (!read.is_ok()) {
    return fail(read);
  }

  Printer printer(options.mode, options.quiet);
  vdisk::check::Analysis analysis;
  if (!repairs) {
    analysis = vdisk::check::check_image(old_image, &printer);
  } else {
    new_image = old_image;
    analysis = vdisk::check::repair_image(new_image, options.mode == Mode::kPreen, &printer);
    if (new_image != old_image) {
      if (options.backup != nullptr && !save_backup(opening.file(), options.backup, old_image)) {
        return kExitOperational;
      }
      const vdisk::Status applied = opening.apply(
          std::span(runs).first(vdisk::check::repair_runs(old_image, new_image, runs)));
      const vdisk::Status sent = opening.finish();
      if (!applied.is_ok() || !sent.is_ok()) {
        return fail(applied.is_ok() ? sent : applied);
      }
    }
  }
  const int found = printer.count();
  const int left = analysis.problems;
  std::printf("%s: %d file%s, %d block%s in use, %d problem%s, %d repaired\n", image_name,
              analysis.files, plural(analysis.files), analysis.blocks_in_use,
              plural(analysis.blocks_in_use), found, plural(found), printer.repaired());
  if (!options.quiet) {
    print_let_go(printer);
  }
  if (found == 0) {
    return kExitClean;
  }
  if (left == 0) {
    return kExitRepaired;
  }
  if (!options.quiet) {
    print_what_is_left(options.mode, printer, left);
  }
  return kExitLeft;
}

}  // namespace diskcheck
