// spacereport, catalog and mkdisk run as a user runs them: each in a
// process of its own, in the fixture's scratch folder, with standard input
// from /dev/null, judged by its exit status, its two outputs and what it
// left on the disk.
#include "programs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "image_test.h"
#include "layout.h"

namespace vdisk::testing {
namespace {

constexpr char kSpacereport[] = SPACEREPORT_PATH;
constexpr char kCatalog[] = CATALOG_PATH;
constexpr char kMkdisk[] = MKDISK_PATH;
constexpr char kDiskcheck[] = DISKCHECK_PATH;
constexpr char kDiskshell[] = DISKSHELL_PATH;

const std::string kRule(54, '-');
const std::string kHeader(48, '-');

std::string report(int free_blocks) {
  return lines({kRule, "--> The total number of blocks of our system is 1024",
                "    from which the " + std::to_string(free_blocks) + " are free", kRule});
}

std::string footer(int files) {
  return "--------------There was " + std::to_string(files) + " files-----------------";
}

std::string image_path() { return std::string(layout::kImageName); }

// Puts the image's modification time far in the past, so that any write
// by a program shows in it.
void age(const std::string& path) {
  const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class ProgramsTest : public ImageTest {
 protected:
  // Installs `builder` with an old modification time.
  void install_aged(const ImageBuilder& builder) {
    install(builder);
    age(image_path());
  }
  // The image is byte for byte `expected` and was never written.
  void expect_untouched(const Image& expected) {
    EXPECT_TRUE(SameOutside(expected, image()));
    EXPECT_EQ(stat_of(image_path()).st_mtim.tv_sec, 1000000000) << "the image was written";
  }
};

// ---------------------------------------------------------------- spacereport

TEST_F(ProgramsTest, SpacereportOnEmptyImageIgnoresArguments) {
  const std::vector<std::vector<std::string>> cases = {{}, {"x"}, {"-h"}, {"a b"}};
  install_aged(ImageBuilder());
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Ran ran = run_program(kSpacereport, args);
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, report(987));
    EXPECT_EQ(ran.err, "");
    expect_untouched(ImageBuilder().image());
  }
}

TEST_F(ProgramsTest, SpacereportCountsOnlyTheDataRegion) {
  struct Case {
    const char* name;
    ImageBuilder image;
    int free_blocks;
  };
  const Case cases[] = {
      {"data region full", ImageBuilder().allocated_range(37, 1023), 0},
      {"metadata bits set", ImageBuilder().allocated_range(1, 36), 987},
      {"every bit set", ImageBuilder().allocated_range(1, 1023), 0},
      {"first and last data blocks", ImageBuilder().allocated({37, 1023}), 985},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install_aged(c.image);
    const Ran ran = run_program(kSpacereport, {});
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, report(c.free_blocks));
    EXPECT_EQ(ran.err, "");
    expect_untouched(c.image.image());
  }
}

TEST_F(ProgramsTest, SpacereportFailsOnAnImageItCannotRead) {
  struct Case {
    const char* name;
    void (*make)();
    const char* reason;
  };
  const Case cases[] = {
      {"missing", [] {}, "No such file or directory"},
      {"1,000 bytes", [] { write_bytes(image_path(), std::string(1000, '\x01')); },
       "shorter than 65536 bytes"},
      {"a directory", [] { ASSERT_EQ(mkdir(layout::kImageName, 0755), 0); }, "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(image_path());
    c.make();
    const std::vector<std::string> before = folder_names(folder());
    const std::string bytes =
        std::filesystem::is_regular_file(image_path()) ? file_bytes(image_path()) : std::string();

    const Ran ran = run_program(kSpacereport, {});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, lines({std::string("spacereport: virtualDisk.dat: ") + c.reason}));
    EXPECT_EQ(folder_names(folder()), before);
    if (std::filesystem::is_regular_file(image_path())) {
      EXPECT_EQ(file_bytes(image_path()), bytes);
    }
    if (std::filesystem::is_directory(image_path())) {
      EXPECT_TRUE(std::filesystem::is_empty(image_path()));
    }
  }
}

// -------------------------------------------------------------------- catalog

TEST_F(ProgramsTest, CatalogListsWithOneArgumentOfAnyContent) {
  const ImageBuilder builder = ImageBuilder().file(0, "notes").file(3, "todo");
  install_aged(builder);
  for (const std::string& argument : {std::string("x"), std::string()}) {
    SCOPED_TRACE("argument '" + argument + "'");
    const Ran ran = run_program(kCatalog, {argument});
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, lines({kHeader, "1) notes", "2) todo", footer(2)}));
    EXPECT_EQ(ran.err, "");
    expect_untouched(builder.image());
  }
}

TEST_F(ProgramsTest, CatalogListsAnAllFreeTable) {
  install_aged(ImageBuilder());
  const Ran ran = run_program(kCatalog, {"x"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, lines({kHeader, footer(0)}));
  EXPECT_EQ(ran.err, "");
  expect_untouched(ImageBuilder().image());
}

// With no image present, a catalog that opened it would print an error.
TEST_F(ProgramsTest, CatalogWithOtherArgumentCountsPrintsNothing) {
  const std::vector<std::vector<std::string>> cases = {{}, {"a", "b"}, {"", ""}};
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Ran ran = run_program(kCatalog, args);
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "");
    EXPECT_TRUE(folder_names(folder()).empty());
  }
}

TEST_F(ProgramsTest, CatalogFailsOnAMissingImage) {
  const Ran ran = run_program(kCatalog, {"x"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, lines({"catalog: virtualDisk.dat: No such file or directory"}));
  EXPECT_TRUE(folder_names(folder()).empty());
}

// --------------------------------------------------------------------- mkdisk

const std::string kEmptyImage(layout::kImageSize, '\0');

TEST_F(ProgramsTest, MkdiskCreatesAnEmptyImageAndNothingElse) {
  const Ran ran = run_program(kMkdisk, {});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(folder_names(folder()), std::vector<std::string>{layout::kImageName});
  EXPECT_TRUE(file_bytes(image_path()) == kEmptyImage) << "not 65,536 zero bytes";
}

TEST_F(ProgramsTest, MkdiskRefusesToReplaceAnExistingImage) {
  const ImageBuilder builder =
      ImageBuilder().file(0, "notes").blocks(308, {37}).block(37, "some text");
  install_aged(builder);
  const Ran ran = run_program(kMkdisk, {});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, lines({"mkdisk: virtualDisk.dat: File exists"}));
  expect_untouched(builder.image());
  EXPECT_EQ(folder_names(folder()), std::vector<std::string>{layout::kImageName});
}

TEST_F(ProgramsTest, MkdiskForceEmptiesTheOldFileInPlace) {
  const ImageBuilder two_files = ImageBuilder().file(0, "notes").file(3, "todo").blocks(308, {37});
  const std::string two_files_bytes(two_files.image().begin(), two_files.image().end());
  struct Case {
    const char* flag;
    std::string old_bytes;
    const char* says;
  };
  const ImageBuilder one_file = ImageBuilder().file(2, "notes");
  const std::string one_file_bytes(one_file.image().begin(), one_file.image().end());
  const Case cases[] = {
      {"-f", two_files_bytes, "lists 2 files"},
      {"-f", one_file_bytes, "lists 1 file\n"},
      {"--force", two_files_bytes, "lists 2 files"},
      {"-f", std::string(1000, 'x'), "does not read as a disk image"},
      {"--force", two_files_bytes + std::string(5000, 'y'), "lists 2 files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.flag) + " over " + std::to_string(c.old_bytes.size()) + " bytes");
    write_bytes(image_path(), c.old_bytes);
    const ino_t inode = stat_of(image_path()).st_ino;

    // The notice goes to standard error, where it cannot mix with output.
    const Ran ran = run_program(kMkdisk, {c.flag});
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, "");
    EXPECT_TRUE(ran.err.rfind("mkdisk: replacing virtualDisk.dat, which ", 0) == 0 &&
                ran.err.find(c.says) != std::string::npos &&
                ran.err.find('\n') == ran.err.size() - 1)
        << "not one line saying what it replaces: " << ran.err;
    EXPECT_EQ(stat_of(image_path()).st_ino, inode) << "replaced, not rewritten in place";
    EXPECT_TRUE(file_bytes(image_path()) == kEmptyImage) << "not 65,536 zero bytes";
    EXPECT_EQ(folder_names(folder()), std::vector<std::string>{layout::kImageName});
  }
}

TEST_F(ProgramsTest, MkdiskHelpAndVersionMakeNoImage) {
  const Ran help = run_program(kMkdisk, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: mkdisk", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");

  const Ran version = run_program(kMkdisk, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(
      std::regex_match(version.out, std::regex("mkdisk \\(vdisk\\) [0-9]+\\.[0-9]+\\.[0-9]+\n"
                                               "Copyright .*\nLicense MIT.*\n(.+\n)*")))
      << version.out;
  EXPECT_EQ(version.err, "");

  EXPECT_TRUE(folder_names(folder()).empty());
}

// A usage error is found before anything is done, wherever -f stands.
TEST_F(ProgramsTest, MkdiskUnknownOptionTouchesNothing) {
  const std::vector<std::vector<std::string>> cases = {{"-x"}, {"-f", "-x"}, {"-x", "--force"}};
  const ImageBuilder builder = ImageBuilder().file(0, "notes");
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    install_aged(builder);
    const Ran ran = run_program(kMkdisk, args);
    EXPECT_EQ(ran.status, 2);
    EXPECT_NE(ran.err, "");
    expect_untouched(builder.image());

    std::filesystem::remove(image_path());
    const Ran bare = run_program(kMkdisk, args);
    EXPECT_EQ(bare.status, 2);
    EXPECT_TRUE(folder_names(folder()).empty()) << "made an image on a usage error";
  }
}

// ------------------------------------------------------------ system checks

// Each opening of the image: how it was opened and which lock it took.
struct Opening {
  std::string mode;  // "O_RDONLY", "O_RDWR"
  std::string lock;  // "LOCK_SH", "LOCK_EX", or "" when none was taken
  bool operator==(const Opening&) const = default;
  friend void PrintTo(const Opening& opening, std::ostream* out) {
    *out << opening.mode << " " << (opening.lock.empty() ? "unlocked" : opening.lock);
  }
};

// The openings of virtualDisk.dat in a trace of openat and flock.
std::vector<Opening> openings_in(const std::string& text) {
  std::vector<Opening> openings;
  std::istringstream lines_of(text);
  std::string line;
  std::string fd;
  while (std::getline(lines_of, line)) {
    line.erase(0, line.find_first_not_of("0123456789 "));  // the process id strace -f adds
    const std::size_t name = line.find("\"virtualDisk.dat\"");
    const std::size_t result = line.rfind(" = ");
    if (line.rfind("openat(", 0) == 0 && name != std::string::npos) {
      const std::size_t mode = line.find("O_", name);
      openings.push_back({line.substr(mode, line.find_first_of("|,)", mode) - mode), ""});
      fd = result == std::string::npos ? "" : line.substr(result + 3);
    } else if (line.rfind("flock(" + fd + ",", 0) == 0 && !fd.empty() && !openings.empty()) {
      const std::size_t kind = line.find("LOCK_");
      openings.back().lock = line.substr(kind, line.find_first_of("|)", kind) - kind);
    }
  }
  return openings;
}

// A program opens the image as often as it needs (once, or never when it
// has nothing to do), and one that only reads opens it read-only under the
// shared lock: it works on an image it may not write and waits for no other
// reader. One that writes takes the exclusive lock.
TEST_F(ProgramsTest, ProgramsOpenTheImageOnlyAsOftenAsTheyNeed) {
  std::string why;
  const std::optional<std::string> strace = usable_strace(why);
  if (!strace) {
    GTEST_SKIP() << why;
  }
  const std::string trace = folder() + "/trace.txt";
  const Opening reading{"O_RDONLY", "LOCK_SH"};
  const Opening writing{"O_RDWR", "LOCK_EX"};
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::vector<Opening> openings;
  };
  const Case cases[] = {
      {kSpacereport, {}, {reading}},
      {kCatalog, {"x"}, {reading}},
      {kCatalog, {}, {}},
      {kDiskcheck, {"-n"}, {reading}},
      {kDiskcheck, {"-y"}, {writing}},
      {kDiskshell, {"-c", "ls"}, {reading}},
      {kDiskshell, {"-c", "cat notes", "-c", "map"}, {reading, reading}},
      {kDiskshell, {"-w", "-c", "size 308"}, {reading}},
      {kDiskshell, {"-w", "-c", "close 308"}, {writing}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + ::testing::PrintToString(c.args));
    install(ImageBuilder().file(0, "notes"));
    // LeakSanitizer cannot run under ptrace; the sanitizer build turns it off.
    std::vector<std::string> args = {
        "-E",     "ASAN_OPTIONS=detect_leaks=0", "-f", "-e", "trace=openat,open,flock", "-o", trace,
        c.program};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Ran ran = run_program(*strace, args);
    EXPECT_EQ(ran.status, 0) << ran.err;
    const std::string text = file_bytes(trace);
    EXPECT_EQ(openings_in(text), c.openings) << text;
  }
}

// mkdisk's steps toward stable storage, in the order of its system calls.
// A new image: the whole temporary file written and flushed before it is
// linked into place, then the folder flushed, so a crash leaves either no
// image or a whole one. A replaced image: cut to its size under the
// exclusive lock, written and flushed.
TEST_F(ProgramsTest, MkdiskFlushesEachStepBeforeTheNext) {
  std::string why;
  const std::optional<std::string> strace = usable_strace(why);
  if (!strace) {
    GTEST_SKIP() << why;
  }
  // Outside the folder, which must hold only what mkdisk makes, and named
  // after it, so that test runs of other builds at the same time each
  // have their own.
  const std::string trace = folder() + "-mkdisk-trace.txt";
  // The steps in a trace, each named by what it does to which file.
  const auto steps = [](const std::string& text) {
    static const std::vector<std::pair<std::regex, std::string>> kSteps = {
        {std::regex(R"(^openat\(.*"virtualDisk\.dat\.[0-9]+\.[0-9]+", .*O_CREAT.*)"),
         "create the temporary file"},
        {std::regex(R"(^openat\(.*"virtualDisk\.dat", .*)"), "open the image"},
        {std::regex(R"(^openat\(.*"\.", .*O_DIRECTORY.*)"), "open the folder"},
        {std::regex(R"(^flock\([0-9]+, LOCK_EX\).*)"), "lock"},
        {std::regex(R"(^ftruncate\([0-9]+, 65536\).*)"), "cut to 65536 bytes"},
        {std::regex(R"(^pwrite64\([0-9]+, .*, 65536, 0\) = 65536)"), "write 65536 bytes"},
        {std::regex(R"(^fsync\([0-9]+\) += 0)"), "flush"},
        {std::regex(R"(^link\("virtualDisk\.dat\.[0-9.]+", "virtualDisk\.dat"\) += 0)"),
         "link it as the image"},
        {std::regex(R"(^unlink\("virtualDisk\.dat\.[0-9.]+"\).*)"), "unlink the temporary"},
    };
    std::vector<std::string> seen;
    std::istringstream lines_of(text);
    std::string line;
    while (std::getline(lines_of, line)) {
      for (const auto& [pattern, step] : kSteps) {
        if (std::regex_match(line, pattern)) {
          seen.push_back(step);
        }
      }
    }
    return seen;
  };
  const auto run = [&](const std::vector<std::string>& args) {
    std::vector<std::string> words = {
        "-E",   "ASAN_OPTIONS=detect_leaks=0",
        "-e",   "trace=openat,flock,ftruncate,pwrite64,fsync,fdatasync,link,unlink,rename",
        "-o",   trace,
        kMkdisk};
    words.insert(words.end(), args.begin(), args.end());
    const Ran ran = run_program(*strace, words);
    EXPECT_EQ(ran.status, 0) << ran.err;
    const std::string text = file_bytes(trace);
    std::filesystem::remove(trace);
    return steps(text);
  };
  EXPECT_EQ(run({}),
            (std::vector<std::string>{"create the temporary file", "write 65536 bytes", "flush",
                                      "link it as the image", "unlink the temporary",
                                      "open the folder", "flush"}));
  EXPECT_EQ(run({"-f"}), (std::vector<std::string>{"open the image", "lock", "cut to 65536 bytes",
                                                   "write 65536 bytes", "flush"}));
}

TEST_F(ProgramsTest, ProgramsLoadOnlyTheCLibrary) {
  if (VDISK_SANITIZED) {
    GTEST_SKIP() << "a sanitizer build loads its runtime libraries";
  }
  const std::optional<std::string> ldd = find_command("ldd");
  if (!ldd) {
    GTEST_SKIP() << "ldd is not installed";
  }
  for (const char* program : {kSpacereport, kCatalog, kMkdisk, kDiskcheck}) {
    SCOPED_TRACE(program);
    const Ran ran = run_program(*ldd, {program});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_NE(ran.out.find("libc.so"), std::string::npos) << ran.out;
    std::istringstream listed(ran.out);
    std::string line;
    while (std::getline(listed, line)) {
      const bool c_only = line.find("linux-vdso") != std::string::npos ||
                          line.find("libc.so") != std::string::npos ||
                          line.find("/ld-linux") != std::string::npos;
      EXPECT_TRUE(c_only) << "loads more than the C library: " << line;
    }
  }
}

}  // namespace
}  // namespace vdisk::testing
