// The disk seam's system calls as the kernel may answer them: interrupted
// by a signal, cut short, or failing. No file on a real disk does any of
// that on demand, so this program is linked with -Wl,--wrap=pread,
// --wrap=pwrite and --wrap=fsync: every call of those that the library
// makes comes to a wrapper below, which a test arms, and goes on to the
// real call.
#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "image_files.h"
#include "image_test.h"
#include "library.h"
#include "make_image.h"
#include "programs.h"

namespace vdisk::testing {
namespace {

// What the wrapped calls do. It is one object of the process, not one an
// image holds: the linker sends the library's calls here, whoever makes
// them.
struct Plan {
  bool interrupt = false;  // every other call fails with EINTR, the first included
  std::size_t most = 0;    // a transfer moves at most this many bytes; 0 for all
  int write_error = 0;     // when not 0, every pwrite fails with this errno
  int flush_error = 0;     // when not 0, every fsync fails with this errno
  bool log = false;        // note each pwrite and fsync in `calls`
  // What the calls met: "pwrite NAME SIZE" and "fsync NAME", NAME being the
  // descriptor's file; and how many were interrupted or cut short.
  std::vector<std::string> calls{};
  int interrupted = 0;
  int cut = 0;
};

Plan plan;
bool interrupt_next = true;

// Arms `plan` until the end of the scope.
class Armed {
 public:
  explicit Armed(const Plan& armed) {
    plan = armed;
    interrupt_next = true;
  }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
  ~Armed() { plan = Plan{}; }
};

bool interrupts_now() {
  if (!plan.interrupt) {
    return false;
  }
  const bool now = interrupt_next;
  interrupt_next = !interrupt_next;
  plan.interrupted += now ? 1 : 0;
  return now;
}

std::size_t cut_to_most(std::size_t count) {
  if (plan.most == 0 || count <= plan.most) {
    return count;
  }
  ++plan.cut;
  return plan.most;
}

// The last part of the name of the file open as `fd`.
std::string name_of(int fd) {
  std::array<char, PATH_MAX> target{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), target.data(), target.size() - 1);
  return n < 0 ? "?" : std::filesystem::path(std::string(target.data(), n)).filename().string();
}

}  // namespace
}  // namespace vdisk::testing

// The wrappers, and the real calls, which the linker names __real_NAME:
// the names are the linker's, reserved as they are.
// NOLINTBEGIN(bugprone-reserved-identifier)
using vdisk::testing::plan;

extern "C" {

ssize_t __real_pread(int fd, void* buffer, size_t count, off_t offset);
ssize_t __real_pwrite(int fd, const void* buffer, size_t count, off_t offset);
int __real_fsync(int fd);

ssize_t __wrap_pread(int fd, void* buffer, size_t count, off_t offset) {
  if (vdisk::testing::interrupts_now()) {
    errno = EINTR;
    return -1;
  }
  return __real_pread(fd, buffer, vdisk::testing::cut_to_most(count), offset);
}

ssize_t __wrap_pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  if (plan.log) {
    plan.calls.push_back("pwrite " + vdisk::testing::name_of(fd) + " " + std::to_string(count));
  }
  if (plan.write_error != 0) {
    errno = plan.write_error;
    return -1;
  }
  if (vdisk::testing::interrupts_now()) {
    errno = EINTR;
    return -1;
  }
  return __real_pwrite(fd, buffer, vdisk::testing::cut_to_most(count), offset);
}

int __wrap_fsync(int fd) {
  if (plan.log) {
    plan.calls.push_back("fsync " + vdisk::testing::name_of(fd));
  }
  if (plan.flush_error != 0) {
    errno = plan.flush_error;
    return -1;
  }
  return __real_fsync(fd);
}

}  // extern "C"
// NOLINTEND(bugprone-reserved-identifier)

namespace vdisk::testing {
namespace {

class SystemCallsTest : public ImageTest {
 protected:
  // What a script of public operations printed, and the image it left,
  // from an image with one file.
  struct Outcome {
    Output output;
    Image image;
  };
  Outcome run_script() {
    install(ImageBuilder().file(0, "notes").blocks(308, {37}).block(37, "first block"));
    std::string text;
    for (int i = 0; i < 300; ++i) {
      text.push_back(static_cast<char>('a' + i % 26));
    }
    const std::array<unsigned char, 64> far = {'f', 'a', 'r'};
    const Output output = run([&] {
      const int ufid = my_open("notes");
      my_write(ufid, text.data(), 300, 0);
      my_write(ufid, "in the middle", 13, 100);
      my_read(ufid, nullptr, 300, 0);
      std::printf("size %d\n", my_file_size(ufid));
      my_close(ufid);
      my_create("todo");
      my_files();
      my_delete("todo");
      my_write_block(500, far.data());
      my_read_block(500);
      std::printf("free %d, first free %d\n", my_find_number_of_free_blocks(),
                  my_find_free_block());
    });
    return {output, image()};
  }
};

// Each transfer the library makes, interrupted by a signal before it goes
// through or moving fewer bytes than asked, is taken up again from where
// it stopped: the operations print and write exactly what they do when
// every call goes through whole.
TEST_F(SystemCallsTest, InterruptedAndShortTransfersAreTakenUpWhereTheyStopped) {
  const Outcome whole = run_script();
  ASSERT_EQ(whole.output.err, "");
  struct Case {
    const char* name;
    Plan plan;
  };
  const Case cases[] = {
      {"each call interrupted once", {.interrupt = true}},
      {"at most 7 bytes a call", {.most = 7}},
      {"interrupted, then at most 100 bytes", {.interrupt = true, .most = 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome planned;
    Plan met;
    {
      const Armed armed(c.plan);
      planned = run_script();
      met = plan;
    }
    EXPECT_EQ(planned.output.out, whole.output.out);
    EXPECT_EQ(planned.output.err, whole.output.err);
    EXPECT_TRUE(SameOutside(whole.image, planned.image));
    // The plan was met: the calls did come here.
    EXPECT_EQ(met.interrupted > 0, c.plan.interrupt);
    EXPECT_EQ(met.cut > 0, c.plan.most > 0);
  }
}

// A copy of an image is flushed to stable storage after its last byte is
// written; a copy that could not be written whole, or not flushed, is
// removed, and the failure is the reason.
TEST_F(SystemCallsTest, ACopyIsFlushedAfterItsLastWriteOrRemoved) {
  std::array<unsigned char, layout::kImageSize> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<unsigned char>(i * 7);
  }
  const std::string written(bytes.begin(), bytes.end());
  struct Case {
    const char* name;
    int write_error;
    int flush_error;
    std::string reason;  // empty for success
    std::vector<std::string> calls{};
  };
  const Case cases[] = {
      {"written and flushed", 0, 0, "", {"pwrite copy 65536", "fsync copy"}},
      {"a write that fails", ENOSPC, 0, std::strerror(ENOSPC), {"pwrite copy 65536"}},
      {"a flush that fails", 0, EIO, std::strerror(EIO), {"pwrite copy 65536", "fsync copy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove("copy");
    Status saved = Status::ok();
    std::vector<std::string> calls{};
    const Output output = run([&] {
      const Armed armed({.write_error = c.write_error, .flush_error = c.flush_error, .log = true});
      saved = save_copy("copy", bytes);
      calls = plan.calls;
    });
    EXPECT_EQ(output.out + output.err, "");
    EXPECT_EQ(saved.is_ok() ? "" : saved.reason(), c.reason);
    EXPECT_EQ(calls, c.calls);
    if (c.reason.empty()) {
      EXPECT_TRUE(file_bytes("copy") == written) << "the copy is not the bytes given";
    } else {
      EXPECT_FALSE(std::filesystem::exists("copy")) << "a copy that is not whole was left";
    }
  }
}

// A new image that cannot be written is no image: nothing is left in the
// folder, and the failure is the write's, with or without leave to replace
// an image (there is none to replace).
TEST_F(SystemCallsTest, ANewImageThatCannotBeWrittenLeavesNothing) {
  class Silent final : public ReplaceNotice {
   public:
    void replacing_image(int) override { ADD_FAILURE() << "there was no image"; }
    void replacing_non_image() override { ADD_FAILURE() << "there was no image"; }
  } silent;
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replace" : "no replace");
    Status made = Status::ok();
    const Output output = run([&] {
      const Armed armed({.write_error = ENOSPC});
      made = make_empty_image(replace, silent, nullptr);
    });
    EXPECT_EQ(output.out + output.err, "");
    EXPECT_EQ(made.is_ok() ? "" : made.reason(), std::string(std::strerror(ENOSPC)));
    EXPECT_TRUE(folder_names(".").empty()) << "left " << folder_names(".").front();
  }
}

// The lines an operation printed before it failed come before its error
// line, where both go to one file (`prog >log 2>&1`): standard output,
// fully buffered there, is flushed first. The call runs in a process of
// its own, whose standard output is made anew on the file.
TEST_F(SystemCallsTest, TheErrorLineComesAfterTheLinesPrintedBeforeIt) {
  install(ImageBuilder());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (std::freopen("together.txt", "w", stdout) == nullptr ||
        dup2(fileno(stdout), STDERR_FILENO) < 0) {
      _exit(2);
    }
    {
      const Armed armed({.write_error = ENOSPC});
      my_create("notes");  // seven range lines, then the failed write
    }
    std::fflush(stdout);
    _exit(0);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(file_bytes("together.txt"), repeated("This number is not on the range of our disk", 7) +
                                            lines({"system_calls_test: virtualDisk.dat: " +
                                                   std::string(std::strerror(ENOSPC))}));
}

}  // namespace
}  // namespace vdisk::testing
