// Every program on a virtualDisk.dat it cannot use: missing, empty, one
// byte short, a directory, a FIFO, a symbolic link that loops or leads to
// a device, and an image on a read-only mount for the programs that write.
// Each prints one line that names the program, the image and the reason,
// exits with its failure status, and leaves everything as it was. An image
// one byte longer than needed is used, and its last byte is left alone.
#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "image_builder.h"
#include "image_test.h"
#include "layout.h"
#include "programs.h"

namespace vdisk::testing {
namespace {

using layout::kImageName;
using layout::kImageSize;

// A program run that waits too long is killed, so that a program that
// blocks (on a FIFO, say) fails the test instead of hanging it.
constexpr char kGuardSeconds[] = "60";
constexpr int kKilledByGuard = 128 + 9;

struct Program {
  const char* name;
  std::string path;
  std::vector<std::string> args;
  int failure;         // its exit status when the image cannot be used
  const char* prefix;  // what its error line starts with
  bool writes;
};

const std::vector<Program>& programs() {
  static const std::vector<Program> all = {
      {"spacereport", SPACEREPORT_PATH, {}, 1, "spacereport: ", false},
      {"catalog x", CATALOG_PATH, {"x"}, 1, "catalog: ", false},
      {"diskshell -c ls", DISKSHELL_PATH, {"-c", "ls"}, 1, "diskshell: -c:1: ", false},
      {"diskshell -w -c 'create a'",
       DISKSHELL_PATH,
       {"-w", "-c", "create a"},
       1,
       "diskshell: -c:1: ",
       true},
      {"diskcheck", DISKCHECK_PATH, {}, 8, "diskcheck: ", false},
      {"diskcheck -y", DISKCHECK_PATH, {"-y"}, 8, "diskcheck: ", true},
  };
  return all;
}

Ran run_guarded(const Program& program) {
  const std::optional<std::string> timeout = find_command("timeout");
  if (!timeout) {
    ADD_FAILURE() << "no timeout command to guard the run with";
    return Ran{};
  }
  std::vector<std::string> args = {"-s", "KILL", kGuardSeconds, program.path};
  args.insert(args.end(), program.args.begin(), program.args.end());
  const Ran ran = run_program(*timeout, args);
  EXPECT_NE(ran.status, kKilledByGuard) << program.name << " blocked and was killed";
  return ran;
}

// Everything in the working folder: each name with its kind and, for
// files, its bytes, for links, their target.
std::map<std::string, std::string> folder_state() {
  std::map<std::string, std::string> state;
  for (const std::string& name : folder_names(".")) {
    struct stat info {};
    EXPECT_EQ(lstat(name.c_str(), &info), 0);
    if (S_ISREG(info.st_mode)) {
      state[name] = "file " + file_bytes(name);
    } else if (S_ISLNK(info.st_mode)) {
      state[name] = "link to " + std::filesystem::read_symlink(name).string();
    } else if (S_ISDIR(info.st_mode)) {
      state[name] = "directory of " + std::to_string(folder_names(name).size());
    } else if (S_ISFIFO(info.st_mode)) {
      state[name] = "fifo";
    } else {
      state[name] = "other";
    }
  }
  return state;
}

std::string image_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = layout::kTableOffset; i < size; i += 7) {
    bytes[i] = static_cast<char>(0x5A);  // never a sound image past its bitmap
  }
  return bytes;
}

class BadImagesTest : public ImageTest {};

TEST_F(BadImagesTest, EachProgramGivesOneLineItsStatusAndChangesNothing) {
  struct Setup {
    const char* name;
    std::function<void()> make;
    const char* reason;
  };
  const Setup setups[] = {
      {"missing", [] {}, "No such file or directory"},
      {"an empty file", [] { write_bytes(kImageName, ""); }, "shorter than 65536 bytes"},
      {"65,535 bytes", [] { write_bytes(kImageName, image_bytes(kImageSize - 1)); },
       "shorter than 65536 bytes"},
      {"a directory", [] { ASSERT_EQ(mkdir(kImageName, 0755), 0); }, "Is a directory"},
      {"a FIFO", [] { ASSERT_EQ(mkfifo(kImageName, 0644), 0); }, "not a regular file"},
      {"a symbolic link to itself", [] { ASSERT_EQ(symlink(kImageName, kImageName), 0); },
       "Too many levels of symbolic links"},
      {"a symbolic link to /dev/full", [] { ASSERT_EQ(symlink("/dev/full", kImageName), 0); },
       "not a regular file"},
      {"a symbolic link to /dev/null", [] { ASSERT_EQ(symlink("/dev/null", kImageName), 0); },
       "not a regular file"},
  };
  for (const Setup& setup : setups) {
    for (const Program& program : programs()) {
      SCOPED_TRACE(std::string(program.name) + " on " + setup.name);
      std::filesystem::remove_all(kImageName);
      setup.make();
      const auto before = folder_state();
      const Ran ran = run_guarded(program);
      EXPECT_EQ(ran.status, program.failure);
      EXPECT_EQ(ran.out, "");
      EXPECT_EQ(ran.err, std::string(program.prefix) + "virtualDisk.dat: " + setup.reason + "\n");
      EXPECT_EQ(folder_state(), before);
    }
  }
}

TEST_F(BadImagesTest, AByteBeyondTheImageIsAcceptedAndLeftAlone) {
  for (const Program& program : programs()) {
    SCOPED_TRACE(program.name);
    std::string bytes(kImageSize + 1, '\0');
    bytes[kImageSize] = static_cast<char>(0xA7);
    write_bytes(kImageName, bytes);
    const Ran ran = run_guarded(program);
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.err, "");
    EXPECT_NE(ran.out, "");
    const std::string after = file_bytes(kImageName);
    ASSERT_EQ(after.size(), kImageSize + 1);
    EXPECT_EQ(after[kImageSize], static_cast<char>(0xA7));
    if (program.writes && program.args.back() == "create a") {
      EXPECT_EQ(after.substr(layout::kTableOffset, 2), std::string("a\0", 2)) << "no file made";
    } else {
      EXPECT_EQ(after, bytes);
    }
  }
}

// The programs that write, on an image they may read but not write: a
// tmpfs mounted read-only in a mount namespace of this process alone.
class ReadOnlyMountTest : public ImageTest {
 protected:
  void TearDown() override {
    if (mounted_) {
      EXPECT_EQ(chdir(folder().c_str()), 0);
      EXPECT_EQ(umount2(mount_point().c_str(), MNT_DETACH), 0) << std::strerror(errno);
    }
    ImageTest::TearDown();
  }

  std::string mount_point() const { return folder() + "/ro"; }

  // Mounts a tmpfs holding `image` read-only and makes it the working
  // folder; false with a reason when this system allows no mount.
  bool mount_read_only(const Image& image, std::string& why) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
      why = std::string("no mount namespace: ") + std::strerror(errno);
      return false;
    }
    EXPECT_EQ(mkdir(mount_point().c_str(), 0755), 0);
    if (mount("vdisk-test", mount_point().c_str(), "tmpfs", 0, "size=1m") != 0) {
      why = std::string("no tmpfs: ") + std::strerror(errno);
      return false;
    }
    mounted_ = true;
    write_bytes(mount_point() + "/" + kImageName,
                std::string(reinterpret_cast<const char*>(image.data()), image.size()));
    if (mount(nullptr, mount_point().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      why = std::string("no read-only remount: ") + std::strerror(errno);
      return false;
    }
    EXPECT_EQ(chdir(mount_point().c_str()), 0);
    return true;
  }

 private:
  bool mounted_ = false;
};

TEST_F(ReadOnlyMountTest, WritingProgramsFailWithTheReasonAndReadingOnesWork) {
  // One block marked allocated that no file lists, so diskcheck -y has a
  // repair to write.
  const Image image = ImageBuilder().file(0, "notes").blocks(308, {37}).allocated({60}).image();
  std::string why;
  if (!mount_read_only(image, why)) {
    GTEST_SKIP() << "cannot make a read-only mount here (" << why << ")";
  }
  const std::string bytes(reinterpret_cast<const char*>(image.data()), image.size());
  for (const Program& program : programs()) {
    SCOPED_TRACE(program.name);
    const Ran ran = run_guarded(program);
    if (program.writes) {
      EXPECT_EQ(ran.status, program.failure);
      EXPECT_EQ(ran.out, "");
      EXPECT_EQ(ran.err, std::string(program.prefix) + "virtualDisk.dat: Read-only file system\n");
    } else {
      EXPECT_EQ(ran.err, "");
      EXPECT_NE(ran.out, "");
      // diskcheck finds the block and, checking only, leaves it: 4.
      EXPECT_EQ(ran.status, program.path == DISKCHECK_PATH ? 4 : 0);
    }
    EXPECT_EQ(file_bytes(kImageName), bytes);
  }
}

}  // namespace
}  // namespace vdisk::testing
