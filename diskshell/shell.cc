// The machinery of the shell: lines in, commands dispatched, images made,
// errors reported, undo copies kept. The commands themselves are in
// commands.cc.
#include "shell.h"

#include <editline/readline.h>
#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "layout.h"
#include "trace.h"
#include "words.h"

namespace diskshell {

namespace L = vdisk::layout;

void Shell::error(const std::string& message) const {
  std::fflush(stdout);  // what the command printed so far comes first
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
  vdisk::PosixDiskImage disk(vdisk::Access::kRead);
  const vdisk::Status status = disk.read(0, std::span(bytes).first(L::kUsedSize));
  if (!status.is_ok()) {
    error(std::string(L::kImageName) + ": " + status.reason());
    return false;
  }
  return true;
}

bool Shell::with_image(vdisk::Access access, const Work& work) {
  if (access == vdisk::Access::kReadWrite) {
    if (!options_.writable) {
      return fail("changes the image; run diskshell with -w to allow writing");
    }
    if (!before_) {
      auto before = std::make_unique<vdisk::check::ImageBytes>();
      if (!read_whole(*before)) {
        return false;
      }
      before_ = std::move(before);
    }
  }
  vdisk::PosixDiskImage disk(access);
  vdisk::MetadataCache cache(disk);
  TracingImage traced(cache, trace_);
  const vdisk::Status status = work(traced);
  if (!status.is_ok()) {
    error(std::string(L::kImageName) + ": " + status.reason());
    return false;
  }
  return true;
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
  before_.reset();
  const bool ok = (this->*command->run)(args);
  std::fflush(stdout);
  // Keep the copy only when the command changed something, so that undo
  // always takes back a change.
  if (before_) {
    vdisk::check::ImageBytes after;
    if (read_whole(after) && after != *before_) {
      undo_.push_back({line, std::move(before_)});
    }
    before_.reset();
  }
  return ok;
}

namespace {

// Runs the lines of `file`; with `echo` each command is printed behind the
// prompt first, as in a transcript. False when a command failed; `stop`
// becomes true when the run must end (a failure without -k, or quit).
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
  std::free(buffer);
  return all_ok;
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
    } else if (std::FILE* file = std::fopen(source.text.c_str(), "r")) {
      scripts.push_back(file);
    } else {
      std::fprintf(stderr, "diskshell: %s: %s\n", source.text.c_str(), std::strerror(errno));
      scripts.push_back(nullptr);
      opened = false;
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
  std::fflush(stdout);
  if (!opened) {
    return 2;
  }
  return all_ok ? 0 : 1;
}

}  // namespace diskshell
