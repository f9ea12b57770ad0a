// diskshell: every library operation from the command line. This file only
// reads the arguments; the shell is in shell.cc and commands.cc.
#include <cstdio>
#include <cstring>
#include <string>

#include "shell.h"

namespace {

constexpr char kUsage[] =
    "Usage: diskshell [-w] [-k] [-C DIR] [-f FILE]... [-c COMMAND]...\n"
    "Run commands on virtualDisk.dat, the disk image in the working directory:\n"
    "typed at a terminal, read from standard input, from scripts or from the\n"
    "command line. 'help' lists the commands.\n"
    "\n"
    "  -w           allow the commands that change the image (read-only without)\n"
    "  -k           keep going after a failing command of a script or -c\n"
    "  -f FILE      run the commands in FILE, each echoed behind the prompt;\n"
    "               '-' reads them from standard input\n"
    "  -c COMMAND   run COMMAND; may be given many times\n"
    "  -C DIR       change to DIR first (FILE is then found from DIR)\n"
    "      --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "-f and -c run in the order given. Exit status: 0 when every command\n"
    "succeeded, 1 when one failed, 2 for a wrong command line.\n";

int usage_error(const std::string& message) {
  std::fprintf(stderr, "diskshell: %s; 'diskshell --help' lists the options\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  diskshell::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (word == "--version") {
      std::printf("diskshell (vdisk) %s\n", VDISK_VERSION);
      return 0;
    }
    if (word == "-w") {
      options.writable = true;
    } else if (word == "-k") {
      options.keep_going = true;
    } else if (word == "-f" || word == "-c" || word == "-C") {
      if (i + 1 == argc) {
        return usage_error("option '" + word + "' needs an argument");
      }
      const std::string value = argv[++i];
      if (word == "-C") {
        options.directory = value;
      } else {
        const auto kind =
            word == "-f" ? diskshell::Source::Kind::kScript : diskshell::Source::Kind::kCommand;
        options.sources.push_back({kind, value});
      }
    } else if (!word.empty() && word[0] == '-') {
      return usage_error("unknown option '" + word + "'");
    } else {
      return usage_error("unexpected argument '" + word + "'");
    }
  }
  return diskshell::run(options);
}
