#include "disk_image.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bitmap.h"
#include "image_test.h"
#include "layout.h"
#include "library.h"
#include "make_image.h"
#include "memory_image.h"
#include "opening.h"
#include "posix_file.h"
#include "posix_image.h"

namespace vdisk::testing {
namespace {

namespace fs = std::filesystem;

std::string file_bytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(file.good());
}

// Something other than a usable image under the image's name.
struct BadImage {
  const char* name;
  std::function<void()> make;
  std::string reason;
  // Passes when the thing under the image's name is as `make` left it.
  std::function<void()> check_unchanged;
};

struct Operation {
  const char* name;
  std::function<int()> call;
  std::optional<int> failure;  // none for operations without a result
};

class DiskImageTest : public ImageTest {};

TEST_F(DiskImageTest, AnUnusableImageGivesOneErrorLineAndChangesNothing) {
  const std::string path = layout::kImageName;
  const std::string short_bytes(1000, '\xFF');
  const BadImage bad_images[] = {
      {"missing", [] {}, std::strerror(ENOENT), [&] { EXPECT_FALSE(fs::exists(path)); }},
      {"1,000 bytes", [&] { write_file(path, short_bytes); }, "shorter than 65536 bytes",
       [&] {
         EXPECT_TRUE(fs::is_regular_file(path));
         EXPECT_EQ(file_bytes(path), short_bytes);
       }},
      {"a directory", [&] { fs::create_directory(path); }, std::strerror(EISDIR),
       [&] {
         EXPECT_TRUE(fs::is_directory(path));
         EXPECT_TRUE(fs::is_empty(path));
       }},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, "not a regular file",
       [&] { EXPECT_TRUE(fs::is_fifo(path)); }},
  };
  static const std::array<unsigned char, 64> data{};
  const Operation operations[] = {
      {"my_find_number_of_free_blocks", [] { return my_find_number_of_free_blocks(); }, -1},
      {"my_find_free_block", [] { return my_find_free_block(); }, -1},
      {"my_check_for_allocation", [] { return my_check_for_allocation(37); }, -1},
      {"my_read_bitmap", [] { return int{my_read_bitmap(0)}; }, 0},
      {"my_open", [] { return my_open("a"); }, 0},
      {"my_read_block", [] { return my_read_block(37), 0; }, std::nullopt},
      {"my_allocate_block", [] { return my_allocate_block(37), 0; }, std::nullopt},
      {"my_write_bitmap", [] { return my_write_bitmap(4, 0x10), 0; }, std::nullopt},
      {"my_write_block", [] { return my_write_block(37, data.data()), 0; }, std::nullopt},
  };
  const std::string prefix = std::string(program_invocation_short_name) + ": virtualDisk.dat: ";
  for (const BadImage& bad : bad_images) {
    for (const Operation& operation : operations) {
      SCOPED_TRACE(::testing::Message() << bad.name << ", " << operation.name);
      fs::remove_all(path);
      bad.make();
      int result = -2;
      const Output output = run([&] { result = operation.call(); });
      EXPECT_EQ(output.err, lines({prefix + bad.reason}));
      EXPECT_EQ(output.out, "");
      if (operation.failure) {
        EXPECT_EQ(result, *operation.failure);
      }
      bad.check_unchanged();
    }
  }
}

TEST_F(DiskImageTest, BytesPastTheImageAreNeverTouched) {
  const std::string path = layout::kImageName;
  std::string bytes(layout::kImageSize + 1, '\0');
  bytes.back() = '\xAB';
  write_file(path, bytes);
  const auto data = std::array<unsigned char, 64>{'o', 'k'};
  const Output output = run([&] {
    my_write_block(1023, data.data());
    my_read_block(1023);
  });
  EXPECT_EQ(output.out, lines({"read block 1023", "string of that block=ok"}));
  EXPECT_EQ(output.err, "");
  EXPECT_EQ(my_find_number_of_free_blocks(), 986);

  std::string expected = bytes;
  expected[65408] = 'o';
  expected[65409] = 'k';
  expected[127] = '\x40';
  EXPECT_EQ(file_bytes(path), expected);
}

// What make_empty_image told, and what it could see from outside each time.
class RecordingNotice final : public ReplaceNotice {
 public:
  void replacing_image(int files) override { note("an image of " + std::to_string(files)); }
  void replacing_non_image() override { note("no image"); }

  std::vector<std::string> told;
  std::vector<std::string> held;  // the file's bytes when told
  bool locked_when_told = true;   // no other opening could take a shared lock

 private:
  void note(const std::string& what) {
    told.push_back(what);
    held.push_back(file_bytes(layout::kImageName));
    const int fd = open(layout::kImageName, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || flock(fd, LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) {
      locked_when_told = false;
    }
    if (fd >= 0) {
      close(fd);
    }
  }
};

// mkdisk's one call: a new image where the name is free; with `replace`,
// an existing file emptied in place, told first, under the lock, through
// the same file; anything else refused and left as it was.
TEST_F(DiskImageTest, MakeEmptyImageCreatesOrEmptiesInPlaceAndTellsWhatItReplaces) {
  const std::string path = layout::kImageName;
  const Image two_files = ImageBuilder().file(0, "notes").file(3, "todo").blocks(308, {37}).image();
  const std::string two_files_bytes(two_files.begin(), two_files.end());
  const Image last_entry = ImageBuilder().file(9, "last").image();
  const std::string last_entry_bytes(last_entry.begin(), last_entry.end());
  const std::string empty_image(layout::kImageSize, '\0');
  struct Case {
    const char* name;
    std::function<void()> make;
    bool replace;
    std::string reason;  // empty for success
    std::vector<std::string> told;
  };
  const auto bytes = [&](const std::string& old) {
    return [&path, old] { write_file(path, old); };
  };
  const Case cases[] = {
      {"missing", [] {}, false, "", {}},
      {"missing, replace", [] {}, true, "", {}},
      {"an image", bytes(two_files_bytes), false, std::strerror(EEXIST), {}},
      {"an image, replace", bytes(two_files_bytes), true, "", {"an image of 2"}},
      {"an image whose one file is in entry 9, replace",
       bytes(last_entry_bytes),
       true,
       "",
       {"an image of 1"}},
      {"an empty image, replace", bytes(empty_image), true, "", {"an image of 0"}},
      {"a longer file, replace",
       bytes(two_files_bytes + std::string(5000, 'y')),
       true,
       "",
       {"an image of 2"}},
      {"1,000 bytes, replace", bytes(std::string(1000, 'x')), true, "", {"no image"}},
      // Room for the table, but short of an image all the same.
      {"an image's first 5,000 bytes, replace",
       bytes(two_files_bytes.substr(0, 5000)),
       true,
       "",
       {"no image"}},
      {"an empty file, replace", bytes(""), true, "", {"no image"}},
      {"a directory, replace",
       [&] { fs::create_directory(path); },
       true,
       std::strerror(EISDIR),
       {}},
      {"a FIFO, replace",
       [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
       true,
       "not a regular file",
       {}},
      {"a dangling link, replace",
       [&] { fs::create_symlink("nowhere", path); },
       true,
       std::strerror(ENOENT),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path);
    c.make();
    const fs::file_status before = fs::symlink_status(path);
    const std::string old = fs::is_regular_file(before) ? file_bytes(path) : "";
    struct stat old_stat = {};
    const bool existed = lstat(path.c_str(), &old_stat) == 0;

    RecordingNotice notice;
    Status made = Status::ok();
    const Output output = run([&] { made = make_empty_image(c.replace, notice, nullptr); });
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "");
    EXPECT_EQ(made.is_ok() ? "" : made.reason(), c.reason);
    EXPECT_EQ(notice.told, c.told);
    EXPECT_TRUE(notice.locked_when_told);
    for (const std::string& held : notice.held) {
      EXPECT_TRUE(held == old) << "emptied before it was told";
    }

    EXPECT_EQ(fs::symlink_status(path).type(),
              made.is_ok() ? fs::file_type::regular : before.type());
    if (made.is_ok()) {
      EXPECT_TRUE(file_bytes(path) == empty_image) << "not 65,536 zero bytes";
      struct stat now = {};
      ASSERT_EQ(stat(path.c_str(), &now), 0);
      if (existed) {
        EXPECT_EQ(now.st_ino, old_stat.st_ino) << "replaced, not emptied in place";
      }
    } else if (fs::is_regular_file(before)) {
      EXPECT_TRUE(file_bytes(path) == old) << "changed a file it refused";
    }
    EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1)
        << "left a file of its own beside the image";
  }
}

// A lock held elsewhere: the wait is told to the lock's notice, and what
// the file held only once the lock is taken; a file cut short while the
// opening waited is no image any more, and is emptied as one.
TEST_F(DiskImageTest, MakeEmptyImageWaitsForTheLockBeforeItTellsWhatItReplaces) {
  struct Case {
    const char* name;
    bool cut;  // the file is cut to 1,000 bytes while the opening waits
    std::vector<std::string> told;
  };
  const Case cases[] = {
      {"the image as it was", false, {"waiting", "an image of 1"}},
      {"cut short during the wait", true, {"waiting", "no image"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install(ImageBuilder().file(0, "notes"));
    const int held = open(layout::kImageName, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_SH), 0);
    std::vector<std::string> told;
    // Lets go of the lock when told of the wait, cutting the file first
    // when asked to.
    class Release final : public LockWaitNotice {
     public:
      Release(int fd, bool cut, std::vector<std::string>& told) : fd_(fd), cut_(cut), told_(told) {}
      void waiting() override {
        told_.emplace_back("waiting");
        if (cut_) {
          EXPECT_EQ(truncate(layout::kImageName, 1000), 0);
        }
        flock(fd_, LOCK_UN);
      }

     private:
      int fd_;
      bool cut_;
      std::vector<std::string>& told_;
    } release(held, c.cut, told);
    class Replacing final : public ReplaceNotice {
     public:
      explicit Replacing(std::vector<std::string>& told) : told_(told) {}
      void replacing_image(int files) override {
        told_.push_back("an image of " + std::to_string(files));
      }
      void replacing_non_image() override { told_.emplace_back("no image"); }

     private:
      std::vector<std::string>& told_;
    } replacing(told);

    // Should the notice never be told, the lock is let go after a while all
    // the same, so that the test fails instead of waiting for ever.
    std::atomic<bool> done = false;
    std::thread fallback([&] {
      for (int i = 0; i < 1000 && !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      flock(held, LOCK_UN);
    });
    Status made = Status::short_image();
    const Output output = run([&] { made = make_empty_image(true, replacing, &release); });
    done = true;
    fallback.join();
    close(held);
    EXPECT_TRUE(made.is_ok()) << made.reason();
    EXPECT_EQ(output.out + output.err, "");
    EXPECT_EQ(told, c.told);
    EXPECT_EQ(image(), Image{});
  }
}

// A new image is written under a temporary name of this process's own
// first; names that an earlier process of the same number left there
// (killed before it could remove them) are passed over and left alone.
TEST_F(DiskImageTest, MakeEmptyImagePassesOverTemporaryNamesLeftBehind) {
  const std::string stem = std::string(layout::kImageName) + "." + std::to_string(getpid()) + ".";
  write_file(stem + "0", "left by a killed mkdisk");
  fs::create_symlink("nowhere", stem + "1");
  class Silent final : public ReplaceNotice {
   public:
    void replacing_image(int) override { ADD_FAILURE() << "there was no image"; }
    void replacing_non_image() override { ADD_FAILURE() << "there was no image"; }
  } silent;
  Status made = Status::short_image();
  const Output output = run([&] { made = make_empty_image(false, silent, nullptr); });
  EXPECT_TRUE(made.is_ok()) << made.reason();
  EXPECT_EQ(output.out + output.err, "");
  EXPECT_EQ(image(), Image{});
  EXPECT_EQ(file_bytes(stem + "0"), "left by a killed mkdisk");
  EXPECT_TRUE(fs::is_symlink(stem + "1"));
  EXPECT_EQ(fs::read_symlink(stem + "1").string(), "nowhere");
  EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 3)
      << "left a file of its own beside the image";
}

// Every descriptor the seam opens lies above the standard ones, whichever
// of them are closed, so that no output of the program can reach a file
// of ours; and it is closed on exec, so that no program the caller starts
// meanwhile inherits it (and with it the image's lock).
TEST_F(DiskImageTest, ADescriptorOfTheSeamIsAboveTheStandardOnesAndClosedOnExec) {
  install(ImageBuilder());
  struct Case {
    const char* name;
    std::vector<int> closed;
  };
  const Case cases[] = {
      {"all three open", {}},
      {"standard error closed", {2}},
      {"standard output and error closed", {1, 2}},
      {"all three closed", {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> saved;
    for (const int fd : c.closed) {
      saved.push_back(fcntl(fd, F_DUPFD_CLOEXEC, 10));
      close(fd);
    }
    const int fd = posix::open_above_standard_streams(layout::kImageName, O_RDONLY);
    const int error = errno;
    const int flags = fd < 0 ? -1 : fcntl(fd, F_GETFD);
    if (fd >= 0) {
      close(fd);
    }
    for (std::size_t i = 0; i < c.closed.size(); ++i) {
      dup2(saved[i], c.closed[i]);
      close(saved[i]);
    }
    ASSERT_GE(fd, 0) << std::strerror(error);
    EXPECT_GT(fd, STDERR_FILENO);
    EXPECT_NE(flags & FD_CLOEXEC, 0);
  }
}

// Whether a descriptor of its own could take the image's lock of `kind`
// now, without waiting.
bool lock_is_free(int operation) {
  const int fd = open(layout::kImageName, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool free = flock(fd, operation | LOCK_NB) == 0;
  close(fd);
  return free;
}

OpeningOptions over(HeldImageFile& held) {
  OpeningOptions options;
  options.held = &held;
  return options;
}

// A file held open for many openings: each opening over it takes the lock
// of its access at its first transfer and gives it up at its end, and sees
// what another descriptor wrote before it; the file stays open throughout,
// and only the holder closes it.
TEST_F(DiskImageTest, AnOpeningOverAHeldFileLocksForItsLifeAndReadsTheFileAnew) {
  install(ImageBuilder().file(0, "notes"));
  const int before = open_descriptors();
  {
    HeldImageFile held;
    ASSERT_TRUE(held.open(layout::kImageName, Access::kReadWrite).is_ok());
    EXPECT_EQ(open_descriptors(), before + 1);
    EXPECT_TRUE(lock_is_free(LOCK_EX)) << "the held file keeps a lock between openings";
    const int other = open(layout::kImageName, O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    const std::size_t block = layout::block_offset(40);
    for (const Access access : {Access::kRead, Access::kReadWrite, Access::kRead}) {
      SCOPED_TRACE(access == Access::kRead ? "read" : "read and write");
      // Another process's write just before the opening.
      const unsigned char mark = access == Access::kRead ? 'r' : 'w';
      ASSERT_EQ(pwrite(other, &mark, 1, static_cast<off_t>(block)), 1);
      {
        Opening opening(access, over(held));
        EXPECT_TRUE(lock_is_free(LOCK_EX)) << "locked before the first transfer";
        std::array<unsigned char, layout::kBlockSize> bytes{};
        ASSERT_TRUE(opening.image().read(block, bytes).is_ok());
        EXPECT_EQ(bytes[0], mark) << "the opening did not read the file anew";
        EXPECT_FALSE(lock_is_free(LOCK_EX));
        EXPECT_EQ(lock_is_free(LOCK_SH), access == Access::kRead);
        if (access == Access::kReadWrite) {
          bytes[1] = 'X';
          ASSERT_TRUE(opening.image().write(block, bytes).is_ok());
        }
        EXPECT_TRUE(opening.finish().is_ok());
        EXPECT_FALSE(lock_is_free(LOCK_EX)) << "the lock went before the opening's end";
      }
      EXPECT_TRUE(lock_is_free(LOCK_EX)) << "the opening kept its lock";
      EXPECT_EQ(open_descriptors(), before + 2) << "an opening closed or opened a descriptor";
    }
    unsigned char written = 0;
    ASSERT_EQ(pread(other, &written, 1, static_cast<off_t>(block) + 1), 1);
    EXPECT_EQ(written, 'X') << "the write of the opening over the held file was lost";
    close(other);
  }
  EXPECT_EQ(open_descriptors(), before) << "the held file was not closed";
}

// A held file that another process cuts short: an opening that only reads
// reads the bytes still there and fails at the first read past them; one
// that writes fails before its first write, and the file keeps its size
// and bytes.
TEST_F(DiskImageTest, AnOpeningOverAHeldFileCutShortWritesNothing) {
  const std::size_t block = layout::block_offset(40);
  struct Case {
    const char* name;
    std::size_t size;
    bool metadata_readable;  // the first transfer, the metadata's, succeeds
  };
  const Case cases[] = {
      {"cut to nothing", 0, false},
      {"cut inside the metadata", 1000, false},
      {"cut past the blocks a file can hold", 10000, true},
      {"one byte short", layout::kImageSize - 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install(ImageBuilder().file(0, "notes"));
    HeldImageFile held;
    ASSERT_TRUE(held.open(layout::kImageName, Access::kReadWrite).is_ok());
    ASSERT_EQ(truncate(layout::kImageName, static_cast<off_t>(c.size)), 0);
    const std::string cut = file_bytes(layout::kImageName);
    {
      Opening opening(Access::kRead, over(held));
      std::array<unsigned char, layout::kBlockSize> bytes{};
      const Status read = opening.image().read(0, bytes);
      EXPECT_EQ(read.is_ok(), c.metadata_readable);
      if (!read.is_ok()) {
        EXPECT_EQ(read.code(), Status::Code::kShortImage);
      }
    }
    {
      Opening opening(Access::kReadWrite, over(held));
      const std::array<unsigned char, layout::kBlockSize> bytes{'n', 'e', 'w'};
      const Status wrote = opening.image().write(block, bytes);
      const Status sent = opening.finish();
      const Status failure = wrote.is_ok() ? sent : wrote;
      EXPECT_EQ(failure.code(), Status::Code::kShortImage);
    }
    EXPECT_TRUE(file_bytes(layout::kImageName) == cut) << "a write reached the cut file";
    EXPECT_TRUE(lock_is_free(LOCK_EX));
  }
}

// What a held file refuses: what an opening refuses, with no descriptor
// left open; and an opening that writes over a file held only for reading.
TEST_F(DiskImageTest, AHeldFileRefusesWhatAnOpeningRefuses) {
  const std::string path = layout::kImageName;
  const struct {
    const char* name;
    std::function<void()> make;
    std::string reason;
  } bad_images[] = {
      {"missing", [] {}, std::strerror(ENOENT)},
      {"1,000 bytes", [&] { write_file(path, std::string(1000, 'x')); },
       "shorter than 65536 bytes"},
      {"a directory", [&] { fs::create_directory(path); }, std::strerror(EISDIR)},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
  };
  const int before = open_descriptors();
  for (const auto& bad : bad_images) {
    SCOPED_TRACE(bad.name);
    fs::remove_all(path);
    bad.make();
    HeldImageFile held;
    const Status status = held.open(path.c_str(), Access::kRead);
    EXPECT_EQ(status.is_ok() ? "" : status.reason(), bad.reason);
    EXPECT_EQ(open_descriptors(), before);
    Opening opening(Access::kRead, over(held));
    std::array<unsigned char, layout::kBlockSize> bytes{};
    EXPECT_EQ(opening.image().read(0, bytes).error(), EBADF) << "an opening over no file";
  }
  fs::remove_all(path);
  install(ImageBuilder().file(0, "notes"));
  const Image old = image();
  {
    HeldImageFile held;
    ASSERT_TRUE(held.open(path.c_str(), Access::kRead).is_ok());
    Opening opening(Access::kReadWrite, over(held));
    const std::array<unsigned char, layout::kBlockSize> bytes{'n', 'e', 'w'};
    const Status wrote = opening.image().write(layout::block_offset(40), bytes);
    const Status sent = opening.finish();
    EXPECT_EQ((wrote.is_ok() ? sent : wrote).error(), EBADF);
  }
  EXPECT_EQ(image(), old);
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace vdisk::testing
