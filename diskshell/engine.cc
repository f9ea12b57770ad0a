// The engine's machinery: lines in, commands dispatched, images made,
// errors reported, undo steps kept; and the shell's own commands (trace,
// undo, help, quit) with the table of every command. The others are in
// file_commands.cc, block_commands.cc and view_commands.cc.
#include "engine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "error_line.h"
#include "file_table.h"
#include "layout.h"
#include "program.h"
#include "trace.h"
#include "views.h"
#include "words.h"
#include "write_back.h"

namespace diskshell {

namespace L = vdisk::layout;
using vdisk::Access;
using vdisk::Status;

std::string Shell::speaker() const { return where_.empty() ? "diskshell" : "diskshell: " + where_; }

void Shell::error(const std::string& message) const {
  vdisk_program_flush();  // what the command printed so far comes first
  std::fprintf(stderr, "%s: %s\n", speaker().c_str(), message.c_str());
}

// Returning false lets a command end with `return fail(...)`. The line is built from command_,
// which run_line sets only once the command is found, so failures before that point go through
// error() instead.
bool Shell::fail(const std::string& what) const {
  error(command_ + ": " + what);
  return false;
}

// This bypasses error(), so it has to flush the printed output itself to keep the two streams in
// order. The line names the image in place of the running command.
bool Shell::fail_image(const Status& status) const {
  vdisk_program_flush();
  vdisk::print_error_line(speaker().c_str(), L::kImageName, status.reason());
  return false;
}

// `ok` alone decides which line appears: a value that comes with ok false is never printed, only
// the failure text is.
bool Shell::result(int value, bool ok, const std::string& failure) const {
  if (!ok) {
    return fail(failure);
  }
  std::printf("=> %d\n", value);
  return true;
}

// The || runs fail() only for a name that is too long, and its false becomes the result. A name of
// exactly kNameSize bytes still fits.
bool Shell::name_fits(const std::string& name) const {
  return name.size() <= L::kNameSize ||
         fail("'" + name + "' is longer than a file's name can be (" +
              std::to_string(L::kNameSize) + " bytes)");
}

bool Shell::number(const std::string& word, int& value) const {
  switch (parse_int(word, value)) {
    case IntWord::kOk:
      return true;
    case IntWord::kNotInteger:
      return fail("'" + word + "' is not an integer");
    case IntWord::kOutOfRange:
      return fail("'" + word + "' is beyond the range of an int");
  }
  // Reached only if parse_int returns something other than the three enumerators; such a word
  // counts as a failure, though no error line is printed for it.
  return false;
}

bool Shell::read_whole(vdisk::check::ImageBytes& bytes) {
  // The read below stops at kUsedSize, so the tail of the array gets its zeros from here and from
  // nowhere else.
  bytes.fill(0);
  vdisk::PosixDiskImage disk(vdisk::Access::kRead, settings_.notice);
  const vdisk::Status status = disk.read(0, std::span(bytes).first(L::kUsedSize));
  if (!status.is_ok()) {
    return fail_image(status);
  }
  return true;
}

// From the bottom up, the layers are disk, `transfers`, the write-back, `traced`, and then the
// work. The tracer under the write-back sees what reaches the disk, and the one above it sees each
// access the work makes. Only the upper one is given the observer, so an access is not reported to
// it a second time when the write-back passes it on.
vdisk::Status Shell::traced_write_back(vdisk::DiskImage& disk, const Work& work) const {
  TracingImage transfers(disk, trace_transfers_, nullptr, Traced::kTransfers);
  return vdisk::with_write_back(transfers, [&](vdisk::DiskImage& image) {
    TracingImage traced(image, trace_, settings_.observer);
    return work(traced);
  });
}

bool Shell::with_image(vdisk::Access access, const Work& work) {
  // The stop flag is looked at once for each call, before the work starts. A command that calls
  // this several times can therefore end between two of its operations, with the earlier ones
  // already done and still recorded for undo.
  if (settings_.stop != nullptr && *settings_.stop != 0) {
    return fail("interrupted");
  }
  const bool writes = access == vdisk::Access::kReadWrite;
  if (writes && !settings_.writable) {
    return fail("changes the image; run diskshell with -w to allow writing");
  }
  vdisk::PosixDiskImage disk(access, settings_.notice);
  // The bytes before and after, read under the lock of this opening, so
  // that no other process's change can count as this command's.
  std::unique_ptr<vdisk::check::ImageBytes> before;
  if (writes) {
    before = std::make_unique<vdisk::check::ImageBytes>();
    // This reads `disk` directly, below both tracing layers, so the snapshots taken for undo
    // appear neither in the trace nor at the observer.
    const vdisk::Status read = disk.read(0, std::span(*before).first(L::kUsedSize));
    if (!read.is_ok()) {
      return fail_image(read);
    }
  }
  const vdisk::Status status = traced_write_back(disk, work);
  // The status is not tested until after this block, because work that failed may already have
  // changed bytes, and those must be recorded for undo too.
  if (writes) {
    auto after = std::make_unique<vdisk::check::ImageBytes>();
    if (disk.read(0, std::span(*after).first(L::kUsedSize)).is_ok()) {
      record(*before, *after);
    }
  }
  if (!status.is_ok()) {
    return fail_image(status);
  }
  return true;
}

// Called once for each writing opening, this merges the openings of one command. The first opening
// that changes a byte fixes its `before`, and each later one that changes it replaces only
// `after`. A byte that goes from 5 to 7 and then from 7 to 9 ends as before 5, after 9.
void Shell::record(const vdisk::check::ImageBytes& before, const vdisk::check::ImageBytes& after) {
  for (std::size_t i = 0; i < L::kUsedSize; ++i) {
    if (before[i] == after[i]) {
      continue;
    }
    // Allocated at the first byte that differs, so a command that changes nothing leaves changed_
    // null and keep_step returns at once.
    if (!changed_) {
      changed_ = std::make_unique<Changed>();
    }
    if (!changed_->touched[i]) {
      changed_->touched[i] = true;
      changed_->before[i] = before[i];
    }
    changed_->after[i] = after[i];
  }
}

void Shell::keep_step(const std::string& line) {
  if (!changed_) {
    return;
  }
  const Changed& changed = *changed_;
  // Being touched is not enough: a byte that one opening changed and a later one put back has
  // equal values here and is left out of the step.
  const auto differs = [&](std::size_t i) {
    return changed.touched[i] && changed.before[i] != changed.after[i];
  };
  // Runs end where the metadata does.
  const auto run_end = [](std::size_t i) {
    // A run of changed bytes that crosses kMetadataSize becomes two changes, so no single write in
    // take_step covers both metadata and block contents.
    return i < L::kMetadataSize ? L::kMetadataSize : L::kUsedSize;
  };
  Step step{line, {}};
  // The loop header does not advance i; each path does. differs(i) holds when the inner loop
  // starts and the limit lies beyond i, so end moves by at least one and the loop ends. If bytes
  // 100 to 102 and 104 differ within the metadata, the step gets one change of three bytes at
  // offset 100 and one of a single byte at 104.
  for (std::size_t i = 0; i < L::kUsedSize;) {
    if (!differs(i)) {
      ++i;
      continue;
    }
    std::size_t end = i;
    const std::size_t limit = run_end(i);
    while (end < limit && differs(end)) {
      ++end;
    }
    const auto bytes = [&](const vdisk::check::ImageBytes& image) {
      return std::string(image.begin() + static_cast<std::ptrdiff_t>(i),
                         image.begin() + static_cast<std::ptrdiff_t>(end));
    };
    step.changes.push_back({i, bytes(changed.before), bytes(changed.after)});
    i = end;
  }
  // `changed` refers into this object and must not be used from here on. The step holds its own
  // copies of the bytes.
  changed_.reset();
  // A command whose changes cancel out adds no step, and it also leaves the redo steps in place.
  if (!step.changes.empty()) {
    undo_.push_back(std::move(step));
    redo_.clear();  // a new change ends what redo could put back
  }
}

std::vector<std::string> Shell::command_names() {
  std::vector<std::string> names;
  for (const Command& command : commands()) {
    names.emplace_back(command.name);
  }
  return names;
}

// The word number indexes the command's `completes` string. For put, whose string is "FH", word 0
// gives 'F', word 1 gives 'H' and word 2 gives 0.
char Shell::completion_of(const std::string& command, int word) {
  const Command* found = find(command);
  if (found == nullptr || word < 0 ||
      static_cast<std::size_t>(word) >= std::strlen(found->completes)) {
    return 0;
  }
  return found->completes[word];
}

// Being static, this has no Shell settings: no notice is told of a wait for the lock, and nothing
// is traced. A failed read prints nothing and gives an empty list, and the entries are looked at
// only after read_table succeeds.
std::vector<std::string> Shell::file_names() {
  std::array<vdisk::Entry, L::kEntryCount> entries;
  vdisk::PosixDiskImage disk(Access::kRead);
  vdisk::WriteBack cache(disk);
  std::vector<std::string> names;
  if (vdisk::read_table(cache, entries).is_ok()) {
    for (const vdisk::Entry& entry : entries) {
      if (entry.in_use()) {
        names.emplace_back(entry.name.begin(),
                           entry.name.begin() + static_cast<std::ptrdiff_t>(entry.name_length()));
      }
    }
  }
  return names;
}

// The match is exact, including case. The pointer returned leads into the static table, so callers
// may keep it.
const Shell::Command* Shell::find(const std::string& name) {
  // exit is quit, as in most shells.
  const std::string& wanted = name == "exit" ? std::string("quit") : name;
  for (const Command& command : commands()) {
    if (wanted == command.name) {
      return &command;
    }
  }
  return nullptr;
}

namespace {

// The edit distance of two words: the fewest letters to insert, delete or
// change to make one the other.
std::size_t edit_distance(const std::string& a, const std::string& b) {
  // One row is enough: before each pass, row[j] is the distance from the first i - 1 letters of
  // `a` to the first j letters of `b`, and the pass turns it into that for i letters. For "lz" and
  // "ls" the row goes from 0 1 2 to 1 0 1 to 2 1 1, and its last number, 1, is the answer.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) {
    row[j] = j;
  }
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // `diagonal` keeps the previous row's value at j - 1, which the pass has already overwritten.
    // Without it, the cost of changing a letter would be counted from the wrong row.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string Shell::closest_command(const std::string& word) {
  // One slip in a short word, two in a longer one: a guess beyond that is
  // more likely wrong than right.
  const std::size_t allowed = word.size() <= 4 ? 1 : 2;
  std::string best;
  // Starting one above the limit makes the strict comparison below do two jobs: it rejects names
  // that are too far away, and it lets the earlier table row win a tie. "ff" is one letter from
  // df, ffb and ffi, and the guess is df because its row comes first.
  std::size_t best_distance = allowed + 1;
  for (const Command& command : commands()) {
    const std::size_t distance = edit_distance(word, command.name);
    if (distance < best_distance) {
      best = command.name;
      best_distance = distance;
    }
  }
  return best;
}

bool Shell::run_line(const std::string& line, const std::string& where) {
  // Both fields are set anew for each line, so an error line cannot carry the place or command
  // name of the line before.
  where_ = where;
  command_.clear();
  if (is_blank_or_comment(line)) {
    return true;
  }
  std::vector<std::string> words;
  std::string problem;
  if (!split_words(line, words, problem)) {
    error(problem);
    return false;
  }
  if (words.empty()) {
    return true;
  }
  const Command* command = find(words[0]);
  if (command == nullptr) {
    const std::string guess = closest_command(words[0]);
    error(words[0] + ": unknown command; " +
          (guess.empty() ? "'help' lists the commands" : "did you mean '" + guess + "'?"));
    return false;
  }
  // This is the table's name and not the typed word, so a failure of `exit` is reported as quit's.
  command_ = command->name;
  const Args args(words.begin() + 1, words.end());
  const int count = static_cast<int>(args.size());
  // Handlers index `args` relying on this check: do_trace reads args[0] without a test because its
  // row asks for at least one argument.
  if (count < command->min_args || count > command->max_args) {
    return fail(std::string("wrong number of arguments; usage: ") + command->name +
                (*command->usage != '\0' ? " " : "") + command->usage);
  }
  changed_.reset();
  const bool ok = (this->*command->run)(args);
  vdisk_program_flush();
  // A step only for a command that changed something, so that undo always
  // takes back a change.
  keep_step(line);
  return ok;
}

// ------------------------------------------------------ the shell's own

bool Shell::do_trace(const Args& args) {
  if (args[0] == "on") {
    trace_ = true;
  } else if (args[0] == "transfers") {
    trace_transfers_ = true;
  } else if (args[0] == "off") {
    trace_ = trace_transfers_ = false;
  } else {
    // An unknown word leaves both flags as they were.
    return fail("say 'trace on', 'trace transfers' or 'trace off'");
  }
  return true;
}

// This opens the image itself instead of calling with_image, which would record the restored bytes
// as a new change. That is why it repeats the check for -w.
bool Shell::take_step(std::vector<Step>& from, std::vector<Step>& to, bool back) {
  if (!settings_.writable) {
    return fail("changes the image; run diskshell with -w to allow writing");
  }
  if (from.empty()) {
    return fail(back ? "nothing to undo" : "nothing to redo");
  }
  const Step& step = from.back();
  // Under the exclusive lock from the check to the last write: the bytes
  // must all still be as the step left them, or another process has
  // changed them since and putting back the others would lose its work.
  vdisk::PosixDiskImage disk(Access::kReadWrite, settings_.notice);
  auto now = std::make_unique<vdisk::check::ImageBytes>();
  Status status = disk.read(0, std::span(*now).first(L::kUsedSize));
  if (!status.is_ok()) {
    return fail_image(status);
  }
  // Every change is compared before the first one is written, so a mismatch in the last change
  // still leaves the image untouched. Undo expects the bytes the command left; redo expects those
  // from before it.
  for (const Change& change : step.changes) {
    const std::string& expected = back ? change.after : change.before;
    if (std::memcmp(now->data() + change.offset, expected.data(), expected.size()) != 0) {
      return fail(back ? "another process has changed bytes that '" + step.command +
                             "' wrote; nothing undone"
                       : "another process has changed bytes since '" + step.command +
                             "' was undone; nothing redone");
    }
  }
  // Through a write-back, so that the bytes go out in the order of any
  // operation's: a killed undo or redo leaves at worst blocks marked
  // allocated that no file lists, and the old bytes of a block it frees
  // reach the block only once no slot names it.
  status = traced_write_back(disk, [&](vdisk::DiskImage& image) {
    for (const Change& change : step.changes) {
      const std::string& wanted = back ? change.before : change.after;
      // The strings hold raw bytes, zeros included, so the length comes from size() and not from a
      // terminator.
      const auto* bytes = reinterpret_cast<const unsigned char*>(wanted.data());
      VDISK_TRY(image.write(change.offset, std::span(bytes, wanted.size())));
    }
    return Status::ok();
  });
  // After a failure the step stays at the end of `from` and `to` is unchanged.
  if (!status.is_ok()) {
    return fail_image(status);
  }
  std::printf("%s: %s\n", back ? "undid" : "redid", step.command.c_str());
  // `step` refers to from.back(), so it must not be read after this move; the line above prints
  // its command first. The two vectors must be different ones, or pop_back would drop the step
  // just added.
  to.push_back(std::move(from.back()));
  from.pop_back();
  return true;
}

// Steps move between the ends of the two vectors, which keeps their order: after commands A and B
// and two undos, A is the last in redo_, so redo makes A again before B.
bool Shell::do_undo(const Args&) { return take_step(undo_, redo_, true); }

bool Shell::do_redo(const Args&) { return take_step(redo_, undo_, false); }

bool Shell::do_help(const Args& args) {
  if (!args.empty()) {
    const Command* command = find(args[0]);
    if (command == nullptr) {
      return fail("no command '" + args[0] + "'");
    }
    std::printf("usage: %s%s%s\n%s%s\n", command->name, *command->usage != '\0' ? " " : "",
                command->usage, command->summary,
                command->writes ? " (changes the image: needs -w)" : "");
    if (command->details != nullptr) {
      std::puts(command->details);
    }
    return true;
  }
  // The list, with its three lines around it, or at a terminal too short
  // for that the commands by kind, a line a kind.
  const int rows = settings_.rows != nullptr ? settings_.rows() : 0;
  // The full list takes a heading, one line for each of the 31 commands and two closing lines, 34
  // in all. A terminal of 34 rows gets it, and one of 33 gets the short form. A row count of 0
  // means no limit.
  if (rows > 0 && static_cast<std::size_t>(rows) < commands().size() + 3) {
    std::puts("Commands by kind; * marks those that change the image (they need -w):");
    for (const auto& [kind, names] : kinds_of_commands()) {
      std::string line = "  " + std::string(kind);
      // Two spaces and the longest kind, "host files", make exactly 12 characters. A longer kind
      // would be cut off here, so it would need a wider column.
      line.resize(12, ' ');
      for (const char* name : names) {
        // find() is used without a test for null, so each name in kinds_of_commands() must also be
        // in the table.
        line += std::string(" ") + name + (find(name)->writes ? "*" : "");
      }
      std::puts(line.c_str());
    }
    std::puts("'help COMMAND' shows what a command does and how to call it.");
  } else {
    std::puts("Commands; those marked * change the image and need -w:");
    for (const Command& command : commands()) {
      const std::string usage = std::string(command.name) + " " + command.usage;
      // The widest usage, "read UFID LENGTH [POSITION]", is 27 characters. With the indent, the
      // mark and the spaces, a summary starts after 32 columns, which leaves it 48 of 80.
      std::printf("  %-27s %c %s\n", usage.c_str(), command.writes ? '*' : ' ', command.summary);
    }
  }
  std::puts("Each prints the library's lines, then \"=> VALUE\" when it has a result.");
  std::puts(R"(Words split as a shell's: "two words", 'as is', \n, \t, \0, \xHH.)");
  return true;
}

bool Shell::do_quit(const Args&) {
  // Only a flag is set here: run_line finishes as usual, and its caller has to ask quitting()
  // before giving it another line.
  quitting_ = true;
  return true;
}

// A command added to commands() needs a place here too, or the short help leaves it out.
const std::vector<std::pair<const char*, std::vector<const char*>>>& Shell::kinds_of_commands() {
  static const std::vector<std::pair<const char*, std::vector<const char*>>> kKinds = {
      {"files", {"create", "delete", "ls", "open", "close", "size", "write", "read"}},
      {"host files", {"put", "cat", "get"}},
      {"blocks", {"block", "writeblock", "setb", "freeb", "testb", "ffb", "nfree"}},
      {"records", {"ffi", "entry", "inode", "chain"}},
      {"the disk", {"df", "whatis", "owner", "map"}},
      {"the shell", {"trace", "undo", "redo", "help", "quit"}},
  };
  return kKinds;
}

const std::vector<Shell::Command>& Shell::commands() {
  // Each summary fits 80 columns behind the widest usage.
  static constexpr char kRangeLines[] =
      "The library prints \"This number is not on the range of our disk\" once for\n"
      "each slot it frees that names no block: an empty slot reads 0, which is no\n"
      "block, so clearing the seven empty slots of a new file's first inode prints\n"
      "it seven times. The line means no harm there.";
  // Static, like the text above, because the table's rows keep plain pointers to these characters
  // after this function returns.
  static constexpr char kWholeBlocks[] =
      "A file holds whole blocks of 64 bytes, so its bytes end with the zeros that\n"
      "fill its last block past what was written.";
  // Row order shows in the full help list, in command_names() and in ties between guesses.
  // `writes` here drives the marks in help, while the refusal without -w comes from with_image and
  // take_step, so setting the flag does not in itself hold a command back. A row with details must
  // also give `completes`, if only as "", since the fields are filled by position.
  static const std::vector<Command> kCommands = {
      {"create", "NAME", 1, 1, true, "create a file, or empty the file of that name",
       &Shell::do_create, "F", kRangeLines},
      {"delete", "NAME", 1, 1, true, "delete a file and free its blocks", &Shell::do_delete, "F",
       kRangeLines},
      {"ls", "", 0, 0, false, "list the files", &Shell::do_ls},
      {"open", "NAME", 1, 1, true, "open a file: its ufid", &Shell::do_open, "F"},
      {"close", "UFID", 1, 1, true, "close a file", &Shell::do_close},
      {"size", "UFID", 1, 1, false, "a file's size, 64 bytes a block", &Shell::do_size},
      {"write", "UFID POSITION TEXT", 3, 3, true, "write TEXT's bytes into an open file",
       &Shell::do_write, "",
       "The result is the number of bytes written; fewer than TEXT has is a failure."},
      {"read", "UFID LENGTH [POSITION]", 2, 3, false, "print the blocks that hold those bytes",
       &Shell::do_read},
      {"put", "NAME HOSTFILE", 2, 2, true, "create NAME, write HOSTFILE ('-': stdin) in it",
       &Shell::do_put, "FH",
       "The result is the file's size. A host file larger than a file can be (4032\n"
       "bytes) is refused before anything changes."},
      {"cat", "NAME", 1, 1, false, "print a file's bytes (whole blocks, zero-filled)",
       &Shell::do_cat, "F", kWholeBlocks},
      {"get", "[-f] NAME HOSTFILE", 2, 3, false, "copy a file's bytes into a new host file, or '-'",
       &Shell::do_get, "FH",
       "A file holds whole blocks of 64 bytes, so after put, get gives back the host\n"
       "file's bytes and then the zeros that fill its last block. -f replaces a\n"
       "host file that is there; '-' writes the bytes to standard output."},
      {"df", "", 0, 0, false, "the space report, and what can still be stored", &Shell::do_df},
      {"block", "N", 1, 1, false, "print block N", &Shell::do_block},
      {"writeblock", "N TEXT", 2, 2, true, "write TEXT, zero-filled to 64 bytes, to block N",
       &Shell::do_writeblock},
      {"setb", "N", 1, 1, true, "mark block N allocated", &Shell::do_setb},
      {"freeb", "N", 1, 1, true, "mark block N free", &Shell::do_freeb},
      {"testb", "N", 1, 1, false, "block N's bit: 1 allocated, 0 free", &Shell::do_testb},
      {"ffb", "", 0, 0, false, "the lowest free block of 37 .. 1023", &Shell::do_ffb},
      {"nfree", "", 0, 0, false, "the number of free blocks of 37 .. 1023", &Shell::do_nfree},
      {"ffi", "", 0, 0, false, "get_free_ufid: first inode whose slot 0 is free", &Shell::do_ffi,
       "",
       "The library prints \"This number is not on the range of our disk\" for each\n"
       "inode it passes whose first slot is empty: 0 is no block."},
      {"entry", "INDEX", 1, 1, false, "file entry 0 .. 9, field by field", &Shell::do_entry},
      {"inode", "OFFSET", 1, 1, false, "the inode at OFFSET: seven slots and the link",
       &Shell::do_inode},
      {"chain", "INDEX", 1, 1, false, "the inodes and blocks of an entry's chain",
       &Shell::do_chain},
      {"whatis", "OFFSET", 1, 1, false, "what byte OFFSET of the image is, and its value",
       &Shell::do_whatis},
      {"owner", "BLOCK", 1, 1, false, "which file lists a block", &Shell::do_owner},
      {"map", "", 0, 0, false, "a picture of the disk, one character a block", &Shell::do_map},
      {"trace", "on|transfers|off", 1, 1, false, "show each read and write of the image (stderr)",
       &Shell::do_trace, "",
       "'trace on' shows each field the library reads or writes, with its bytes;\n"
       "'trace transfers' shows what reaches the image file: the metadata read once,\n"
       "and the writes gathered at the end of each operation: the blocks' contents;\n"
       "the bitmap bits that come on with the file table and inodes, in one write;\n"
       "the bits that go; and, for undo and redo, what goes back into blocks they\n"
       "free. Both may be on; 'trace off' ends both."},
      {"undo", "", 0, 0, true, "put back what the last change changed", &Shell::do_undo},
      {"redo", "", 0, 0, true, "make again the change that undo took back", &Shell::do_redo},
      {"help", "[COMMAND]", 0, 1, false, "this list, or one command", &Shell::do_help, "C"},
      {"quit", "", 0, 0, false, "leave diskshell", &Shell::do_quit},
  };
  return kCommands;
}

}  // namespace diskshell
