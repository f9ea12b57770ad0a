// The front ends of diskshell: standard input, which is the terminal's
// front end (terminal.cc) at a terminal, and the scripts and commands of
// -f and -c. Each feeds the engine one line at a time.
#include "front_end.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine.h"
#include "error_line.h"
#include "program.h"
#include "terminal.h"
#include "words.h"

namespace diskshell {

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
    vdisk::print_error_line("diskshell", name.c_str(), std::strerror(error));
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
    vdisk::print_error_line("diskshell", path.c_str(), std::strerror(error));
  }
  return file;
}

// Opens the script of every -f, in the order given: null for a -c, stdin
// for "-". False when one could not be opened (its error line printed).
bool open_scripts(const std::vector<Source>& sources, std::vector<std::FILE*>& scripts) {
  bool opened = true;
  for (const Source& source : sources) {
    if (source.kind != Source::Kind::kScript) {
      scripts.push_back(nullptr);
    } else if (source.text == "-") {
      scripts.push_back(stdin);
    } else {
      scripts.push_back(open_script(source.text));
      opened = opened && scripts.back() != nullptr;
    }
  }
  return opened;
}

// Standard input without -f or -c: line editing at a terminal, else every
// line, run as it comes.
bool run_standard_input(Shell& shell) {
  if (isatty(STDIN_FILENO)) {
    return run_terminal(shell);
  }
  bool stop = false;
  return run_file(shell, stdin, "stdin", false, true, stop);
}

// The commands of -c and the scripts of -f in order, until a failure
// without -k or a quit.
bool run_sources(Shell& shell, const Options& options, const std::vector<std::FILE*>& scripts) {
  bool all_ok = true;
  bool stop = false;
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
  return all_ok;
}

// True when no command of the run can be undo or redo: every source is a
// -c, and none of them names either. Its changes need then not be kept.
bool undo_never_asked(const std::vector<Source>& sources) {
  if (sources.empty()) {
    return false;  // standard input
  }
  for (const Source& source : sources) {
    std::vector<std::string> words;
    std::string problem;
    if (source.kind != Source::Kind::kCommand ||
        (split_words(source.text, words, problem) && !words.empty() &&
         (words[0] == "undo" || words[0] == "redo"))) {
      return false;
    }
  }
  return true;
}

}  // namespace

int run(const Options& options) {
  if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) {
    vdisk::print_error_line("diskshell", ("-C " + options.directory).c_str(), std::strerror(errno));
    return 2;
  }
  // Every script must open before any command runs.
  std::vector<std::FILE*> scripts;
  const bool opened = open_scripts(options.sources, scripts);
  Settings settings = options.settings;
  if (options.sources.empty() && isatty(STDIN_FILENO)) {
    settings.stop = interrupt_flag();
  }
  settings.undo = !undo_never_asked(options.sources);
  Shell shell(settings);
  bool all_ok = true;
  if (opened) {
    all_ok =
        options.sources.empty() ? run_standard_input(shell) : run_sources(shell, options, scripts);
  }
  for (std::FILE* file : scripts) {
    if (file != nullptr && file != stdin) {
      std::fclose(file);
    }
  }
  return opened && all_ok ? 0 : 1;
}

}  // namespace diskshell
