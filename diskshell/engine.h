// diskshell's engine: one command line in, the lines it prints out. Each
// command makes the images an operation of the C interface makes (a
// PosixDiskImage under a WriteBack), puts a TracingImage on top, and
// calls the library: one layer for an operation, a view for a question
// about the disk. The engine keeps the undo steps and the trace setting
// and knows nothing of terminals: the front ends (front_end.h) feed it
// lines from a terminal, scripts and -c, and another program may too.
#ifndef VDISK_DISKSHELL_ENGINE_H_
#define VDISK_DISKSHELL_ENGINE_H_

#include <array>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "check.h"
#include "disk_image.h"
#include "layout.h"
#include "trace.h"

namespace diskshell {

struct Settings {
  bool writable = false;                    // the commands that change the image may run
  bool colour = false;                      // map draws in ANSI colours
  vdisk::LockWaitNotice* notice = nullptr;  // told of a long wait for the lock, or null
  // Told of every transfer the commands make, or null.
  TransferObserver* observer = nullptr;
  // When set (by Ctrl-C, say), a running command stops before its next
  // operation of the library, failing with "interrupted"; null for none.
  const volatile std::sig_atomic_t* stop = nullptr;
  // The rows of the terminal that shows the output, asked at each help, or
  // null (or 0) when the output goes to no terminal.
  int (*rows)() = nullptr;
};

// Runs command lines on virtualDisk.dat in the working directory. Output
// goes to standard output, error lines and the trace to standard error.
class Shell {
 public:
  explicit Shell(const Settings& settings) : settings_(settings) {}

  // Runs one line, `where` naming it in error lines ("notes.txt:3", "-c:1";
  // empty at a terminal). True when it succeeded or held no command; a
  // failure has printed its one error line, "diskshell: [WHERE: ]...".
  bool run_line(const std::string& line, const std::string& where);
  // True after `quit`.
  bool quitting() const { return quitting_; }

  // For completion: every command's name; what word `word` (0 for the
  // first after the name) of `command` names, as Command::completes has it
  // ('F', 'H', 'C', or 0 for nothing); the names of the image's files in
  // use, read under a shared lock, empty when the image cannot be read.
  static std::vector<std::string> command_names();
  static char completion_of(const std::string& command, int word);
  static std::vector<std::string> file_names();

 private:
  using Args = std::vector<std::string>;
  // The failure of an operation that the library refused, after the line
  // it printed to say why.
  static constexpr char kRefused[] = "the library refused it";
  using Work = std::function<vdisk::Status(vdisk::DiskImage&)>;
  struct Command;
  static const std::vector<Command>& commands();
  // The commands by kind, for a short help: each command once.
  static const std::vector<std::pair<const char*, std::vector<const char*>>>& kinds_of_commands();
  static const Command* find(const std::string& name);
  // The command whose name is nearest `word` by edit distance, when one is
  // near enough to be what was meant; else empty.
  static std::string closest_command(const std::string& word);

  // "diskshell", or "diskshell: WHERE" for a line of a script or -c: what
  // an error line starts with.
  std::string speaker() const;
  // Prints "diskshell: [WHERE: ]MESSAGE" on standard error.
  void error(const std::string& message) const;
  // error() for the running command: "diskshell: [WHERE: ]NAME: WHAT". False.
  bool fail(const std::string& what) const;
  // error() for a failed transfer: "diskshell: [WHERE: ]virtualDisk.dat: REASON". False.
  bool fail_image(const vdisk::Status& status) const;
  // Prints "=> VALUE" when `ok`; a failure value gives instead the error
  // line that says in words what went wrong (`failure`).
  bool result(int value, bool ok, const std::string& failure = "") const;
  // Fails naming the word when `name` is longer than a file's name can be
  // (12 bytes), before anything is read or written.
  bool name_fits(const std::string& name) const;
  // Reads `word` as an int into `value`, or fails naming the word.
  bool number(const std::string& word, int& value) const;
  // Runs `work` on a fresh image of `access` under a write-back, traced
  // while trace is on (the fields above it, the transfers below).
  // Refuses to write without -w. With kReadWrite it reads the whole image
  // before and after `work`, under the opening's exclusive lock, and adds
  // what changed to the running command's changes. False after a failure,
  // which has been reported.
  bool with_image(vdisk::Access access, const Work& work);
  // Runs `work` on a write-back over `disk` and flushes it, traced while
  // trace is on: what each operation, undo and redo write goes out in the
  // write-back's one crash order.
  vdisk::Status traced_write_back(vdisk::DiskImage& disk, const Work& work) const;
  // The image as it is now, bytes 0 .. 65,471 (the rest zero).
  bool read_whole(vdisk::check::ImageBytes& bytes);
  // Adds the bytes that differ between `before` and `after`, one opening's
  // view of the image, to the running command's changes.
  void record(const vdisk::check::ImageBytes& before, const vdisk::check::ImageBytes& after);
  // Makes the running command's changes an undo step named `line`, when
  // they changed any byte.
  void keep_step(const std::string& line);

  // The file commands (file_commands.cc).
  bool do_create(const Args& args);
  bool do_delete(const Args& args);
  bool do_ls(const Args& args);
  bool do_open(const Args& args);
  bool do_close(const Args& args);
  bool do_size(const Args& args);
  bool do_write(const Args& args);
  bool do_read(const Args& args);
  bool do_put(const Args& args);
  bool do_cat(const Args& args);
  bool do_get(const Args& args);
  // put's steps: the bytes of the host file `host` ("-": standard input),
  // at most what a file on the disk can hold; a new file `name`, open.
  bool read_host_file(const std::string& host, std::string& bytes);
  bool create_and_open(const std::string& name, int& ufid);
  // The bytes of the file `name`, 64 a block, read under one shared lock;
  // fails when no file has that name.
  bool file_bytes(const std::string& name, std::string& bytes);
  // The block, bitmap and record commands (block_commands.cc).
  bool do_block(const Args& args);
  bool do_writeblock(const Args& args);
  bool do_setb(const Args& args);
  bool do_freeb(const Args& args);
  bool do_testb(const Args& args);
  bool do_ffb(const Args& args);
  bool do_nfree(const Args& args);
  bool do_ffi(const Args& args);
  bool do_entry(const Args& args);
  bool do_inode(const Args& args);
  // The views of the disk (view_commands.cc).
  bool do_df(const Args& args);
  bool do_chain(const Args& args);
  bool do_whatis(const Args& args);
  bool do_owner(const Args& args);
  bool do_map(const Args& args);
  // The shell's own commands (engine.cc).
  bool do_trace(const Args& args);
  bool do_undo(const Args& args);
  bool do_redo(const Args& args);

  bool do_help(const Args& args);
  bool do_quit(const Args& args);

  // A run of bytes that one command changed: what they held before the
  // command, and what it left there.
  struct Change {
    std::size_t offset;
    std::string before;
    std::string after;
  };
  // What undo takes back: the command's line and its changes.
  struct Step {
    std::string command;
    std::vector<Change> changes;
  };
  // Moves the last step of `from` to `to` after writing its bytes back
  // (`back`: as they were before the command) or again (as the command
  // left them), once the image still holds what the step expects.
  bool take_step(std::vector<Step>& from, std::vector<Step>& to, bool back);

  // The running command's changes so far, byte by byte: each byte that one
  // of its openings changed, with its value before the first such opening
  // and after the last.
  struct Changed {
    std::array<bool, vdisk::layout::kUsedSize> touched{};
    vdisk::check::ImageBytes before{};
    vdisk::check::ImageBytes after{};
  };

  Settings settings_;
  std::string where_;
  std::string command_;           // the name of the running command
  bool trace_ = false;            // the layers' fields
  bool trace_transfers_ = false;  // what reaches the image
  bool quitting_ = false;
  std::unique_ptr<Changed> changed_;  // null until the running command writes
  std::vector<Step> undo_;            // the steps undo can take back, last first
  std::vector<Step> redo_;            // the steps undo took back, for redo, last first
};

// One command: its name, its words after the name, the number of them it
// takes, whether it changes the image, a line for help, its handler, what
// each of its words is for completion ("F" a file of the image, "H" a host
// file, "C" a command; a word past the string completes nothing), and what
// `help NAME` adds, or null.
struct Shell::Command {
  const char* name;
  const char* usage;
  int min_args;
  int max_args;
  bool writes;
  const char* summary;
  bool (Shell::*run)(const Args&);
  const char* completes = "";
  const char* details = nullptr;
};

}  // namespace diskshell

#endif  // VDISK_DISKSHELL_ENGINE_H_
