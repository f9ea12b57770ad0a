// diskshell run as a user runs it: a process of its own in the fixture's
// scratch folder, standard input from /dev/null, judged by its exit status,
// its two outputs and the image it leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "disk_model.h"
#include "image_test.h"
#include "layout.h"
#include "programs.h"

namespace vdisk::testing {
namespace {

constexpr char kDiskshell[] = DISKSHELL_PATH;
// diskshell built to load a libedit that is not installed.
constexpr char kDiskshellWithoutLibedit[] = DISKSHELL_WITHOUT_LIBEDIT_PATH;
constexpr char kGoldenFolder[] = DISKSHELL_GOLDEN_DIR;

constexpr char kRange[] = "This number is not on the range of our disk";

Ran diskshell(const std::vector<std::string>& args) { return run_program(kDiskshell, args); }

// `length` printable bytes that differ from block to block.
std::string host_bytes(std::size_t length) {
  std::string bytes;
  for (std::size_t i = 0; i < length; ++i) {
    bytes += static_cast<char>('a' + (i * 7 + i / 64) % 26);
  }
  return bytes;
}

// The two lines that read_block prints for `block` holding `text`.
std::string block_lines(int block, const std::string& text) {
  return lines({"read block " + std::to_string(block), "string of that block=" + text});
}

std::string block_bytes(const Image& image, int block) {
  return region(image, layout::block_offset(block), layout::kBlockSize);
}

// `text` with each line that continues the one before it (folded to fit
// 80 columns: a newline and four spaces more than its first line, which
// here is never indented by more than two) joined back to it by one space.
std::string unfolded(const std::string& text) {
  return std::regex_replace(text, std::regex("\n {4,}"), " ");
}

// Passes when no line of `text` is wider than 80 columns.
::testing::AssertionResult FitsEightyColumns(const std::string& text) {
  std::istringstream lines_of(text);
  std::string line;
  while (std::getline(lines_of, line)) {
    if (line.size() > 80) {
      return ::testing::AssertionFailure() << line.size() << " columns: " << line;
    }
  }
  return ::testing::AssertionSuccess();
}

void age_image() {
  const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, layout::kImageName, times, 0), 0);
}

bool image_was_written() {
  struct stat info {};
  EXPECT_EQ(stat(layout::kImageName, &info), 0);
  return info.st_mtim.tv_sec != 1000000000;
}

using DiskshellTest = ImageTest;

// --------------------------------------------------------- the life of a file

TEST_F(DiskshellTest, NotesScriptPrintsTheLibraryLinesAndLeavesAFreshImage) {
  install(ImageBuilder());
  std::string text;
  while (text.size() < 130) {
    text += "A sentence on the disk, one of several. ";
  }
  text.resize(130);
  write_bytes("notes.txt",
              "# the life of one file\n"
              "create notes\n"
              "open notes\n"
              "\n"
              "write 308 0 \"" +
                  text +
                  "\"\n"
                  "read 308 130\n"
                  "size 308\n"
                  "close 308\n"
                  "delete notes\n");

  const Ran ran = diskshell({"-w", "-f", "notes.txt"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.out, lines({"diskshell> create notes"}) + repeated(kRange, 7) +
                         lines({"=> 0", "diskshell> open notes", "=> 308",
                                "diskshell> write 308 0 \"" + text + "\"", "=> 130",
                                "diskshell> read 308 130"}) +
                         block_lines(37, text.substr(0, 64)) +
                         block_lines(38, text.substr(64, 64)) + block_lines(39, text.substr(128)) +
                         lines({"diskshell> size 308", "=> 192", "diskshell> close 308", "=> 0",
                                "diskshell> delete notes"}) +
                         repeated(kRange, 4) + lines({"=> 0"}));
  // A deleted entry holds the text 0 in its two number fields, where a
  // fresh image has NUL bytes; both read as 0.
  const Image after = image();
  const std::size_t entry = layout::entry_offset(0);
  EXPECT_EQ(region(after, entry, layout::kEntrySize), std::string(12, '\0') + std::string("0\0\0\0"
                                                                                          "0\0",
                                                                                          6));
  EXPECT_TRUE(SameOutside(
      ImageBuilder().image(), after,
      {{entry, layout::kEntrySize}, {layout::block_offset(37), 3 * layout::kBlockSize}}));
}

// put, then cat and get: the host file's bytes come back, followed by the
// zeros that fill its last block, since a file holds whole blocks; cat and
// get change nothing on the image and need no -w.
TEST_F(DiskshellTest, PutThenCatAndGetGiveTheBytesBackWithTheZeroFill) {
  install(ImageBuilder());
  const std::string bytes = host_bytes(1000);
  write_bytes("host.txt", bytes);
  const Ran put = diskshell({"-w", "-c", "put notes host.txt"});
  EXPECT_EQ(put.status, 0) << put.err;
  EXPECT_EQ(put.out, repeated(kRange, 7) + lines({"=> 1024"}));
  const Image after = image();
  EXPECT_EQ(region(after, layout::entry_offset(0), layout::kEntrySize),
            std::string("notes\0\0\0\0\0\0\0"
                        "308\0"
                        "0\0",
                        18))
      << "not a closed file in entry 0";
  EXPECT_EQ(model::problems(after).size(), 0u);

  const std::string whole = bytes + std::string(24, '\0');
  age_image();
  const Ran cat = diskshell({"-c", "cat notes"});
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(cat.out, whole);
  const Ran get = diskshell({"-c", "get notes back.txt"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, lines({"=> 1024"}));
  EXPECT_EQ(file_bytes("back.txt"), whole);
  EXPECT_TRUE(SameOutside(after, image()));
  EXPECT_FALSE(image_was_written());

  // A host file that is there is replaced only with -f.
  const Ran again = diskshell({"-c", "get notes back.txt"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, lines({"diskshell: -c:1: get: cannot write 'back.txt': File exists (-f "
                              "replaces it)"}));
  write_bytes("back.txt", "old");
  EXPECT_EQ(diskshell({"-c", "get -f notes back.txt"}).status, 0);
  EXPECT_EQ(file_bytes("back.txt"), whole);
}

// cat leaves an open file open, and a name that is not there fails.
TEST_F(DiskshellTest, CatTouchesNoOpenFlag) {
  const ImageBuilder builder =
      ImageBuilder().file(0, "notes", true).blocks(308, {37}).block(37, "hi");
  install(builder);
  const Ran ran = diskshell({"-c", "cat notes", "-c", "cat nosuch"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "hi" + std::string(62, '\0'));
  EXPECT_EQ(ran.err, lines({"diskshell: -c:2: cat: no file named 'nosuch'"}));
  EXPECT_TRUE(SameOutside(builder.image(), image()));
}

// put refuses a host file larger than any file can be after reading one
// byte more than that, so an endless file answers at once; a host file
// that is not a regular file is refused unless it is standard input.
TEST_F(DiskshellTest, PutRefusesWhatNoFileCanHold) {
  write_bytes("big.txt", host_bytes(5000));
  ASSERT_EQ(mkfifo("fifo", 0600), 0);  // no writer: opening it to read would wait for one
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> input;
    int status;
    std::string err;
  } cases[] = {
      {{"-w", "-c", "put big big.txt"},
       std::nullopt,
       1,
       "diskshell: -c:1: put: 'big.txt' is larger than a file on the disk can be (4032 bytes)"},
      {{"-w", "-c", "put zero /dev/zero"},
       std::nullopt,
       1,
       "diskshell: -c:1: put: '/dev/zero' is not a regular file; '-' reads standard input"},
      {{"-w", "-c", "put dir ."},
       std::nullopt,
       1,
       "diskshell: -c:1: put: '.' is not a regular file; '-' reads standard input"},
      {{"-w", "-c", "put pipe fifo"},
       std::nullopt,
       1,
       "diskshell: -c:1: put: 'fifo' is not a regular file; '-' reads standard input"},
      {{"-w", "-c", "put in -"},
       std::string(4033, 'x'),
       1,
       "diskshell: -c:1: put: '-' is larger than a file on the disk can be (4032 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    install(ImageBuilder());
    const Ran ran = run_program(kDiskshell, c.args, c.input);
    EXPECT_EQ(ran.status, c.status);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, lines({c.err}));
    EXPECT_TRUE(SameOutside(ImageBuilder().image(), image()));
  }
  install(ImageBuilder());
  const Ran piped = run_program(kDiskshell, {"-w", "-c", "put in -", "-c", "cat in"}, "abc");
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, repeated(kRange, 7) + lines({"=> 64"}) + "abc" + std::string(61, '\0'));
}

// A file that fits a file but not the free blocks: put says how much fit.
TEST_F(DiskshellTest, PutBeyondTheFreeBlocksReportsTheShortfallInOneLine) {
  install(ImageBuilder().allocated_range(47, 99));
  const std::string bytes = host_bytes(1000);
  write_bytes("host.txt", bytes);

  const Ran ran = diskshell({"-w", "-c", "put notes host.txt"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, repeated(kRange, 7) +
                         lines({"There is no more room on the disk for this file", "=> 640"}));
  EXPECT_EQ(ran.err, lines({"diskshell: -c:1: put: the disk had room for 640 of the 1000 bytes of "
                            "'host.txt'"}));
  EXPECT_EQ(region(image(), layout::block_offset(37), 640), bytes.substr(0, 640));
}

// ---------------------------------------------------------------------- map

// Every kind of block: files, a block listed twice, a listed block whose bit
// is clear, allocated blocks no file lists (one beyond what slots record),
// and a metadata block with its bit set.
ImageBuilder map_image() {
  return ImageBuilder()
      .file(0, "notes")
      .blocks(308, {37, 38, 39})
      .file(3, "todo")
      .blocks(362, {40, 41})
      .slot(362, 2, "38")
      .file(5, "lost")
      .slot(398, 0, "60")
      .allocated({5, 50, 100});
}

TEST_F(DiskshellTest, MapMatchesTheGoldenText) {
  install(map_image());
  const Ran ran = diskshell({"-c", "map"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.out, file_bytes(std::string(kGoldenFolder) + "/map.txt"));
}

// The map and the help fit a terminal of 80 x 24: ten files below block
// 100 and the rows beyond the slots drawn as one line; a row there that is
// in use or in trouble is drawn whole.
TEST_F(DiskshellTest, MapAndHelpFitAnEightyByTwentyFourTerminal) {
  ImageBuilder ten_files;
  for (int i = 0; i < layout::kEntryCount; ++i) {
    ten_files.file(i, "file" + std::to_string(i))
        .blocks(layout::entry_ufid(i), {40 + 5 * i, 41 + 5 * i});
  }
  install(ten_files);
  const Ran map = diskshell({"-c", "map", "-c", "help"});
  EXPECT_EQ(map.status, 0) << map.err;
  std::istringstream printed(map.out);
  std::string line;
  int map_lines = 0;
  bool in_map = true;
  while (std::getline(printed, line)) {
    EXPECT_LE(line.size(), 80u) << line;
    in_map = in_map && line.rfind("Commands;", 0) != 0;
    map_lines += in_map ? 1 : 0;
  }
  EXPECT_LE(map_lines, 24);
  EXPECT_NE(map.out.find(" 129 - blocks 129-1023, all free: no slot can record them\n"),
            std::string::npos);

  install(ImageBuilder(ten_files).allocated({500}));
  const Ran trouble = diskshell({"-c", "map"});
  EXPECT_NE(trouble.out.find(" 481 -------- -------- ---+---- --------\n"), std::string::npos)
      << trouble.out;
  // The first block of a byte after a clear byte of the bitmap.
  install(ImageBuilder(ten_files).allocated({113}));
  const Ran after_clear = diskshell({"-c", "map"});
  EXPECT_NE(after_clear.out.find("  97 ...----- -------- +------- --------\n"), std::string::npos)
      << after_clear.out;
}

// The map in a terminal of tmux's, captured with its colours. A fresh
// server on a socket of the scratch folder; the pane signals when the map
// is out and then waits on its terminal until the server is killed.
TEST_F(DiskshellTest, MapInATerminalIsColouredUnlessNoColorIsSetOrTheTerminalIsDumb) {
  const std::optional<std::string> tmux = find_command("tmux");
  if (!tmux) {
    GTEST_SKIP() << "tmux is not installed";
  }
  install(map_image());
  int servers = 0;
  const auto capture = [&](const std::string& environment) {
    // A server of its own for each capture: a new session on the socket of
    // a server that is still shutting down would find it gone.
    const std::string socket = folder() + "/tmux-" + std::to_string(++servers) + ".socket";
    const std::string command = environment + " " + kDiskshell + " -c map; " + *tmux + " -S " +
                                socket + " wait-for -S mapped; exec cat";
    const Ran started = run_program(*tmux, {"-S", socket, "-f", "/dev/null", "new-session", "-d",
                                            "-x", "120", "-y", "50", command});
    EXPECT_EQ(started.status, 0) << started.err;
    EXPECT_EQ(run_program(*tmux, {"-S", socket, "wait-for", "mapped"}).status, 0);
    const Ran captured = run_program(*tmux, {"-S", socket, "capture-pane", "-p", "-e"});
    EXPECT_EQ(captured.status, 0) << captured.err;
    run_program(*tmux, {"-S", socket, "kill-server"});
    return captured.out;
  };
  const std::string golden = file_bytes(std::string(kGoldenFolder) + "/map.txt");
  const std::string first_rows = golden.substr(0, golden.find("\nkey:"));
  const std::regex escape("\x1b\\[[0-9;]*m");

  const std::string coloured = capture("env -u NO_COLOR");
  EXPECT_TRUE(std::regex_search(coloured, std::regex("\x1b\\[[0-9;]*mA"))) << coloured;
  EXPECT_TRUE(std::regex_search(coloured, std::regex("\x1b\\[[0-9;]*m\\*"))) << coloured;
  EXPECT_EQ(std::regex_replace(coloured, escape, "").substr(0, first_rows.size()), first_rows);

  for (const char* environment : {"env NO_COLOR=1", "env -u NO_COLOR TERM=dumb"}) {
    SCOPED_TRACE(environment);
    const std::string plain = capture(environment);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
    EXPECT_EQ(plain.substr(0, first_rows.size()), first_rows);
  }
}

// -------------------------------------------------------------- terminal

// A diskshell in a tmux session of its own: keys in, the pane's text out.
// `run` is the command line of the shell (a program and its words).
class TerminalSession {
 public:
  TerminalSession(std::string tmux, std::string socket, const std::string& home, int rows = 24,
                  const std::string& run = std::string(kDiskshell) + " -w")
      : tmux_(std::move(tmux)), socket_(std::move(socket)) {
    const std::string command =
        "env -u XDG_STATE_HOME HOME=" + home + " " + run + "; echo status=$?; exec cat";
    const Ran started = run_program(tmux_, {"-S", socket_, "-f", "/dev/null", "new-session", "-d",
                                            "-x", "80", "-y", std::to_string(rows), command});
    EXPECT_EQ(started.status, 0) << started.err;
  }
  ~TerminalSession() { run_program(tmux_, {"-S", socket_, "kill-server"}); }

  void keys(const std::vector<std::string>& keys) const {
    std::vector<std::string> args = {"-S", socket_, "send-keys"};
    args.insert(args.end(), keys.begin(), keys.end());
    EXPECT_EQ(run_program(tmux_, args).status, 0);
  }
  std::string pane() const { return run_program(tmux_, {"-S", socket_, "capture-pane", "-p"}).out; }
  // The pane with the lines that it broke at its width joined again.
  std::string joined_pane() const {
    return run_program(tmux_, {"-S", socket_, "capture-pane", "-p", "-J"}).out;
  }
  // Waits, a minute at most, until the pane shows `text`; gives the pane.
  std::string wait_for(const std::string& text) const {
    std::string shown = pane();
    for (int tries = 0; shown.find(text) == std::string::npos && tries < 1200; ++tries) {
      usleep(50 * 1000);
      shown = pane();
    }
    EXPECT_NE(shown.find(text), std::string::npos) << "the pane never showed " << text << ":\n"
                                                   << shown;
    return shown;
  }

 private:
  std::string tmux_;
  std::string socket_;
};

// help at a terminal too short for the list of every command shows them
// by kind, so that its first line stays on the screen: each command once,
// no line past 80 columns. A taller terminal, and a script, get the list.
TEST_F(DiskshellTest, HelpFitsTheTerminal) {
  const std::optional<std::string> tmux = find_command("tmux");
  if (!tmux) {
    GTEST_SKIP() << "tmux is not installed";
  }
  install(ImageBuilder());
  const Ran listed = diskshell({"-c", "help"});
  ASSERT_EQ(listed.status, 0);
  std::vector<std::string> names;
  const std::regex command_line("\n  ([a-z]+) ");
  for (auto it = std::sregex_iterator(listed.out.begin(), listed.out.end(), command_line);
       it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1]);
  }
  ASSERT_GT(names.size(), 24u) << listed.out;
  for (const int rows : {24, 50}) {
    SCOPED_TRACE(std::to_string(rows) + " rows");
    const TerminalSession session(*tmux, folder() + "/tmux-" + std::to_string(rows) + ".socket",
                                  folder(), rows);
    session.wait_for("diskshell>");
    session.keys({"help", "Enter"});
    const std::string shown = session.wait_for("Words split");
    EXPECT_TRUE(FitsEightyColumns(shown));
    if (rows == 24) {
      const std::size_t top = shown.find("diskshell> help\nCommands by kind");
      ASSERT_NE(top, std::string::npos) << shown;
      const std::string help = shown.substr(top + std::strlen("diskshell> help"));
      for (const std::string& name : names) {
        const std::regex once("[ ]" + name + "[*]?( |\n)");
        EXPECT_EQ(std::distance(std::sregex_iterator(help.begin(), help.end(), once),
                                std::sregex_iterator()),
                  1)
            << name << " in\n"
            << shown;
      }
    } else {
      EXPECT_NE(shown.find("diskshell> help\nCommands; those marked"), std::string::npos) << shown;
    }
  }
}

// The shell's habits: exit leaves as quit does, a mistyped command gets the
// nearest name when one is near, and get writes to standard output for '-'.
TEST_F(DiskshellTest, ExitMistypedCommandsAndGetToStandardOutput) {
  install(ImageBuilder().file(0, "notes").blocks(308, {37}).block(37, "hi"));
  const struct {
    std::vector<std::string> commands;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"exit", "ls"}, 0, "", ""},
      {{"creat x"}, 1, "", "diskshell: -c:1: creat: unknown command; did you mean 'create'?"},
      {{"lss"}, 1, "", "diskshell: -c:1: lss: unknown command; did you mean 'ls'?"},
      {{"undoo"}, 1, "", "diskshell: -c:1: undoo: unknown command; did you mean 'undo'?"},
      {{"remove notes"},
       1,
       "",
       "diskshell: -c:1: remove: unknown command; 'help' lists the commands"},
      {{"x"}, 1, "", "diskshell: -c:1: x: unknown command; 'help' lists the commands"},
      {{"get notes -"}, 0, "hi" + std::string(62, '\0'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.commands[0]);
    std::vector<std::string> args;
    for (const std::string& command : c.commands) {
      args.insert(args.end(), {"-c", command});
    }
    const Ran ran = diskshell(args);
    EXPECT_EQ(ran.status, c.status);
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(ran.err, c.err.empty() ? "" : lines({c.err}));
  }
  EXPECT_FALSE(std::filesystem::exists("-")) << "get - made a host file named '-'";
}

// At a terminal: Ctrl-C drops the line being typed and the shell goes on;
// Tab completes command names and the image's file names; Ctrl-D ends the
// shell with status 0; the history is there in the next run.
TEST_F(DiskshellTest, AtATerminalCtrlCTabCtrlDAndTheHistoryBehaveAsInAShell) {
  const std::optional<std::string> tmux = find_command("tmux");
  if (!tmux) {
    GTEST_SKIP() << "tmux is not installed";
  }
  install(ImageBuilder().file(0, "notes"));
  {
    const TerminalSession first(*tmux, folder() + "/tmux-1.socket", folder());
    first.wait_for("diskshell>");  // capture-pane drops trailing blanks
    first.keys({"ls"});
    first.wait_for("diskshell> ls");
    first.keys({"C-c"});
    first.wait_for("diskshell> ls\ndiskshell>");
    first.keys({"op", "Tab", "no", "Tab", "Enter"});
    first.wait_for("=> 308");
    // A command waiting for the lock that another process holds stops at
    // Ctrl-C, and the shell goes on.
    const int held = open(layout::kImageName, O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    first.keys({"size 308", "Enter"});
    first.wait_for("diskshell: waiting for virtualDisk.dat, locked by another process");
    first.keys({"C-c"});
    first.wait_for("virtualDisk.dat: interrupted while waiting for the image's lock\ndiskshell>");
    close(held);
    first.keys({"C-d"});
    const std::string shown = first.wait_for("status=0");
    // The terminal may echo the Ctrl-C and the Ctrl-D.
    EXPECT_TRUE(std::regex_search(
        shown,
        std::regex(
            "diskshell> ls\ndiskshell> open notes\n=> 308\n"
            "diskshell> size 308\n"
            "diskshell: waiting for virtualDisk.dat, locked by another process\n"
            "(\\^C)?diskshell: virtualDisk.dat: interrupted while waiting for the image's lock\n"
            "diskshell>( \\^D)?\nstatus=0")))
        << shown;
  }
  EXPECT_TRUE(std::filesystem::exists(folder() + "/.local/state/diskshell/history"));
  {
    const TerminalSession second(*tmux, folder() + "/tmux-2.socket", folder());
    second.wait_for("diskshell>");
    second.keys({"Up", "Up", "Enter"});
    second.wait_for("=> 308");
    second.keys({"quit", "Enter"});
    const std::string shown = second.wait_for("status=0");
    EXPECT_NE(shown.find("diskshell> open notes\n=> 308\ndiskshell> quit\nstatus=0"),
              std::string::npos)
        << shown;
  }
}

// libedit is loaded only for the terminal. Where it cannot be, the shell
// says so in one line at the terminal and runs nothing, with status 1,
// while -c at the same terminal runs as ever.
TEST_F(DiskshellTest, AtATerminalWithoutLibeditOneLineSaysWhyAndNothingElseNeedsIt) {
  const std::optional<std::string> tmux = find_command("tmux");
  if (!tmux) {
    GTEST_SKIP() << "tmux is not installed";
  }
  install(ImageBuilder().file(0, "notes"));
  {
    const TerminalSession session(*tmux, folder() + "/tmux-1.socket", folder(), 24,
                                  kDiskshellWithoutLibedit);
    session.wait_for("status=");
    const std::string shown = session.joined_pane();
    EXPECT_TRUE(std::regex_search(
        shown, std::regex("^diskshell: cannot load libedit for the terminal "
                          "\\(libedit-not-installed\\.so\\.0: [^)]+\\); 'diskshell -f -' reads "
                          "commands without it\nstatus=1\n")))
        << shown;
  }
  const TerminalSession commands(*tmux, folder() + "/tmux-2.socket", folder(), 24,
                                 std::string(kDiskshellWithoutLibedit) + " -c ls");
  const std::string shown = commands.wait_for("status=");
  EXPECT_NE(shown.find("1) notes\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("=> 1\nstatus=0\n"), std::string::npos) << shown;
}

// -------------------------------------------------------------------- trace

// Each field the layers read and write, in the order of their calls: a
// create clears the entry's chain before it writes the entry, and a delete
// clears the chain, its blocks' bits included, before it frees the entry.
TEST_F(DiskshellTest, TraceShowsEachTransferOfTheLayersByItsField) {
  const std::string zeros18 = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
  std::string bitmap_shown = "00 00 00 00 10";
  for (int i = 0; i < 59; ++i) {
    bitmap_shown += " 00";
  }
  const struct {
    const char* name;
    ImageBuilder image;
    std::string command;
    std::string out;
    std::string trace;
  } cases[] = {
      {"create", ImageBuilder().file(0, "todo"), "create notes",
       repeated(kRange, 7) + lines({"=> 0"}),
       lines({
           "trace: read    128 18  entry 0: 74 6f 64 6f 00 00 00 00 00 00 00 00 33 30 38 00 30 00",
           "trace: read    146 18  entry 1: " + zeros18,
           "trace: read    340  4  inode 326 link: 00 00 00 00",
           "trace: read    326 18  inode 326: " + zeros18,
           "trace: write   326 18  inode 326: " + zeros18,
           "trace: write   146 18  entry 1: 6e 6f 74 65 73 00 00 00 00 00 00 00 33 32 36 00 30 00",
       })},
      {"delete", ImageBuilder().file(0, "todo").file(1, "notes").blocks(326, {37}), "delete notes",
       repeated(kRange, 6) + lines({"=> 0"}),
       lines({
           "trace: read    128 18  entry 0: 74 6f 64 6f 00 00 00 00 00 00 00 00 33 30 38 00 30 00",
           "trace: read    146 18  entry 1: 6e 6f 74 65 73 00 00 00 00 00 00 00 33 32 36 00 30 00",
           "trace: read    340  4  inode 326 link: 00 00 00 00",
           "trace: read    326 18  inode 326: 33 37 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
           "00",
           "trace: write   326 18  inode 326: " + zeros18,
           "trace: read      0 128  bitmap bytes 0-127: " + bitmap_shown + " ... (128 bytes)",
           "trace: write     4  1  bitmap byte 4 (blocks 33-40): 00",
           "trace: write   146 18  entry 1: 00 00 00 00 00 00 00 00 00 00 00 00 30 00 00 00 30 00",
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install(c.image);
    const Ran ran = diskshell({"-w", "-c", "trace on", "-c", c.command});
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, c.out);
    EXPECT_TRUE(FitsEightyColumns(ran.err));
    EXPECT_EQ(unfolded(ran.err), c.trace);
  }
}

// What reaches the image: one read, then each phase in one write, for a
// write of new blocks and for a delete; with the field trace off.
TEST_F(DiskshellTest, TraceOfTransfersShowsEachPhaseOfTheWriteBack) {
  install(ImageBuilder().file(0, "notes", true));
  const Ran ran =
      diskshell({"-w", "-c", "trace transfers", "-c", "write 308 0 " + std::string(130, 'x'), "-c",
                 "delete notes", "-c", "trace off", "-c", "nfree"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(ran.out.find("=> 987"), std::string::npos) << "the delete freed every block";
  const std::string metadata =
      "transfer: read      0 2304  bytes 0-2303 (bitmap byte 0 (blocks 1-8) to spare bytes)";
  EXPECT_TRUE(FitsEightyColumns(ran.err));
  EXPECT_EQ(unfolded(ran.err),
            lines({
                metadata,
                "transfer: write  2304  192  bytes 2304-2495 (block 37 to block 39)",
                "transfer: write     4  310  bytes 4-313 (bitmap byte 4 (blocks 33-40) "
                "to inode 308 slot 2)",
                metadata,
                "transfer: write   128  186  bytes 128-313 (entry 0 name field to inode "
                "308 slot 2)",
                "transfer: write     4    1  bitmap byte 4 (blocks 33-40)",
            }));
}

// whatis names a byte as the trace names a transfer.
TEST_F(DiskshellTest, WhatisNamesEachPartOfTheImage) {
  install(ImageBuilder().file(0, "notes", true).blocks(308, {37}).link(308, 488).block(37, "Hi"));
  const struct {
    int offset;
    const char* line;
  } cases[] = {
      {4, "byte 4: bitmap byte 4 (blocks 33-40): holds 0x10: allocated 37"},
      {127, "byte 127: bitmap byte 127 (blocks 1017-1023): holds 0x00: no block allocated"},
      {131,
       "byte 131: entry 0 name field, bytes 128-139 (6e 6f 74 65 73 00 00 00 00 00 00 00): the "
       "name \"notes\""},
      {143,
       "byte 143: entry 0 ufid field, bytes 140-143 (33 30 38 00): reads 308, the entry's own "
       "ufid"},
      {144, "byte 144: entry 0 open flag, bytes 144-145 (31 00): reads 1: open"},
      {176,
       "byte 176: entry 2 ufid field, bytes 176-179 (00 00 00 00): reads 0: the entry is free"},
      {309, "byte 309: inode 308 slot 0, bytes 308-309 (33 37): reads 37"},
      {320, "byte 320: inode 308 slot 6, bytes 320-321 (00 00): reads 0: empty"},
      {325, "byte 325: inode 308 link, bytes 322-325 (34 38 38 00): reads 488"},
      {2287,
       "byte 2287: inode 2270 link, bytes 2284-2287 (00 00 00 00): reads 0: the chain ends "
       "here"},
      {2288, "byte 2288: spare bytes, bytes 2288-2303: part of no record"},
      {2305,
       "byte 2305: block 37, bytes 2304-2367: byte 1 of the block holds 0x69 'i'; the block "
       "is allocated"},
      {65471,
       "byte 65471: block 1023, bytes 65408-65471: byte 63 of the block holds 0x00; the "
       "block is free"},
      {65472,
       "byte 65472: the unused last 64 bytes, bytes 65472-65535, which no block covers: "
       "nothing reads or writes them"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    const Ran ran = diskshell({"-c", "whatis " + std::to_string(c.offset)});
    EXPECT_EQ(ran.status, 0);
    EXPECT_TRUE(FitsEightyColumns(ran.out));
    EXPECT_EQ(unfolded(ran.out), lines({c.line}));
    EXPECT_EQ(ran.err, "");
  }
}

// owner names every slot that lists a block, in lines that fit 80 columns
// however long the file's name.
TEST_F(DiskshellTest, OwnerNamesEverySlotThatListsTheBlock) {
  install(ImageBuilder()
              .file(0, "twelve-bytes")
              .blocks(308, {37, 0, 37})
              .file(1, "b")
              .blocks(326, {37}));
  const Ran ran = diskshell({"-c", "owner 37", "-c", "owner 40"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(FitsEightyColumns(ran.out));
  EXPECT_EQ(
      unfolded(ran.out),
      lines({"block 37: allocated",
             "  listed by entry 0 \"twelve-bytes\" in inode 308 slot 0, as the file's block 1 "
             "(bytes 0-63)",
             "  listed by entry 0 \"twelve-bytes\" in inode 308 slot 2, after the file's end, "
             "as its block 3 (bytes 128-191)",
             "  listed by entry 1 \"b\" in inode 326 slot 0, as the file's block 1 (bytes 0-63)",
             "block 40: free", "  listed by no file"}));
}

// ------------------------------------------------------------------ damage

constexpr char kDiskcheck[] = DISKCHECK_PATH;

// The lines of diskcheck -n on the image in the folder that name a problem
// with `code`.
std::vector<std::string> check_lines_with(const std::string& code) {
  const Ran check = run_program(kDiskcheck, {"-n"});
  std::vector<std::string> found;
  std::istringstream printed(check.out);
  for (std::string line; std::getline(printed, line);) {
    if (line.rfind(code + " ", 0) == 0) {
      found.push_back(line);
    }
  }
  return found;
}

// Each form of damage on four sound files: the line it prints, the bytes it
// changes (and no other), a problem diskcheck -n then names with the code
// the form is for, and undo giving back the image byte for byte.
TEST_F(DiskshellTest, EachDamageChangesItsFieldAndTheCheckNamesTheProblem) {
  const struct {
    const char* line;
    std::string out;
    std::size_t offset;
    std::string bytes;
    const char* code;
  } cases[] = {
      {"damage bit 38", "damaged block 38's bit, in bitmap byte 4 (byte 4): f0 -> d0", 4, "\xd0",
       "B01"},
      {"damage bit 5", "damaged block 5's bit, in bitmap byte 0 (byte 0): 00 -> 10", 0, "\x10",
       "B04"},
      {"damage bit 1024", "damaged the spare bit, in bitmap byte 127 (byte 127): 00 -> 80", 127,
       "\x80", "B05"},
      {"damage bit 99", "damaged block 99's bit, in bitmap byte 12 (byte 12): 00 -> 04", 12, "\x04",
       "B03"},
      {"damage slot 308 1 5", "damaged inode 308 slot 1 (bytes 310-311): 33 38 -> 35 00", 310,
       std::string("5\0", 2), "S01"},
      {"damage slot 326 0 37", "damaged inode 326 slot 0 (bytes 326-327): 34 35 -> 33 37", 326,
       "37", "S02"},
      {"damage slot 488 3 70", "damaged inode 488 slot 3 (bytes 494-495): 00 00 -> 37 30", 494,
       "70", "S03"},
      {"damage link 344 9999", "damaged inode 344 link (bytes 358-361): 35 32 34 00 -> 39 39 39 39",
       358, "9999", "L01"},
      {"damage link 488 488", "damaged inode 488 link (bytes 502-505): 00 00 00 00 -> 34 38 38 00",
       502, std::string("488\0", 4), "L02"},
      {"damage link 326 488", "damaged inode 326 link (bytes 340-343): 35 30 36 00 -> 34 38 38 00",
       340, std::string("488\0", 4), "L03"},
      {"damage name 1 alpha", R"(damaged entry 1 name field (bytes 146-157): "beta" -> "alpha")",
       146, std::string("alpha\0\0\0\0\0\0\0", 12), "T03"},
      {"damage name 0 ''", R"(damaged entry 0 name field (bytes 128-139): "alpha" -> "")", 128,
       std::string(12, '\0'), "T04"},
  };
  const Image sound = four_files().image();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    install(sound);
    ASSERT_TRUE(check_lines_with(c.code).empty());
    const Ran ran = diskshell({"-w", "-c", c.line});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, lines({c.out}));
    Image expected = sound;
    std::memcpy(expected.data() + c.offset, c.bytes.data(), c.bytes.size());
    EXPECT_TRUE(SameOutside(expected, image()));
    EXPECT_EQ(check_lines_with(c.code).size(), 1u);

    install(sound);
    const Ran undone = diskshell({"-w", "-c", c.line, "-c", "undo"});
    EXPECT_EQ(undone.status, 0) << undone.err;
    EXPECT_EQ(undone.out, lines({c.out, std::string("undid: ") + c.line}));
    EXPECT_TRUE(SameOutside(sound, image()));
  }
}

// damage random: a seed gives the same damage of the same image each time,
// which is one of the other forms (the line it prints makes the same
// image), and every seed makes a problem the sound image did not have.
TEST_F(DiskshellTest, RandomDamageIsOneFormDrawnFromItsSeedThatTheCheckFinds) {
  const Image sound = four_files().image();
  std::set<std::string> forms;
  for (int seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string line = "damage random " + std::to_string(seed);
    install(sound);
    const Ran first = diskshell({"-w", "-c", line});
    ASSERT_EQ(first.status, 0) << first.err;
    const Image damaged = image();
    const std::string head = line + ": ";
    ASSERT_EQ(first.out.rfind(head, 0), 0u) << first.out;
    const std::string form = first.out.substr(head.size(), first.out.find('\n') - head.size());
    forms.insert(form.substr(0, form.find(' ', std::strlen("damage "))));
    EXPECT_NE(run_program(kDiskcheck, {"-n"}).status, 0) << "the check finds nothing";

    install(sound);
    ASSERT_EQ(diskshell({"-w", "-c", line}).status, 0);
    EXPECT_TRUE(SameOutside(damaged, image())) << "the same seed, another damage";
    install(sound);
    const Ran again = diskshell({"-w", "-c", form});
    ASSERT_EQ(again.status, 0) << form << ": " << again.err;
    EXPECT_TRUE(SameOutside(damaged, image())) << form << " is not what the seed made";
  }
  EXPECT_EQ(forms,
            (std::set<std::string>{"damage bit", "damage slot", "damage link", "damage name"}));

  // Without a seed, the one drawn is printed, and makes the same damage.
  install(sound);
  const Ran unseeded = diskshell({"-w", "-c", "damage random"});
  ASSERT_EQ(unseeded.status, 0) << unseeded.err;
  const Image damaged = image();
  std::smatch seed;
  ASSERT_TRUE(std::regex_search(unseeded.out, seed, std::regex("^damage random ([0-9]+): ")))
      << unseeded.out;
  install(sound);
  ASSERT_EQ(diskshell({"-w", "-c", "damage random " + seed[1].str()}).status, 0);
  EXPECT_TRUE(SameOutside(damaged, image()));
}

// A damage that names no field, or a value that does not fit one, fails
// with one line and changes nothing; without -w every form refuses.
TEST_F(DiskshellTest, DamageRefusesWhatNamesNoFieldAndNeedsW) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-w", "-c", "damage bit 0"},
       "damage: a bit of the bitmap is that of block 1 .. 1023, or 1024: the spare bit"},
      {{"-w", "-c", "damage bit 1025"},
       "damage: a bit of the bitmap is that of block 1 .. 1023, or 1024: the spare bit"},
      {{"-w", "-c", "damage bit x"}, "damage: 'x' is not an integer"},
      {{"-w", "-c", "damage slot 309 0 40"},
       "damage: an inode lies at 308 + 18k, from 308 to 2270"},
      {{"-w", "-c", "damage slot 308 7 40"}, "damage: an inode's slots are 0 .. 6"},
      {{"-w", "-c", "damage slot 308 0 100"},
       "damage: '100' does not fit a slot's 2 bytes (-9 .. 99)"},
      {{"-w", "-c", "damage link 308 10000"},
       "damage: '10000' does not fit a link's 4 bytes (-999 .. 9999)"},
      {{"-w", "-c", "damage link 308"}, "damage: say 'damage link INODE TO'"},
      {{"-w", "-c", "damage name 10 x"}, "damage: the entry index must be 0 to 9"},
      {{"-w", "-c", "damage name 0 thirteen.byte"},
       "damage: 'thirteen.byte' is longer than a file's name can be (12 bytes)"},
      {{"-w", "-c", "damage random 1 2"}, "damage: say 'damage random [SEED]'"},
      {{"-w", "-c", "damage frob 1"},
       "damage: say 'damage bit|slot|link|name|random ...'; 'help damage' tells each"},
      {{"-c", "damage bit 40"},
       "damage: changes the image; run diskshell with -w to allow writing"},
      {{"-c", "damage random 3"},
       "damage: changes the image; run diskshell with -w to allow writing"},
  };
  const Image sound = four_files().image();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    install(sound);
    const Ran ran = diskshell(c.args);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, lines({"diskshell: -c:1: " + c.err}));
    EXPECT_EQ(image(), sound);
  }
}

// --------------------------------------------------------------------- undo

TEST_F(DiskshellTest, UndoAfterDeleteBringsTheFileBackByteForByte) {
  const ImageBuilder builder = ImageBuilder()
                                   .file(0, "notes")
                                   .blocks(308, {37, 38})
                                   .block(37, "first block")
                                   .block(38, "second block")
                                   .file(1, "todo");
  install(builder);
  const Ran one = diskshell({"-w", "-c", "delete notes", "-c", "undo"});
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.err, "");
  EXPECT_EQ(one.out, repeated(kRange, 5) + lines({"=> 0", "undid: delete notes"}));
  EXPECT_TRUE(SameOutside(builder.image(), image()));

  // Several steps, last first; cat leaves the image as it was, so it is no
  // step of its own.
  const Ran steps = diskshell({"-w", "-c", "delete notes", "-c", "create x", "-c", "cat todo", "-c",
                               "writeblock 50 hi", "-c", "undo", "-c", "undo", "-c", "undo"});
  EXPECT_EQ(steps.status, 0) << steps.err;
  EXPECT_TRUE(SameOutside(builder.image(), image()));

  const Ran none = diskshell({"-w", "-c", "undo"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, lines({"diskshell: -c:1: undo: nothing to undo"}));
  EXPECT_TRUE(SameOutside(builder.image(), image()));
}

// A change is kept for undo by reading the whole image under its lock
// before and after it. A run whose commands are all -c, none of them undo
// or redo, can never ask for an undo, so it reads the image only as its
// operations need; a run that can (a script, standard input, a -c undo)
// still keeps every change, and its undo takes the change back.
TEST_F(DiskshellTest, OnlyARunThatCanAskForUndoReadsTheWholeImageToKeepItsChanges) {
  std::string why;
  const std::optional<std::string> strace = usable_strace(why);
  if (!strace) {
    GTEST_SKIP() << why;
  }
  const ImageBuilder builder = ImageBuilder().file(0, "notes").blocks(308, {37}).block(37, "hi");
  const std::string trace = folder() + "/../undo-trace.txt";
  const struct {
    std::vector<std::string> args;
    const char* input;
    int whole_reads;  // two for each kept change, one for each undo or redo
    bool undone;
  } cases[] = {
      {{"-w", "-c", "delete notes"}, "", 0, false},
      {{"-w", "-c", "delete notes", "-c", "put notes script"}, "", 0, false},
      {{"-w", "-c", "delete notes", "-c", "undo"}, "", 3, true},
      {{"-w", "-c", "delete notes", "-c", "undo", "-c", "redo", "-c", "undo"}, "", 5, true},
      {{"-w", "-c", "delete notes", "-f", "script"}, "", 2, false},
      {{"-w"}, "delete notes\n", 2, false},
      {{"-w", "-f", "-"}, "delete notes\nundo\n", 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + c.input);
    install(builder);
    write_bytes("script", "ls\n");
    std::vector<std::string> words = {
        "-E", "ASAN_OPTIONS=detect_leaks=0", "-e", "trace=pread64", "-o", trace, kDiskshell};
    words.insert(words.end(), c.args.begin(), c.args.end());
    const Ran ran = run_program(*strace, words, c.input);
    EXPECT_EQ(ran.status, 0) << ran.err;
    const std::string text = file_bytes(trace);
    const std::regex whole(R"(^pread64\([0-9]+, .*, 65472, 0\) = 65472$)", std::regex::multiline);
    EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), whole),
                            std::sregex_iterator()),
              c.whole_reads)
        << text;
    EXPECT_EQ(static_cast<bool>(SameOutside(builder.image(), image())), c.undone);
  }
}

// redo makes again what undo took back, until a new change; then there is
// nothing to redo.
TEST_F(DiskshellTest, RedoMakesAgainWhatUndoTookBack) {
  const ImageBuilder builder = ImageBuilder().file(0, "notes").blocks(308, {37}).block(37, "x");
  install(builder);
  ASSERT_EQ(diskshell({"-w", "-c", "delete notes"}).status, 0);
  const Image deleted = image();
  install(builder);
  const Ran ran = diskshell({"-w", "-c", "delete notes", "-c", "undo", "-c", "redo"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out,
            repeated(kRange, 6) + lines({"=> 0", "undid: delete notes", "redid: delete notes"}));
  EXPECT_TRUE(SameOutside(deleted, image()));

  install(builder);
  const Ran cleared =
      diskshell({"-w", "-c", "delete notes", "-c", "undo", "-c", "setb 50", "-c", "redo"});
  EXPECT_EQ(cleared.status, 1);
  EXPECT_EQ(cleared.err, lines({"diskshell: -c:4: redo: nothing to redo"}));
  EXPECT_TRUE(SameOutside(ImageBuilder(builder).allocated({50}).image(), image()));
}

// Undo and redo go out in the order of any operation's writes. Killed at
// each write of a script (SIGKILL as the write is asked for, so the writes
// before it landed and it did not), the image holds at worst what a killed
// operation leaves, blocks marked allocated that no file lists and further
// inodes no chain reaches; every file has a name of its own; and no file
// holds bytes that only a deleted file held.
TEST_F(DiskshellTest, UndoAndRedoKilledAtAnyWriteLeaveOnlyWhatACrashLeaves) {
  std::string why;
  const std::optional<std::string> strace = usable_strace(why);
  if (!strace) {
    GTEST_SKIP() << why;
  }
  std::string secret;
  while (secret.size() < 128) {
    secret += "SECRET-";
  }
  const std::vector<std::vector<std::string>> scripts = {
      {"put n1 h", "put n2 h", "put n3 h", "undo", "redo", "undo"},
      // junk's blocks go back to the free blocks with its bytes; t's write
      // takes one, and undo puts junk's bytes back into it as it frees it.
      {"put junk secret", "delete junk", "put t m", "open t", "write 308 64 " + host_bytes(70),
       "undo", "redo", "undo"},
  };
  const std::string trace = folder() + "/trace.txt";
  for (const std::vector<std::string>& script : scripts) {
    SCOPED_TRACE(script[1]);
    std::vector<std::string> args = {"-w"};
    for (const std::string& line : script) {
      args.insert(args.end(), {"-c", line});
    }
    const auto run = [&](const std::vector<std::string>& strace_args) {
      install(ImageBuilder());
      write_bytes("h", host_bytes(200));
      write_bytes("m", "mine");
      write_bytes("secret", secret);
      std::vector<std::string> words = {"-E", "ASAN_OPTIONS=detect_leaks=0"};
      words.insert(words.end(), strace_args.begin(), strace_args.end());
      words.emplace_back(kDiskshell);
      words.insert(words.end(), args.begin(), args.end());
      return run_program(*strace, words);
    };
    const Ran whole = run({"-e", "trace=pwrite64", "-o", trace});
    ASSERT_EQ(whole.status, 0) << whole.err;
    const std::string text = file_bytes(trace);
    int writes = 0;
    for (std::size_t at = 0; (at = text.find("pwrite64(", at)) != std::string::npos; ++at) {
      ++writes;
    }
    ASSERT_GT(writes, 10) << text;
    for (int n = 1; n <= writes; ++n) {
      SCOPED_TRACE("killed at write " + std::to_string(n));
      const Ran killed = run({"-o", "/dev/null", "-e", "trace=pwrite64", "-e",
                              "inject=pwrite64:signal=SIGKILL:when=" + std::to_string(n)});
      EXPECT_EQ(killed.status, -1) << "diskshell was not killed";
      const Image after = image();
      for (const model::Problem& problem : model::problems(after)) {
        EXPECT_TRUE(model::left_by_a_crash(problem.code)) << model::code_name(problem.code);
      }
      const std::vector<model::File> files = model::files(after);
      const bool junk = std::any_of(files.begin(), files.end(),
                                    [](const model::File& file) { return file.name == "junk"; });
      std::set<std::string> names;
      for (const model::File& file : files) {
        EXPECT_FALSE(file.name.empty()) << "a file in entry " << file.entry << " has no name";
        EXPECT_TRUE(names.insert(file.name).second) << "two files named " << file.name;
        if (!junk && file.contents) {
          EXPECT_EQ(file.contents->find("SECRET"), std::string::npos)
              << file.name << " holds a deleted file's bytes";
        }
      }
    }
  }
}

// A diskshell that reads its commands from a pipe, as a person or a
// program at the other end would type them, while the test runs other
// processes on the same image in between.
class Session {
 public:
  Session() {
    int in[2];
    int out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    err_ = std::tmpfile();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(fileno(err_), 2);
      execl(kDiskshell, kDiskshell, "-w", "-f", "-", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Session() {
    if (to_ >= 0) {
      finish();
    }
  }

  // Sends one command line.
  void send(const std::string& line) const {
    const std::string text = line + "\n";
    EXPECT_EQ(write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Reads standard output until it ends in `text`, a minute at most.
  void read_until(const std::string& text) {
    const auto ends_in = [&] {
      return out_.size() >= text.size() &&
             out_.compare(out_.size() - text.size(), text.size(), text) == 0;
    };
    for (int waits = 0; !ends_in() && waits < 600; ++waits) {
      pollfd ready = {from_, POLLIN, 0};
      char buffer[4096];
      if (poll(&ready, 1, 100) == 1) {
        const ssize_t n = read(from_, buffer, sizeof buffer);
        if (n <= 0) {
          break;
        }
        out_.append(buffer, static_cast<std::size_t>(n));
      }
    }
    EXPECT_TRUE(ends_in()) << "diskshell printed " << out_;
  }
  // Ends the input, waits for the shell and gives what it did.
  Ran finish() {
    close(to_);
    to_ = -1;
    char buffer[4096];
    ssize_t n;
    while ((n = read(from_, buffer, sizeof buffer)) > 0) {
      out_.append(buffer, static_cast<std::size_t>(n));
    }
    close(from_);
    int status = 0;
    Ran ran;
    if (waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status)) {
      ran.status = WEXITSTATUS(status);
    }
    ran.out = out_;
    std::rewind(err_);
    char line[512];
    while (std::fgets(line, sizeof line, err_) != nullptr) {
      ran.err += line;
    }
    std::fclose(err_);
    return ran;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::FILE* err_ = nullptr;
  std::string out_;
};

// Another process writes between a command and its undo. Undo takes back
// exactly the bytes its own command changed, and only while they still hold
// what it left; when the other process changed one of them, it refuses and
// changes nothing, and the other's file survives either way.
TEST_F(DiskshellTest, UndoBesideAnotherProcessTakesBackOnlyItsOwnBytes) {
  write_bytes("hb", host_bytes(100));
  const std::string created = repeated(kRange, 7) + lines({"=> 0"});

  // The other process puts b into entry 1: undo of create a clears entry 0.
  install(ImageBuilder());
  Session own_bytes;
  own_bytes.send("create a");
  own_bytes.read_until(created);
  ASSERT_EQ(diskshell({"-w", "-c", "put b hb"}).status, 0);
  const Image with_both = image();
  own_bytes.send("undo");
  own_bytes.read_until("undid: create a\n");
  const Ran undone = own_bytes.finish();
  EXPECT_EQ(undone.status, 0);
  EXPECT_EQ(undone.err, "");
  const std::size_t entry = layout::entry_offset(0);
  const Image after = image();
  EXPECT_TRUE(SameOutside(with_both, after, {{entry, layout::kEntrySize}}));
  EXPECT_EQ(region(after, entry, layout::kEntrySize), std::string(layout::kEntrySize, '\0'));
  EXPECT_EQ(diskshell({"-c", "cat b"}).out, host_bytes(100) + std::string(28, '\0'));

  // The other process deletes a and puts b into its entry: undo refuses.
  install(ImageBuilder());
  Session refused;
  refused.send("create a");
  refused.read_until(created);
  ASSERT_EQ(diskshell({"-w", "-c", "delete a", "-c", "put b hb"}).status, 0);
  const Image with_b = image();
  refused.send("undo");
  const Ran kept = refused.finish();
  EXPECT_EQ(kept.status, 1);
  EXPECT_EQ(kept.err, lines({"diskshell: stdin:2: undo: another process has changed bytes that "
                             "'create a' wrote; nothing undone"}));
  EXPECT_TRUE(SameOutside(with_b, image()));
  EXPECT_EQ(region(image(), entry, 3), std::string("b\0\0", 3));
}

// ------------------------------------------------------------------- errors

TEST_F(DiskshellTest, BadInputGivesItsOneLineAndStatusAndChangesNothing) {
  const struct {
    std::vector<std::string> args;
    const char* err;
    int status;
  } cases[] = {
      {{"-w", "-c", "bogus"},
       "diskshell: -c:1: bogus: unknown command; 'help' lists the commands",
       1},
      {{"-w", "-c", "create"},
       "diskshell: -c:1: create: wrong number of arguments; usage: create NAME",
       1},
      {{"-w", "-c", "read 308"},
       "diskshell: -c:1: read: wrong number of arguments; usage: read UFID LENGTH [POSITION]",
       1},
      {{"-w", "-c", "setb 12x"}, "diskshell: -c:1: setb: '12x' is not an integer", 1},
      {{"-w", "-c", "setb \"\""}, "diskshell: -c:1: setb: '' is not an integer", 1},
      {{"-w", "-c", "setb 99999999999"},
       "diskshell: -c:1: setb: '99999999999' is beyond the range of an int",
       1},
      {{"-w", "-c", "write 308 0 \"abc"}, "diskshell: -c:1: a double quote is not closed", 1},
      {{"-w", "-c", "writeblock 40 " + std::string(65, 'x')},
       "diskshell: -c:1: writeblock: the text is 65 bytes; a block holds 64",
       1},
      {{"-c", "create x"},
       "diskshell: -c:1: create: changes the image; run diskshell with -w to allow writing",
       1},
      {{"-c", "open notes"},
       "diskshell: -c:1: open: changes the image; run diskshell with -w to allow writing",
       1},
      {{"-w", "-x", "-c", "create x"},
       "diskshell: invalid option -- 'x'\nTry 'diskshell --help' for more information.",
       2},
      {{"-w", "-c"},
       "diskshell: option requires an argument -- 'c'\nTry 'diskshell --help' for more "
       "information.",
       2},
      {{"-w", "-c", "create x", "-f", "missing.txt"},
       "diskshell: missing.txt: No such file or directory",
       1},
      {{"-w", "-c", "create x", "-f", "."}, "diskshell: .: Is a directory", 1},
  };
  const ImageBuilder builder = ImageBuilder().file(0, "notes").blocks(308, {37});
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    install(builder);
    age_image();
    const Ran ran = diskshell(c.args);
    EXPECT_EQ(ran.status, c.status);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, lines({c.err}));
    EXPECT_TRUE(SameOutside(builder.image(), image()));
    EXPECT_FALSE(image_was_written());
  }
}

// An operation the library refuses fails the command, whatever it returns:
// its line, then the command's error line, status 1, and the script stops
// there unless -k. The refusal is the layer's own result, not its text.
TEST_F(DiskshellTest, EveryRefusedOperationFailsAndStopsTheScript) {
  const ImageBuilder closed = ImageBuilder().file(0, "notes").blocks(308, {37});
  const ImageBuilder open = ImageBuilder().file(0, "notes", true).blocks(308, {37});
  const ImageBuilder nearly_full =
      ImageBuilder().file(0, "notes", true).allocated_range(38, 99).allocated({37});
  const ImageBuilder full = ImageBuilder().allocated_range(37, 1023);
  // Entry 1 holds the ufid of entry 2.
  const ImageBuilder damaged = ImageBuilder().file(0, "notes").entry(1, "bad", "344", "0");
  ImageBuilder full_table;
  for (int i = 0; i < layout::kEntryCount; ++i) {
    full_table.file(i, "f" + std::to_string(i));
  }
  write_bytes("h", "hello");
  const std::string listing = std::string(48, '-') + "\n";
  const struct {
    ImageBuilder image;
    std::string command;
    std::string out;  // what the library prints, then any result
    std::string err;  // after "diskshell: -c:1: "
  } cases[] = {
      {closed, "write 308 0 hi", lines({"The file that you are trying to write is not opened"}),
       "write: the library refused it"},
      {closed, "read 308 5", lines({"The file that you are trying to read is not opened"}),
       "read: the library refused it"},
      {open, "read 308 5 -1", lines({"The position in the file must not be negative"}),
       "read: the library refused it"},
      {closed, "delete nosuch", lines({"There isn't any file with such a name"}),
       "delete: no file named 'nosuch'"},
      {closed, "open nosuch", lines({"There isn't any file with such a name"}),
       "open: no file named 'nosuch'"},
      {closed, "close 999", lines({"There isn't any file with such a ufid"}),
       "close: 999 is not the ufid of a file"},
      {closed, "size 999", "", "size: 999 is not the ufid of a file"},
      {damaged, "size 344", lines({"The file table entry of this file is damaged"}),
       "size: the entry that holds the ufid 344 is damaged"},
      {closed, "testb 5000", lines({kRange}), "testb: 5000 is no block of the disk (1 .. 1023)"},
      {full, "ffb", "", "ffb: no block of 37 .. 1023 is free"},
      {full_table, "create eleventh", "", "create: no entry is free: the table holds 10 files"},
      {full_table, "put eleventh h", "", "put: no entry is free: the table holds 10 files"},
      {closed, "setb 2000", lines({kRange}), "setb: the library refused it"},
      {closed, "freeb 0", lines({kRange}), "freeb: the library refused it"},
      {closed, "block 5000", lines({kRange}), "block: the library refused it"},
      {closed, "block 40", lines({"That block is empty"}), "block: the library refused it"},
      {closed, "writeblock -1 x", lines({kRange}), "writeblock: the library refused it"},
      {nearly_full, "write 308 0 " + host_bytes(130),
       lines({"There is no more room on the disk for this file", "=> 0"}),
       "write: 0 of the 130 bytes written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    install(c.image);
    const Ran ran = diskshell({"-w", "-c", c.command, "-c", "ls"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(ran.err, lines({"diskshell: -c:1: " + c.err}));
    const Ran kept_going = diskshell({"-w", "-k", "-c", c.command, "-c", "ls"});
    EXPECT_EQ(kept_going.status, 1);
    EXPECT_EQ(kept_going.out.substr(c.out.size(), listing.size()), listing);
  }
}

// A write past the largest file's last byte could store none of its bytes:
// it is refused before anything changes, and no gap before it is filled.
TEST_F(DiskshellTest, AWriteNoFileCanHoldChangesNothing) {
  const ImageBuilder open = ImageBuilder().file(0, "a", true);
  for (const char* position : {"4032", "5000"}) {
    SCOPED_TRACE(position);
    install(open);
    const Ran ran = diskshell({"-w", "-c", std::string("write 308 ") + position + " x"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out,
              lines({"A file holds at most 4032 bytes: nothing can be written at that position"}));
    EXPECT_EQ(ran.err, lines({"diskshell: -c:1: write: the library refused it"}));
    EXPECT_EQ(image(), open.image());
  }
}

// A name longer than a name field is refused by every command that takes
// one, before anything is read or written; the library itself would cut it
// to 12 bytes in a create and find no such file elsewhere.
TEST_F(DiskshellTest, ANameLongerThanTwelveBytesIsRefusedBeforeAnythingChanges) {
  const ImageBuilder builder = ImageBuilder().file(0, "waytoolongna").blocks(308, {37});
  write_bytes("hello.txt", "hello");
  const std::string name = "waytoolongname123";
  for (const std::string& command :
       {"create " + name, "put " + name + " hello.txt", "delete " + name, "open " + name,
        "cat " + name, "get " + name + " out.bin", "get -f " + name + " out.bin"}) {
    SCOPED_TRACE(command);
    install(builder);
    age_image();
    const Ran ran = diskshell({"-w", "-c", command});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, lines({"diskshell: -c:1: " + command.substr(0, command.find(' ')) + ": '" +
                              name + "' is longer than a file's name can be (12 bytes)"}));
    EXPECT_EQ(image(), builder.image());
    EXPECT_FALSE(image_was_written());
    EXPECT_FALSE(std::filesystem::exists("out.bin"));
  }
  install(builder);
  const Ran twelve = diskshell({"-w", "-c", "delete waytoolongna"});
  EXPECT_EQ(twelve.status, 0) << "a name of exactly 12 bytes is a name";
  // Nor does a new file get the empty name, which no open could reach.
  for (const std::string& command : {std::string("create ''"), std::string("put '' hello.txt")}) {
    SCOPED_TRACE(command);
    install(builder);
    const Ran ran = diskshell({"-w", "-c", command});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, lines({"diskshell: -c:1: " + command.substr(0, command.find(' ')) +
                              ": a file's name needs at least one byte"}));
    EXPECT_EQ(image(), builder.image());
  }
}

TEST_F(DiskshellTest, ScriptStopsAtItsFirstFailureUnlessKeepGoing) {
  write_bytes("steps.txt", "# a failure on line 3\nls\nopen nosuch\ncreate after\n");
  const std::string listing =
      lines({std::string(48, '-'), "--------------There was 0 files-----------------", "=> 0"});
  const std::string until_failure =
      lines({"diskshell> ls"}) + listing +
      lines({"diskshell> open nosuch", "There isn't any file with such a name"});
  const std::string failure = lines({"diskshell: steps.txt:3: open: no file named 'nosuch'"});

  install(ImageBuilder());
  const Ran stopped = diskshell({"-w", "-f", "steps.txt"});
  EXPECT_EQ(stopped.status, 1);
  EXPECT_EQ(stopped.out, until_failure);
  EXPECT_EQ(stopped.err, failure);
  EXPECT_TRUE(SameOutside(ImageBuilder().image(), image()));

  const Ran kept_going = diskshell({"-w", "-k", "-f", "steps.txt"});
  EXPECT_EQ(kept_going.status, 1);
  EXPECT_EQ(kept_going.out, until_failure + lines({"diskshell> create after"}) +
                                repeated(kRange, 7) + lines({"=> 0"}));
  EXPECT_EQ(kept_going.err, failure);
  EXPECT_EQ(region(image(), layout::entry_offset(0), 6), std::string("after\0", 6));
}

// -------------------------------------------------------- words and numbers

TEST_F(DiskshellTest, WordsSplitLikeAShells) {
  const struct {
    const char* typed;
    std::string bytes;
  } cases[] = {
      {"\"two words\"", "two words"},
      {"two\\ words", "two words"},
      {"a\"b c\"d", "ab cd"},
      {"'as \\n is'", "as \\n is"},
      {R"("say \"hi\"")", "say \"hi\""},
      {"tab\\there\\n", "tab\there\n"},
      {R"(\x41\x62\x7e)", "Ab~"},
      {"\"\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    install(ImageBuilder());
    const Ran ran = diskshell({"-w", "-c", std::string("writeblock 40 ") + c.typed});
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.err, "");
    std::string expected = c.bytes;
    expected.resize(layout::kBlockSize, '\0');
    const Image after = image();
    EXPECT_EQ(block_bytes(after, 40), expected);
    EXPECT_TRUE(SameOutside(ImageBuilder().allocated({40}).image(), after,
                            {{layout::block_offset(40), layout::kBlockSize}}));
  }
}

// ---------------------------------------------------------------------- df

TEST_F(DiskshellTest, DfTellsWhatCanStillBeStored) {
  // Eight listed blocks, one allocated block beyond the slots, a chain of
  // two inodes and an orphan inode that holds data: neither is free.
  install(ImageBuilder()
              .file(0, "notes")
              .blocks(308, {37, 38, 39, 40, 41, 42, 43})
              .link(308, 488)
              .blocks(488, {44})
              .slot(506, 0, "55")
              .allocated({100}));
  std::filesystem::create_directory("disk");
  std::filesystem::rename(layout::kImageName, std::string("disk/") + layout::kImageName);

  const Ran ran = diskshell({"-C", "disk", "-c", "df"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.out,
            lines({std::string(54, '-'), "--> The total number of blocks of our system is 1024",
                   "    from which the 978 are free", std::string(54, '-'),
                   "free file entries: 9 of 10", "free further inodes: 98 of 100",
                   "free blocks a slot can record (37 to 99): 55 of 63, 3520 bytes"}));
}

TEST_F(DiskshellTest, HelpAndVersion) {
  const Ran help = diskshell({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: diskshell", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");

  const Ran version = diskshell({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(
      std::regex_match(version.out, std::regex("diskshell \\(vdisk\\) [0-9]+\\.[0-9]+\\.[0-9]+\n"
                                               "Copyright .*\nLicense MIT.*\n(.+\n)*")))
      << version.out;

  // Without an image: help needs none, and names every command it knows.
  const Ran commands = diskshell({"-c", "help", "-c", "help undo"});
  EXPECT_EQ(commands.status, 0) << commands.err;
  for (const char* name : {"create NAME", "write UFID POSITION TEXT", "map",
                           "trace on|transfers|off", "usage: undo\n"}) {
    EXPECT_NE(commands.out.find(name), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace vdisk::testing
