// diskshell: every library operation from the command line. This file only
// reads the arguments; the shell is in shell.cc and commands.cc.
#include <getopt.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "front_end.h"
#include "program.h"
#include "terminal.h"
#include "tool.h"

namespace {

constexpr char kName[] = "diskshell";
// run() gives the same status when it cannot enter the -C directory; in both cases no command has
// run.
constexpr int kExitUsage = 2;

constexpr char kUsage[] =
    "Usage: diskshell [-w] [-k] [-C DIR] [-i PATH] [-f FILE]... [-c COMMAND]...\n"
    "Run commands on virtualDisk.dat, the disk image in the working directory:\n"
    "typed at a terminal, read from standard input, from scripts or from the\n"
    "command line. 'help' lists the commands.\n"
    "\n"
    "  -w, --write            allow the commands that change the image\n"
    "                         (read-only without)\n"
    "  -k, --keep-going       keep going after a failing command of a script or -c\n"
    "  -f, --file=FILE        run the commands in FILE, each echoed behind the\n"
    "                         prompt; '-' reads them from standard input\n"
    "  -c, --command=COMMAND  run COMMAND; may be given many times\n"
    "  -C, --directory=DIR    change to DIR first (FILE is then found from DIR)\n"
    "  -i, --image=PATH       work on the image PATH instead of virtualDisk.dat\n"
    "  -h, --help             show this help and exit\n"
    "      --version          show the version and exit\n"
    "\n"
    "-f and -c run in the order given. Exit status: 0 when every command\n"
    "succeeded, 1 when one failed, 2 for a wrong command line.\n";

// Colour only for a terminal that shows it, to a user who has not said no.
bool colour_wanted() {
  // An empty NO_COLOR counts as not set, and a missing TERM does not rule colour out: only the
  // exact value "dumb" does. For a pipe or a file the answer is no, whatever the two say.
  const char* no_colour = getenv("NO_COLOR");
  const char* terminal = getenv("TERM");
  return isatty(STDOUT_FILENO) != 0 && (no_colour == nullptr || *no_colour == '\0') &&
         (terminal == nullptr || strcmp(terminal, "dumb") != 0);
}

// The rows of the terminal that standard output goes to, or 0.
int terminal_rows() {
  // A terminal that does not know its size can report 0 rows as well, so a caller cannot tell that
  // from output that is no terminal.
  winsize size{};
  return isatty(STDOUT_FILENO) != 0 && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_row
                                                                                    : 0;
}

}  // namespace

int main(int argc, char** argv) {
  vdisk_program_start(kName, 1);
  // Above any character value, so that --version, which has no short form, cannot be taken for a
  // letter in the switch.
  enum { kVersion = 256 };
  // Each long option but --version returns its short letter, so one case serves both spellings.
  // The row of nulls ends the table for getopt_long.
  static const option kOptions[] = {
      {"write", no_argument, nullptr, 'w'},
      {"keep-going", no_argument, nullptr, 'k'},
      {"file", required_argument, nullptr, 'f'},
      {"command", required_argument, nullptr, 'c'},
      {"directory", required_argument, nullptr, 'C'},
      {"image", required_argument, nullptr, 'i'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kVersion},
      {nullptr, 0, nullptr, 0},
  };
  argv[0] = const_cast<char*>(kName);  // getopt names the program by argv[0]
  diskshell::Options options;
  // A colon after a letter means that it takes an argument, found in optarg; these letters must
  // agree with the table above.
  for (int letter; (letter = getopt_long(argc, argv, "wkf:c:C:i:h", kOptions, nullptr)) != -1;) {
    switch (letter) {
      case 'w':
        options.settings.writable = true;
        break;
      case 'k':
        options.keep_going = true;
        break;
      case 'f':
        // Scripts and commands share one list, which keeps their order: -c A -f S -c B runs A,
        // then the lines of S, then B.
        options.sources.push_back({diskshell::Source::Kind::kScript, optarg});
        break;
      case 'c':
        options.sources.push_back({diskshell::Source::Kind::kCommand, optarg});
        break;
      case 'i':
        options.settings.image = optarg;
        break;
      case 'C':
        // Only noted here: run() changes directory before it opens a script, so -C also governs an
        // -f given before it. The last -C counts.
        options.directory = optarg;
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        return 0;
      case kVersion:
        vdisk::tool::print_version(kName);
        return 0;
      default:
        return vdisk::tool::usage_error(kName, kExitUsage);  // getopt said what is wrong
    }
  }
  if (optind < argc) {
    return vdisk::tool::usage_error(kName, kExitUsage, "extra operand", argv[optind]);
  }
  if (options.settings.image[0] == '\0') {
    return vdisk::tool::usage_error(kName, kExitUsage, "-i needs a path");
  }
  options.settings.colour = colour_wanted();
  // The function is handed over, not its result, so the rows can be asked for again after the
  // window changes size.
  options.settings.rows = terminal_rows;
  // Built after the options are read, because it takes the image path that -i may have set.
  options.settings.notice =
      vdisk::tool::lock_notice(kName, diskshell::interrupt_flag(), options.settings.image);
  return diskshell::run(options);
}
