// The machinery of the shell: lines in, commands dispatched, images made,
// errors reported, undo copies kept. The commands themselves are in
// commands.cc.
#include "shell.h"

#include <editline/readline.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "layout.h"
#include "program.h"
#include "trace.h"
#include "words.h"

namespace diskshell {

namespace L = vdisk::layout;

void Shell::error(const std::string& message) const {
  vdisk_program_flush();  // what the command printed so far comes first
  std::fprintf(stderr, "diskshell: %s%s%s\n", where_.c_str(), where_.empty() ? "" : ": ",
               message.c_str());
}

bool Shell::fail(const std::string& what) const {
  error(command_ + ": " + what);
  return false;
}

bool Shell::result(int value, bool ok) const {
  std::printf("=> %d\n", value);
  return ok || fail("failed with " + std::to_string(value));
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
  return false;
}

bool Shell::read_whole(vdisk::check::ImageBytes& bytes) {
  bytes.fill(0);
  vdisk::PosixDiskImage disk(vdisk::Access::kRead, options_.notice);
  const vdisk::Status status = disk.read(0, std::span(bytes).first(L::kUsedSize));
  if (!status.is_ok()) {
    error(std::string(L::kImageName) + ": " + status.reason());
    return false;
  }
  return true;
}

bool Shell::with_image(vdisk::Access access, const Work& work) {
  const bool writes = access == vdisk::Access::kReadWrite;
  if (writes && !options_.writable) {
    return fail("changes the image; run diskshell with -w to allow writing");
  }
  vdisk::PosixDiskImage disk(access, options_.notice);
  // The bytes before and after, read under the lock of this opening, so
  // that no other process's change can count as this command's.
  std::unique_ptr<vdisk::check::ImageBytes> before;
  if (writes) {
    before = std::make_unique<vdisk::check::ImageBytes>();
    const vdisk::Status read = disk.read(0, std::span(*before).first(L::kUsedSize));
    if (!read.is_ok()) {
      error(std::string(L::kImageName) + ": " + read.reason());
      return false;
    }
  }
  vdisk::MetadataCache cache(disk);
  TracingImage traced(cache, trace_);
  const vdisk::Status status = work(traced);
  if (writes) {
    auto after = std::make_unique<vdisk::check::ImageBytes>();
    if (disk.read(0, std::span(*after).first(L::kUsedSize)).is_ok()) {
      record(*before, *after);
    }
  }
  if (!status.is_ok()) {
    error(std::string(L::kImageName) + ": " + status.reason());
    return false;
  }
  return true;
}

void Shell::record(const vdisk::check::ImageBytes& before, const vdisk::check::ImageBytes& after) {
  for (std::size_t i = 0; i < L::kUsedSize; ++i) {
    if (before[i] == after[i]) {
      continue;
    }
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
  const auto differs = [&](std::size_t i) {
    return changed.touched[i] && changed.before[i] != changed.after[i];
  };
  // Runs end where a region does, and each bitmap byte is a run of its
  // own, so that undo can order its writes by what they free or allocate.
  const auto run_end = [](std::size_t i) {
    return i < L::kBitmapSize ? i + 1 : i < L::kMetadataSize ? L::kMetadataSize : L::kUsedSize;
  };
  Step step{line, {}};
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
  changed_.reset();
  if (!step.changes.empty()) {
    undo_.push_back(std::move(step));
  }
}

const Shell::Command* Shell::find(const std::string& name) {
  for (const Command& command : commands()) {
    if (name == command.name) {
      return &command;
    }
  }
  return nullptr;
}

bool Shell::run_line(const std::string& line, const std::string& where) {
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
    error(words[0] + ": unknown command; 'help' lists the commands");
    return false;
  }
  command_ = command->name;
  const Args args(words.begin() + 1, words.end());
  const int count = static_cast<int>(args.size());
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

namespace {

// Runs the lines of `file`; with `echo` each command is printed behind the
// prompt first, as in a transcript. False when a command failed or the file
// could not be read to its end; `stop` becomes true when the run must end
// (a failure without -k, or quit).
bool run_file(Shell& shell, std::FILE* file, const std::string& name, bool echo, bool keep_going,
              bool& stop) {
  bool all_ok = true;
  char* buffer = nullptr;
  std::size_t capacity = 0;
  ssize_t length;
  for (int number = 1; (length = getline(&buffer, &capacity, file)) >= 0; ++number) {
    std::string line(buffer, static_cast<std::size_t>(length));
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
    }
    if (is_blank_or_comment(line)) {
      continue;
    }
    if (echo) {
      std::printf("diskshell> %s\n", line.c_str());
    }
    if (!shell.run_line(line, name + ":" + std::to_string(number))) {
      all_ok = false;
      if (!keep_going) {
        stop = true;
      }
    }
    if (shell.quitting()) {
      stop = true;
    }
    if (stop) {
      break;
    }
  }
  // A read that fails is no end of the script: what follows was not run.
  if (!stop && std::ferror(file) != 0) {
    const int error = errno;
    vdisk_program_flush();
    std::fprintf(stderr, "diskshell: %s: %s\n", name.c_str(), std::strerror(error));
    all_ok = false;
    stop = !keep_going;
  }
  std::free(buffer);
  return all_ok;
}

// Opens the script `path` for reading; null, after its error line, when it
// cannot be opened or is a directory.
std::FILE* open_script(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  struct stat info;
  int error = errno;
  if (file != nullptr && fstat(fileno(file), &info) == 0 && S_ISDIR(info.st_mode)) {
    std::fclose(file);
    file = nullptr;
    error = EISDIR;
  }
  if (file == nullptr) {
    std::fprintf(stderr, "diskshell: %s: %s\n", path.c_str(), std::strerror(error));
  }
  return file;
}

// Line editing and history for a person at a terminal.
bool run_terminal(Shell& shell) {
  bool all_ok = true;
  while (char* line = readline("diskshell> ")) {
    if (!is_blank_or_comment(line)) {
      add_history(line);
    }
    all_ok = shell.run_line(line, "") && all_ok;
    std::free(line);
    if (shell.quitting()) {
      return all_ok;
    }
  }
  std::putchar('\n');  // end of input leaves the cursor after the prompt
  return all_ok;
}

}  // namespace

int run(const Options& options) {
  if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) {
    std::fprintf(stderr, "diskshell: -C %s: %s\n", options.directory.c_str(), std::strerror(errno));
    return 2;
  }
  // Every script must open before any command runs.
  std::vector<std::FILE*> scripts;
  bool opened = true;
  for (const Source& source : options.sources) {
    if (source.kind != Source::Kind::kScript) {
      scripts.push_back(nullptr);
    } else if (source.text == "-") {
      scripts.push_back(stdin);
    } else {
      scripts.push_back(open_script(source.text));
      opened = opened && scripts.back() != nullptr;
    }
  }

  Shell shell(options);
  bool all_ok = true;
  if (opened && options.sources.empty()) {
    if (isatty(STDIN_FILENO)) {
      all_ok = run_terminal(shell);
    } else {
      bool stop = false;
      all_ok = run_file(shell, stdin, "stdin", false, true, stop);
    }
  }
  bool stop = !opened;
  int command_number = 0;
  for (std::size_t i = 0; i < options.sources.size() && !stop; ++i) {
    const Source& source = options.sources[i];
    if (source.kind == Source::Kind::kCommand) {
      ++command_number;
      if (!shell.run_line(source.text, "-c:" + std::to_string(command_number))) {
        all_ok = false;
        stop = !options.keep_going;
      }
      stop = stop || shell.quitting();
    } else {
      const std::string name = source.text == "-" ? "stdin" : source.text;
      all_ok = run_file(shell, scripts[i], name, true, options.keep_going, stop) && all_ok;
    }
  }
  for (std::FILE* file : scripts) {
    if (file != nullptr && file != stdin) {
      std::fclose(file);
    }
  }
  return opened && all_ok ? 0 : 1;
}

}  // namespace diskshell
