// The terminal front end, over libedit's readline interface. libedit is
// loaded here, when a terminal is met, and not when the program starts:
// a run of scripts or -c then maps no library but the C library (libedit
// would bring libtinfo, libbsd and libmd with it). Its header gives the
// types; every function and variable of libedit is reached through the
// addresses that dlsym finds.
#include "terminal.h"

#include <dlfcn.h>
#include <editline/readline.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "words.h"

namespace diskshell {

namespace {

// libedit's names that the front end uses, by address.
struct Libedit {
  decltype(&::readline) readline;
  decltype(&::add_history) add_history;
  decltype(&::read_history) read_history;
  decltype(&::write_history) write_history;
  decltype(&::stifle_history) stifle_history;
  decltype(&::rl_completion_matches) completion_matches;
  decltype(&::rl_filename_completion_function) filename_completion;
  decltype(&::rl_catch_signals) catch_signals;
  decltype(&::rl_readline_name) readline_name;
  decltype(&::rl_attempted_completion_function) attempted_completion_function;
  decltype(&::rl_attempted_completion_over) attempted_completion_over;
  decltype(&::rl_line_buffer) line_buffer;
};

Libedit edit;

// Finds `name` in `library` into `address`; false when it is not there.
template <typename Address>
bool find_name(void* library, const char* name, Address& address) {
  address = reinterpret_cast<Address>(dlsym(library, name));
  return address != nullptr;
}

// Loads libedit into `edit`. False after an error line on standard error
// that says why it could not be.
bool load_libedit() {
  // The library stays loaded for the rest of the run: it is never closed.
  void* library = dlopen(VDISK_LIBEDIT_SONAME, RTLD_NOW | RTLD_LOCAL);
  const char* missing = nullptr;
  const auto find = [&](const char* name, auto& address) {
    if (missing == nullptr && !find_name(library, name, address)) {
      missing = name;
    }
  };
  if (library != nullptr) {
    find("readline", edit.readline);
    find("add_history", edit.add_history);
    find("read_history", edit.read_history);
    find("write_history", edit.write_history);
    find("stifle_history", edit.stifle_history);
    find("rl_completion_matches", edit.completion_matches);
    find("rl_filename_completion_function", edit.filename_completion);
    find("rl_catch_signals", edit.catch_signals);
    find("rl_readline_name", edit.readline_name);
    find("rl_attempted_completion_function", edit.attempted_completion_function);
    find("rl_attempted_completion_over", edit.attempted_completion_over);
    find("rl_line_buffer", edit.line_buffer);
  }
  if (library != nullptr && missing == nullptr) {
    return true;
  }
  const std::string why =
      library == nullptr ? dlerror() : std::string(VDISK_LIBEDIT_SONAME ": no ") + missing;
  std::fprintf(stderr,
               "diskshell: cannot load libedit for the terminal (%s); "
               "'diskshell -f -' reads commands without it\n",
               why.c_str());
  return false;
}

volatile std::sig_atomic_t interrupted = 0;

extern "C" void on_interrupt(int) { interrupted = 1; }

// Ctrl-C sets the flag. Without SA_RESTART the read of the line being typed
// comes back at once, and readline returns null with the flag set.
void catch_interrupts() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  *edit.catch_signals = 0;  // libedit would pass the signal on and end us
}

// The history file, its folders made; empty when there is no home.
std::string history_path() {
  const char* state = std::getenv("XDG_STATE_HOME");
  std::string folder;
  if (state != nullptr && state[0] == '/') {
    folder = state;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    folder = std::string(home) + "/.local/state";
  } else {
    return "";
  }
  folder += "/diskshell";
  // Each folder on the way, as mkdir -p makes them; one that is there is
  // no failure, and any other shows when the history is saved.
  for (std::size_t slash = folder.find('/', 1); slash != std::string::npos;
       slash = folder.find('/', slash + 1)) {
    mkdir(folder.substr(0, slash).c_str(), 0700);
  }
  mkdir(folder.c_str(), 0700);
  return folder + "/history";
}

// The image whose file names Tab completes: libedit calls the completion
// with no context of ours.
const char* completing_image = vdisk::layout::kImageName;

// ------------------------------------------------------------ completion

std::vector<std::string> candidates;

// The candidates that start with `text`, one a call, as libedit asks.
extern "C" char* next_candidate(const char* text, int state) {
  static std::size_t next;
  if (state == 0) {
    next = 0;
  }
  const std::size_t length = std::strlen(text);
  while (next < candidates.size()) {
    const std::string& candidate = candidates[next++];
    if (candidate.compare(0, length, text) == 0) {
      return strdup(candidate.c_str());
    }
  }
  return nullptr;
}

// What the word being completed is: the line's words before it say.
extern "C" char** complete(const char* text, int start, int) {
  *edit.attempted_completion_over = 1;  // no host file names unless asked for
  std::vector<std::string> words;
  std::string problem;
  if (!split_words(std::string_view(*edit.line_buffer, static_cast<std::size_t>(start)), words,
                   problem)) {
    return nullptr;
  }
  char kind = 'C';
  if (!words.empty()) {
    int word = -1;
    for (std::size_t i = 1; i < words.size(); ++i) {
      // get's and unpack's flags are no words of their own
      const bool flag =
          (words[0] == "get" || words[0] == "unpack") && (words[i] == "-f" || words[i] == "--trim");
      word += flag ? 0 : 1;
    }
    kind = Shell::completion_of(words[0], word + 1);
  }
  switch (kind) {
    case 'C':
      candidates = Shell::command_names();
      break;
    case 'F':
      candidates = Shell::file_names(completing_image);
      break;
    case 'H':
      return edit.completion_matches(text, edit.filename_completion);
    default:
      return nullptr;
  }
  return edit.completion_matches(text, next_candidate);
}

}  // namespace

const volatile std::sig_atomic_t* interrupt_flag() { return &interrupted; }

bool run_terminal(Shell& shell) {
  if (!load_libedit()) {
    return false;
  }
  completing_image = shell.image();
  catch_interrupts();
  *edit.readline_name = "diskshell";
  *edit.attempted_completion_function = complete;
  const std::string history = history_path();
  if (!history.empty()) {
    edit.read_history(history.c_str());
  }
  edit.stifle_history(1000);
  while (true) {
    interrupted = 0;
    char* line = edit.readline("diskshell> ");
    if (line == nullptr && interrupted != 0) {
      std::putchar('\n');  // Ctrl-C: the line is dropped, a new prompt comes
      continue;
    }
    if (line == nullptr) {
      std::putchar('\n');  // Ctrl-D leaves the cursor after the prompt
      return true;
    }
    if (!is_blank_or_comment(line)) {
      edit.add_history(line);
      if (!history.empty()) {
        edit.write_history(history.c_str());
      }
    }
    shell.run_line(line, "");
    std::free(line);
    if (shell.quitting()) {
      return true;
    }
  }
}

}  // namespace diskshell
