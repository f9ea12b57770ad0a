// diskshell: a command interpreter over the library's layers. Each command
// makes the images an operation of the C interface makes (a PosixDiskImage
// under a MetadataCache), puts a TracingImage on top, and calls the layer.
#ifndef VDISK_DISKSHELL_SHELL_H_
#define VDISK_DISKSHELL_SHELL_H_

#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "check.h"
#include "disk_image.h"
#include "layout.h"

namespace diskshell {

// Where commands come from, in the order the command line gives them.
struct Source {
  enum class Kind { kCommand, kScript };
  Kind kind;
  std::string text;  // the command of -c, the file of -f ("-" for standard input)
};

struct Options {
  bool writable = false;    // -w
  bool keep_going = false;  // -k
  std::string directory;    // -C, empty for none
  std::vector<Source> sources;
  vdisk::LockWaitNotice* notice = nullptr;  // told of a long wait for the lock, or null
};

// Runs diskshell and gives its exit status: 0 when every command succeeded,
// 1 when one failed or a script could not be read (then no command of any
// source runs when it could not be opened), 2 when the -C directory cannot
// be entered.
int run(const Options& options);

class Shell {
 public:
  explicit Shell(const Options& options) : options_(options) {}

  // Runs one line, `where` naming it in error lines ("notes.txt:3", "-c:1";
  // empty at a terminal). True when it succeeded or held no command.
  bool run_line(const std::string& line, const std::string& where);
  bool quitting() const { return quitting_; }

 private:
  using Args = std::vector<std::string>;
  using Work = std::function<vdisk::Status(vdisk::DiskImage&)>;
  struct Command;
  static const std::vector<Command>& commands();
  static const Command* find(const std::string& name);

  // Prints "diskshell: [WHERE: ]MESSAGE" on standard error.
  void error(const std::string& message) const;
  // error() for the running command: "diskshell: [WHERE: ]NAME: WHAT". False.
  bool fail(const std::string& what) const;
  // Prints "=> VALUE"; a failure value (ok false) also gives an error line.
  bool result(int value, bool ok) const;
  // Reads `word` as an int into `value`, or fails naming the word.
  bool number(const std::string& word, int& value) const;
  // Runs `work` on a fresh image of `access`, traced while trace is on.
  // Refuses to write without -w. With kReadWrite it reads the whole image
  // before and after `work`, under the opening's exclusive lock, and adds
  // what changed to the running command's changes. False after a failure,
  // which has been reported.
  bool with_image(vdisk::Access access, const Work& work);
  // Adds the bytes that differ between `before` and `after`, one opening's
  // view of the image, to the running command's changes.
  void record(const vdisk::check::ImageBytes& before, const vdisk::check::ImageBytes& after);
  // Makes the running command's changes an undo step named `line`, when
  // they changed any byte.
  void keep_step(const std::string& line);
  // The image as it is now, bytes 0 .. 65,471 (the rest zero).
  bool read_whole(vdisk::check::ImageBytes& bytes);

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
  bool do_df(const Args& args);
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
  bool do_chain(const Args& args);
  bool do_whatis(const Args& args);
  bool do_owner(const Args& args);
  bool do_map(const Args& args);
  bool do_trace(const Args& args);
  bool do_undo(const Args& args);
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
  // The running command's changes so far, byte by byte: each byte that one
  // of its openings changed, with its value before the first such opening
  // and after the last.
  struct Changed {
    std::array<bool, vdisk::layout::kUsedSize> touched{};
    vdisk::check::ImageBytes before{};
    vdisk::check::ImageBytes after{};
  };

  const Options& options_;
  std::string where_;
  std::string command_;  // the name of the running command
  bool trace_ = false;
  bool quitting_ = false;
  std::unique_ptr<Changed> changed_;  // null until the running command writes
  std::vector<Step> undo_;            // the steps undo can take back, last first
};

// One command: its name, its words after the name, the number of them it
// takes, whether it changes the image, a line for help, and its handler.
struct Shell::Command {
  const char* name;
  const char* usage;
  int min_args;
  int max_args;
  bool writes;
  const char* summary;
  bool (Shell::*run)(const Args&);
};

}  // namespace diskshell

#endif  // VDISK_DISKSHELL_SHELL_H_
