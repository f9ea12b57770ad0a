// The programs meet ordinary habits of the shell: a standard descriptor
// closed (`prog >&-`, a daemon, a cron job), output sent where it cannot be
// written (`>/dev/full`, a closed pipe), options written in any of the
// usual ways, an image whose lock another process holds, an image the user
// may not open. The image stays exactly what the operations made it, and a
// failure is reported as one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "image_test.h"
#include "layout.h"
#include "programs.h"

namespace vdisk::testing {
namespace {

using layout::kImageName;

constexpr char kSpacereport[] = SPACEREPORT_PATH;
constexpr char kCatalog[] = CATALOG_PATH;
constexpr char kMkdisk[] = MKDISK_PATH;
constexpr char kDiskshell[] = DISKSHELL_PATH;
constexpr char kDiskcheck[] = DISKCHECK_PATH;
constexpr char kCaller[] = CLOSED_STREAM_CALLER_PATH;

ImageBuilder one_file() {
  return ImageBuilder().file(0, "notes").blocks(308, {37}).block(37, "hi");
}

// Damage that diskcheck -y repairs: an open flag of 7 and a block marked
// allocated that no file lists.
ImageBuilder damaged() { return one_file().entry(1, "todo", "326", "7").allocated({60}); }

void age_image() {
  const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, kImageName, times, 0), 0);
}

bool image_was_written() {
  struct stat info {};
  return stat(kImageName, &info) != 0 || info.st_mtim.tv_sec != 1000000000;
}

class HabitsTest : public ImageTest {
 protected:
  // Empties the scratch folder and installs `start`, when given.
  void start_from(const std::optional<ImageBuilder>& start) {
    for (const std::string& name : folder_names(folder())) {
      std::filesystem::remove_all(folder() + "/" + name);
    }
    if (start) {
      install(*start);
    }
  }
};

// ------------------------------------------------- closed standard streams

// Each program with each standard descriptor closed leaves the image and
// the folder exactly as the same run with all three open: no line it or
// the library prints can land in the image. diskshell traces every
// transfer on standard error, diskcheck repairs and reports, and the C
// caller prints unbuffered through the library without any care of its
// own.
TEST_F(HabitsTest, AClosedStandardDescriptorNeverReachesTheImage) {
  struct Program {
    const char* name;
    const char* path;
    std::vector<std::string> args;
    std::optional<ImageBuilder> start;
  };
  const Program programs[] = {
      {"spacereport", kSpacereport, {}, one_file()},
      {"catalog x", kCatalog, {"x"}, one_file()},
      {"mkdisk", kMkdisk, {}, std::nullopt},
      {"mkdisk -f", kMkdisk, {"-f"}, damaged()},
      {"diskshell with trace",
       kDiskshell,
       {"-w", "-c", "trace on", "-c", "create notes", "-c", "open notes", "-c", "write 308 0 hello",
        "-c", "read 308 5", "-c", "map", "-c", "undo"},
       ImageBuilder()},
      // A report longer than stdio's buffer, so that it is written while
      // the image is open.
      {"diskcheck -y", kDiskcheck, {"-y"}, damaged().allocated_range(100, 400)},
      {"a C caller of the library", kCaller, {}, ImageBuilder()},
  };
  for (const Program& program : programs) {
    SCOPED_TRACE(program.name);
    start_from(program.start);
    const Ran all_open = run_program(program.path, program.args);
    EXPECT_GE(all_open.status, 0) << all_open.err;
    const Image expected = image();
    const std::vector<std::string> expected_names = folder_names(folder());
    for (const int fd : {0, 1, 2}) {
      SCOPED_TRACE("descriptor " + std::to_string(fd) + " closed");
      start_from(program.start);
      const Ran ran = run_program(program.path, program.args, std::nullopt, [fd] { close(fd); });
      EXPECT_GE(ran.status, 0) << "did not exit normally";
      EXPECT_TRUE(SameOutside(expected, image()));
      EXPECT_EQ(folder_names(folder()), expected_names);
    }
  }
}

// A closed standard input reads as an error, not as an empty script.
TEST_F(HabitsTest, AClosedStandardInputIsAScriptThatCannotBeRead) {
  install(one_file());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"-f", "-"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Ran ran = run_program(kDiskshell, args, std::nullopt, [] { close(0); });
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "diskshell: stdin: Bad file descriptor\n");
  }
}

// --------------------------------------------------------- write errors

enum class Sink { kFull, kClosedPipe, kClosed };

// Sends standard output of the child to `sink`; a closed pipe comes with
// SIGPIPE ignored, as a daemon or a shell's trap has it.
std::function<void()> output_to(Sink sink) {
  return [sink] {
    switch (sink) {
      case Sink::kFull:
        dup2(open("/dev/full", O_WRONLY), 1);
        break;
      case Sink::kClosedPipe: {
        int ends[2];
        if (pipe(ends) == 0) {
          close(ends[0]);
          dup2(ends[1], 1);
        }
        signal(SIGPIPE, SIG_IGN);
        break;
      }
      case Sink::kClosed:
        close(1);
        break;
    }
  };
}

TEST_F(HabitsTest, OutputThatCannotBeWrittenIsAFailure) {
  constexpr char kFull[] = "write error: No space left on device\n";
  constexpr char kPipe[] = "write error: Broken pipe\n";
  constexpr char kClosed[] = "write error: Bad file descriptor\n";
  const struct {
    const char* path;
    std::vector<std::string> args;
    std::optional<ImageBuilder> start;
    Sink sink;
    std::string err;  // empty when nothing was to be written
    int status;
  } cases[] = {
      {kSpacereport, {}, one_file(), Sink::kFull, std::string("spacereport: ") + kFull, 1},
      {kSpacereport, {}, one_file(), Sink::kClosedPipe, std::string("spacereport: ") + kPipe, 1},
      {kCatalog, {"x"}, one_file(), Sink::kFull, std::string("catalog: ") + kFull, 1},
      {kCatalog, {"x"}, one_file(), Sink::kClosed, std::string("catalog: ") + kClosed, 1},
      {kCatalog, {}, one_file(), Sink::kFull, "", 0},
      {kMkdisk, {"--help"}, std::nullopt, Sink::kFull, std::string("mkdisk: ") + kFull, 1},
      {kMkdisk, {}, std::nullopt, Sink::kFull, "", 0},
      {kDiskshell, {"-c", "ls"}, one_file(), Sink::kFull, std::string("diskshell: ") + kFull, 1},
      {kDiskshell,
       {"-c", "map", "-c", "df"},
       one_file(),
       Sink::kClosedPipe,
       std::string("diskshell: ") + kPipe,
       1},
      {kDiskshell,
       {"--version"},
       std::nullopt,
       Sink::kClosed,
       std::string("diskshell: ") + kClosed,
       1},
      {kDiskcheck, {}, one_file(), Sink::kFull, std::string("diskcheck: ") + kFull, 8},
      {kDiskcheck, {"-y"}, damaged(), Sink::kClosedPipe, std::string("diskcheck: ") + kPipe, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + ::testing::PrintToString(c.args));
    start_from(c.start);
    const Ran ran = run_program(c.path, c.args, std::nullopt, output_to(c.sink));
    EXPECT_EQ(ran.status, c.status);
    EXPECT_EQ(ran.err, c.err);
  }
  // The repair was made all the same: only its report was lost.
  EXPECT_EQ(run_program(kDiskcheck, {"-n"}).status, 0);
}

// ---------------------------------------------------------------- options

// mkdisk, diskshell and diskcheck read their options alike: grouped
// letters, attached values, abbreviated long options, "--", and one
// answer in GNU's words to anything wrong, which changes nothing.
TEST_F(HabitsTest, TheToolsReadTheirOptionsAlike) {
  const std::string listing = std::string(48, '-') + "\n1) notes\n--------------There was 1 " +
                              "files-----------------\n=> 1\n";
  const std::string summary = "virtualDisk.dat: 1 file, 1 block in use, 0 problems, 0 repaired\n";
  const auto wrong = [](const std::string& tool, const std::string& line) {
    return tool + ": " + line + "\nTry '" + tool + " --help' for more information.\n";
  };
  const struct {
    const char* path;
    std::vector<std::string> args;
    int status;
    std::string out;  // the whole output; a help text only from its start
    std::string err;
  } cases[] = {
      {kMkdisk, {"--bogus"}, 2, "", wrong("mkdisk", "unrecognized option '--bogus'")},
      {kMkdisk, {"-x"}, 2, "", wrong("mkdisk", "invalid option -- 'x'")},
      {kMkdisk,
       {"--force=yes"},
       2,
       "",
       wrong("mkdisk", "option '--force' doesn't allow an argument")},
      {kMkdisk, {"-f", "image"}, 2, "", wrong("mkdisk", "extra operand 'image'")},
      {kMkdisk, {"-h"}, 0, "Usage: mkdisk ", ""},
      {kMkdisk, {"--he"}, 0, "Usage: mkdisk ", ""},
      {kMkdisk, {"--fo", "--"}, 0, "", "mkdisk: replacing virtualDisk.dat, which lists 1 file\n"},

      {kDiskshell, {"--bogus"}, 2, "", wrong("diskshell", "unrecognized option '--bogus'")},
      {kDiskshell, {"-wq"}, 2, "", wrong("diskshell", "invalid option -- 'q'")},
      {kDiskshell, {"-C"}, 2, "", wrong("diskshell", "option requires an argument -- 'C'")},
      {kDiskshell, {"--file"}, 2, "", wrong("diskshell", "option '--file' requires an argument")},
      {kDiskshell, {"-c", "ls", "--", "ls"}, 2, "", wrong("diskshell", "extra operand 'ls'")},
      {kDiskshell, {"-wk", "-cls"}, 0, listing, ""},
      {kDiskshell, {"--keep", "--comm=ls", "--"}, 0, listing, ""},
      {kDiskshell, {"-C.", "--command", "ls"}, 0, listing, ""},
      {kDiskshell, {"-h"}, 0, "Usage: diskshell ", ""},

      {kDiskcheck, {"--bogus"}, 16, "", wrong("diskcheck", "unrecognized option '--bogus'")},
      {kDiskcheck, {"-nx"}, 16, "", wrong("diskcheck", "invalid option -- 'x'")},
      {kDiskcheck,
       {"-y", "--back"},
       16,
       "",
       wrong("diskcheck", "option '--backup' requires an argument")},
      {kDiskcheck, {"-ny"}, 16, "", wrong("diskcheck", "-n, -p and -y exclude one another")},
      {kDiskcheck, {"-"}, 16, "", wrong("diskcheck", "extra operand '-'")},
      {kDiskcheck, {"-nq"}, 0, summary, ""},
      {kDiskcheck, {"-qC."}, 0, summary, ""},
      {kDiskcheck, {"--qu", "--directory=.", "--"}, 0, summary, ""},
      {kDiskcheck, {"-h"}, 0, "Usage: diskcheck ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + ::testing::PrintToString(c.args));
    install(one_file());
    age_image();
    const Ran ran = run_program(c.path, c.args);
    EXPECT_EQ(ran.status, c.status);
    EXPECT_EQ(ran.err, c.err);
    if (c.out.rfind("Usage: ", 0) == 0) {
      EXPECT_EQ(ran.out.rfind(c.out, 0), 0u) << ran.out;
    } else {
      EXPECT_EQ(ran.out, c.out);
    }
    if (c.status != 0) {
      EXPECT_TRUE(SameOutside(one_file().image(), image()));
      EXPECT_FALSE(image_was_written());
    }
  }
}

TEST_F(HabitsTest, VersionGivesTheCopyrightAndLicence) {
  for (const char* tool : {"mkdisk", "diskshell", "diskcheck"}) {
    SCOPED_TRACE(tool);
    const char* path = std::string(tool) == "mkdisk"      ? kMkdisk
                       : std::string(tool) == "diskshell" ? kDiskshell
                                                          : kDiskcheck;
    const Ran ran = run_program(path, {"--vers"});
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.err, "");
    EXPECT_TRUE(std::regex_match(
        ran.out, std::regex(std::string(tool) +
                            " \\(vdisk\\) [0-9]+\\.[0-9]+\\.[0-9]+\n"
                            "Copyright \\(c\\) 2026 the vdisk developers\n"
                            "License MIT: <https://opensource.org/license/mit>\n(.+\n)+")))
        << ran.out;
  }
  EXPECT_TRUE(folder_names(folder()).empty());
}

// ------------------------------------------------------------ the lock

// Another process holds the image's lock. At a terminal a tool says so
// once, after about a second, and goes on waiting; its run is otherwise
// the usual one. Standard error that is no terminal never gets the line.
TEST_F(HabitsTest, ALongWaitForTheLockIsToldOnceAtATerminal) {
  install(one_file());
  const int held = open(kImageName, O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const struct {
    const char* path;
    std::vector<std::string> args;
    const char* notice;
  } cases[] = {
      {kDiskshell,
       {"-c", "ls"},
       "diskshell: waiting for virtualDisk.dat, locked by another process"},
      {kDiskcheck, {"-q"}, "diskcheck: waiting for virtualDisk.dat, locked by another process"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    const std::string side = ptsname(terminal);
    // Reads what the terminal shows; at the notice, or after a minute at
    // worst, lets the tool have the lock.
    std::string shown;
    std::thread watcher([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (shown.find(c.notice) == std::string::npos &&
             std::chrono::steady_clock::now() < deadline) {
        pollfd ready = {terminal, POLLIN, 0};
        char buffer[256];
        if (poll(&ready, 1, 100) == 1) {
          const ssize_t n = read(terminal, buffer, sizeof buffer);
          shown.append(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        }
      }
      flock(held, LOCK_UN);
    });
    const Ran ran = run_program(c.path, c.args, std::nullopt, [&side] {
      const int fd = open(side.c_str(), O_RDWR);
      dup2(fd, 2);
      close(fd);
    });
    watcher.join();
    char rest[256];
    pollfd ready = {terminal, POLLIN, 0};
    while (poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0) {
      const ssize_t n = read(terminal, rest, sizeof rest);
      if (n <= 0) {
        break;
      }
      shown.append(rest, static_cast<std::size_t>(n));
    }
    close(terminal);
    EXPECT_EQ(ran.status, 0);
    EXPECT_NE(ran.out, "");
    EXPECT_EQ(shown, std::string(c.notice) + "\r\n");
  }

  // Not a terminal: the same wait, silently.
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    flock(held, LOCK_UN);
  });
  const Ran quiet = run_program(kDiskshell, {"-c", "ls"});
  releaser.join();
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  close(held);
}

// ---------------------------------------------------------------- mkdisk

// A file the user may not open: mkdisk -f says only that, and leaves it.
TEST_F(HabitsTest, MkdiskOnAnImageItMayNotOpenSaysOnlyThat) {
  install(damaged());
  ASSERT_EQ(chmod(kImageName, 0), 0);
  ASSERT_EQ(chmod(folder().c_str(), 0755), 0);
  const Ran ran = run_program(kMkdisk, {"-f"}, std::nullopt, [] {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
      _exit(125);
    }
  });
  if (ran.status == 125 || ran.status == 127) {
    GTEST_SKIP() << "cannot run mkdisk as another user here";
  }
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "mkdisk: virtualDisk.dat: Permission denied\n");
  ASSERT_EQ(chmod(kImageName, 0644), 0);
  EXPECT_TRUE(SameOutside(damaged().image(), image()));
}

// The new image has the mode any new file gets: 0666 less the umask.
TEST_F(HabitsTest, MkdiskGivesTheImageTheModeOfTheUmask) {
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    start_from(std::nullopt);
    const Ran ran = run_program(kMkdisk, {}, std::nullopt, [mask] { umask(mask); });
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(stat_of(kImageName).st_mode & 07777, 0666 & ~mask);
  }
}

}  // namespace
}  // namespace vdisk::testing
