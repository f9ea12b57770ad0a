// The calls for programs (vdisk_open ... vdisk_strerror) on a table of
// images, each result judged by the tests' model, and never a byte of
// output on standard output or standard error.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "check.h"
#include "disk_model.h"
#include "image_builder.h"
#include "image_test.h"
#include "layout.h"
#include "library.h"
#include "programs.h"

namespace vdisk::testing {
namespace {

// The path is relative, so the tests find the image in whatever directory is current when they
// run.
constexpr char kImage[] = "the disk.dat";  // any path, a blank in it too

// Cycles through 23 byte values from `first`. As 23 does not divide 64, neighbouring blocks of one
// long pattern start at different values (64 % 23 is 18), so swapped neighbours show up in a
// comparison. With the letters used here no byte is NUL, which keeps the data apart from zero
// padding.
std::string pattern(char first, std::size_t length) {
  std::string bytes;
  for (std::size_t i = 0; i < length; ++i) {
    bytes.push_back(static_cast<char>(first + i % 23));
  }
  return bytes;
}

// notes: 3 blocks over 37 .. 39; todo: 1 block, 40; an empty file "empty".
ImageBuilder sound() {
  return ImageBuilder()
      .file(0, "notes")
      .blocks(308, {37, 38, 39})
      .block(37, pattern('a', 64))
      .block(38, pattern('b', 64))
      .block(39, pattern('c', 64))
      .file(1, "todo", true)
      .blocks(326, {40})
      .block(40, "to do")
      .file(3, "empty");
}

// Ten files, and every block a slot can record taken: nothing more fits.
ImageBuilder full() {
  // The seven blocks of "f0" and the range 44 .. 99 make up all 63 blocks 37 .. 99. "f1" has no
  // blocks, so growing it fails for want of room and not for its size.
  ImageBuilder builder;
  for (int i = 0; i < layout::kEntryCount; ++i) {
    builder.file(i, "f" + std::to_string(i));
  }
  builder.blocks(308, {37, 38, 39, 40, 41, 42, 43}).allocated_range(44, 99);
  return builder;
}

// "bad" holds a ufid field that is not its own: the check's T01.
ImageBuilder damaged() { return ImageBuilder(sound()).entry(2, "bad", "999", "0"); }

// Holds at most one open handle for a test. Each call of open() closes the handle before it, so a
// pointer from an earlier open() must not be used again.
class CHandleTest : public ImageTest {
 protected:
  void TearDown() override {
    // Still null in a test that never opened a handle. The handle goes before the base class tears
    // down its own part.
    vdisk_close(disk_);
    ImageTest::TearDown();
  }
  // Writes `builder`'s image at kImage and opens a handle of `flags` on it.
  VDISK_HANDLE* open(const ImageBuilder& builder, int flags = VDISK_WRITE) {
    // The file is rewritten from scratch, so nothing an earlier case did to the image reaches the
    // next one.
    write_image(builder.image());
    vdisk_close(disk_);
    // Without this, disk_ would still name the closed handle if the open below left it alone, and
    // TearDown would close it a second time.
    disk_ = nullptr;
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and cannot stand in a
    // function that gives a handle back. A caller that goes on to use the handle has to check it
    // for null.
    EXPECT_EQ(quietly([&] { return vdisk_open(kImage, flags, &disk_); }), 0);
    return disk_;
  }
  static void write_image(const Image& image) {
    write_bytes(kImage, std::string(image.begin(), image.end()));
  }
  static Image image_at() {
    const std::string bytes = file_bytes(kImage);
    // Starts as all zeros and copies no more than both sides hold: a file of the wrong size is
    // reported as a failure but neither overruns the array nor leaves bytes of it unset.
    Image image{};
    EXPECT_EQ(bytes.size(), image.size());
    std::memcpy(image.data(), bytes.data(), std::min(bytes.size(), image.size()));
    return image;
  }
  // Runs `call`, which must print nothing at all, and gives its result.
  static long quietly(const std::function<long()>& call) {
    long result = 0;
    // capture() gives back the output, so the call's own result leaves through the reference. A
    // long holds both the error codes and the byte counts of reads and writes.
    const Output output = capture([&] { result = call(); });
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "");
    return result;
  }

  // Owned by the fixture; null until open() succeeds.
  VDISK_HANDLE* disk_ = nullptr;
};

TEST_F(CHandleTest, OpenChecksTheImageAndTheArguments) {
  write_bytes("short.dat", std::string(100, '\0'));
  // A folder has to fail as EISDIR even when opened only to read.
  mkdir("folder.dat", 0700);
  write_image(sound().image());
  struct Case {
    const char* path;
    int flags;
    int result;
    int error;  // errno after a VDISK_EIO
  };
  // The rows with result VDISK_EINVAL differ from a good call in one argument each: flags of 2,
  // which is neither VDISK_READ nor VDISK_WRITE, and a null path. Their 0 for errno is not
  // compared.
  const Case cases[] = {
      {"missing.dat", VDISK_READ, VDISK_EIO, ENOENT},
      {"folder.dat", VDISK_READ, VDISK_EIO, EISDIR},
      {"short.dat", VDISK_WRITE, VDISK_EIO, EIO},
      {kImage, 2, VDISK_EINVAL, 0},
      {nullptr, VDISK_READ, VDISK_EINVAL, 0},
      {kImage, VDISK_READ, 0, 0},
      {kImage, VDISK_WRITE, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path != nullptr ? c.path : "null") + " " + std::to_string(c.flags));
    // The address of the fixture is no handle, only a value that is not null. If vdisk_open left
    // it in place on a failure, the null check below would tell.
    VDISK_HANDLE* disk = reinterpret_cast<VDISK_HANDLE*>(this);  // must be set to null
    // Cleared for each row, so an errno left by the row before cannot pass for this one's.
    errno = 0;
    EXPECT_EQ(quietly([&] { return vdisk_open(c.path, c.flags, &disk); }), c.result);
    if (c.result == VDISK_EIO) {
      EXPECT_EQ(errno, c.error);
      EXPECT_STRNE(vdisk_strerror(VDISK_EIO), "");
    }
    // One comparison holds both ways: a failure must give null, and a success must give a handle.
    EXPECT_EQ(disk == nullptr, c.result != 0);
    vdisk_close(disk);
  }
  EXPECT_EQ(vdisk_open(kImage, VDISK_READ, nullptr), VDISK_EINVAL);
  // The comma runs an open that fails, drops its result and then asks for the words of VDISK_EIO.
  // The order matters, because those words follow the last failure: here they must speak of the
  // missing file.
  EXPECT_NE(std::string(vdisk_strerror((vdisk_open("missing.dat", VDISK_READ, &disk_), VDISK_EIO))),
            "");
  EXPECT_NE(std::string(vdisk_strerror(VDISK_EIO)).find("No such file"), std::string::npos);
}

// Each call that changes the image, on a table of images: its result, and
// the image afterwards as the model reads it; a refusal changes nothing.
TEST_F(CHandleTest, ChangesGiveTheirResultsAndTheModelSeesThem) {
  // One byte more than the 12 a name can have.
  const std::string thirteen = "thirteen-byte";
  // 200 bytes take four blocks of 64, the last in part, so a write of them crosses block borders
  // wherever it starts.
  const std::string more = pattern('M', 200);
  struct Case {
    const char* name;
    ImageBuilder image;
    std::function<long(VDISK_HANDLE*)> call;
    long result;
    // Checks the image after a call that changed it; null for a refusal,
    // which must leave every byte as it was.
    std::function<void(const Image&)> after;
  };
  // Gives the number of the entry with this name, or -1 if there is none.
  const auto file = [](const Image& image, const char* name) {
    return model::entry_named(image, name);
  };
  // Sizes on the disk go by whole blocks of 64 bytes, and 63 of them, 4032 bytes, are the largest
  // file. So a size of 4033 is too large, and so is one byte written at 4032, since the last
  // position is 4031. "rename to itself" is the one success without an `after`: it must leave the
  // image as it was.
  const std::vector<Case> cases = {
      {"create", sound(), [](VDISK_HANDLE* d) { return vdisk_create(d, "new"); }, 0,
       [&](const Image& image) {
         EXPECT_EQ(file(image, "new"), 2) << "the first free entry";
         EXPECT_EQ(model::contents(image, layout::entry_ufid(2)), "");
       }},
      {"create of a name in use", sound(), [](VDISK_HANDLE* d) { return vdisk_create(d, "todo"); },
       VDISK_EEXIST, nullptr},
      {"create in a full table", full(), [](VDISK_HANDLE* d) { return vdisk_create(d, "x"); },
       VDISK_ENOSPC, nullptr},
      {"create of 13 bytes", sound(),
       [&](VDISK_HANDLE* d) { return vdisk_create(d, thirteen.c_str()); }, VDISK_ENAMETOOLONG,
       nullptr},
      {"create of the empty name", sound(), [](VDISK_HANDLE* d) { return vdisk_create(d, ""); },
       VDISK_EINVAL, nullptr},
      {"create of null", sound(), [](VDISK_HANDLE* d) { return vdisk_create(d, nullptr); },
       VDISK_EINVAL, nullptr},
      {"delete", sound(), [](VDISK_HANDLE* d) { return vdisk_delete(d, "notes"); }, 0,
       [&](const Image& image) {
         // The entry has to go and its three blocks have to be given back; the model then finds no
         // problem in what remains.
         EXPECT_EQ(file(image, "notes"), -1);
         for (int block : {37, 38, 39}) {
           EXPECT_FALSE(model::allocated(image, block)) << block;
         }
         EXPECT_TRUE(model::problems(image).empty());
       }},
      {"delete of no file", sound(), [](VDISK_HANDLE* d) { return vdisk_delete(d, "nosuch"); },
       VDISK_ENOENT, nullptr},
      {"rename", sound(), [](VDISK_HANDLE* d) { return vdisk_rename(d, "todo", "done"); }, 0,
       [&](const Image& image) {
         EXPECT_EQ(file(image, "todo"), -1);
         EXPECT_EQ(file(image, "done"), 1);
         EXPECT_EQ(model::open_flag(image, 1), 1) << "the rest of the entry stays";
       }},
      {"rename over a file", sound(),
       [](VDISK_HANDLE* d) { return vdisk_rename(d, "todo", "notes"); }, VDISK_EEXIST, nullptr},
      {"rename of no file", sound(), [](VDISK_HANDLE* d) { return vdisk_rename(d, "nosuch", "x"); },
       VDISK_ENOENT, nullptr},
      {"rename to itself", sound(), [](VDISK_HANDLE* d) { return vdisk_rename(d, "todo", "todo"); },
       0, nullptr},
      {"cut", sound(), [](VDISK_HANDLE* d) { return vdisk_truncate(d, "notes", 70); }, 0,
       [&](const Image& image) {
         // 70 bytes need two blocks: 64 of 'a', then 6 of 'b'. The file still reads as 128 bytes,
         // so the 58 bytes after the cut must be zeros and not the old 'b' pattern, and the third
         // block, 39, is freed.
         EXPECT_EQ(model::contents(image, 308),
                   pattern('a', 64) + pattern('b', 6) + std::string(58, '\0'));
         EXPECT_FALSE(model::allocated(image, 39));
         EXPECT_TRUE(model::problems(image).empty());
       }},
      {"grow", sound(), [](VDISK_HANDLE* d) { return vdisk_truncate(d, "todo", 200); }, 0,
       [&](const Image& image) {
         // 200 bytes round up to four blocks, 256 bytes. The 5 bytes of text stay and all the
         // others read as zeros.
         EXPECT_EQ(model::contents(image, 326), std::string("to do") + std::string(256 - 5, '\0'));
         EXPECT_TRUE(model::problems(image).empty());
       }},
      {"grow past the largest file", sound(),
       [](VDISK_HANDLE* d) { return vdisk_truncate(d, "todo", 4033); }, VDISK_EFBIG, nullptr},
      {"grow without the room", full(), [](VDISK_HANDLE* d) { return vdisk_truncate(d, "f1", 64); },
       VDISK_ENOSPC, nullptr},
      {"truncate to a negative size", sound(),
       [](VDISK_HANDLE* d) { return vdisk_truncate(d, "todo", -1); }, VDISK_EINVAL, nullptr},
      {"truncate of a damaged entry", damaged(),
       [](VDISK_HANDLE* d) { return vdisk_truncate(d, "bad", 0); }, VDISK_EDAMAGED, nullptr},
      {"write inside and past the end", sound(),
       [&](VDISK_HANDLE* d) {
         // Covers bytes 100 .. 299 of a file of 192: the first 92 replace old bytes and the other
         // 108 make the file grow.
         return vdisk_write(d, "notes", more.data(), static_cast<long>(more.size()), 100);
       },
       200,
       [&](const Image& image) {
         // Taken from a fresh sound image, because the image on the disk has already been changed
         // by the call.
         const std::string old = *model::contents(sound().image(), 308);
         EXPECT_EQ(model::contents(image, 308), model::after_write(old, more, 100));
         EXPECT_TRUE(model::problems(image).empty());
       }},
      {"write with a gap", sound(),
       [&](VDISK_HANDLE* d) { return vdisk_write(d, "empty", "x", 1, 130); }, 1,
       [&](const Image& image) {
         // Byte 130 lies in the third block, so the file grows from nothing to 192 bytes: 130
         // zeros for the gap, the "x", and 61 zeros to the end of the block.
         EXPECT_EQ(model::contents(image, layout::entry_ufid(3)),
                   std::string(130, '\0') + "x" + std::string(61, '\0'));
       }},
      {"write at byte 4032", sound(),
       [](VDISK_HANDLE* d) { return vdisk_write(d, "todo", "x", 1, 4032); }, VDISK_EFBIG, nullptr},
      {"write past a gap on a full disk", full(),
       [](VDISK_HANDLE* d) { return vdisk_write(d, "f1", "x", 1, 200); }, VDISK_ENOSPC, nullptr},
      {"write that runs out of room", ImageBuilder(sound()).allocated_range(41, 98),
       [&](VDISK_HANDLE* d) {
         return vdisk_write(d, "todo", more.data(), static_cast<long>(more.size()), 0);
       },
       128,
       [&](const Image& image) { EXPECT_EQ(model::contents(image, 326), more.substr(0, 128)); }},
      {"write of a damaged entry", damaged(),
       [](VDISK_HANDLE* d) { return vdisk_write(d, "bad", "x", 1, 0); }, VDISK_EDAMAGED, nullptr},
      {"write of a negative length", sound(),
       [](VDISK_HANDLE* d) { return vdisk_write(d, "todo", "x", -1, 0); }, VDISK_EINVAL, nullptr},
      {"write of no file", sound(),
       [](VDISK_HANDLE* d) { return vdisk_write(d, "nosuch", "x", 1, 0); }, VDISK_ENOENT, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VDISK_HANDLE* disk = open(c.image);
    // Fatal, as the calls below would otherwise run on a null handle.
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(quietly([&] { return c.call(disk); }), c.result);
    // Read from the file while the handle is still open: a change must have reached the file by
    // the time the call returns, not only at vdisk_close.
    const Image after = image_at();
    if (c.after) {
      c.after(after);
    } else {
      EXPECT_EQ(after, c.image.image()) << "a refusal changed the image";
    }
    // The same call through a handle that only reads changes nothing.
    if (c.result >= 0 && c.after) {
      // This writes the starting image again and closes `disk`, so only `reader` may be used from
      // here on.
      VDISK_HANDLE* reader = open(c.image, VDISK_READ);
      EXPECT_EQ(quietly([&] { return c.call(reader); }), VDISK_EROFS);
      EXPECT_EQ(image_at(), c.image.image());
    }
  }
}

TEST_F(CHandleTest, ReadsGiveTheBytesTheModelReads) {
  VDISK_HANDLE* disk = open(sound(), VDISK_READ);
  const std::string notes = *model::contents(sound().image(), 308);
  struct Case {
    long length;
    long position;
    long result;
  };
  // "notes" is 192 bytes long. A read across the end gives what is there: 1000 bytes at 150 give
  // 192 - 150 = 42. A read at the end or beyond it gives 0 and no error.
  const Case cases[] = {{192, 0, 192}, {10, 60, 10}, {1000, 150, 42},       {64, 192, 0},
                        {64, 5000, 0}, {0, 0, 0},    {-1, 0, VDISK_EINVAL}, {1, -1, VDISK_EINVAL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " at " + std::to_string(c.position));
    // At least one byte, so that lengths of 0 and -1 still come with a real buffer: the refusal of
    // -1 is then due to the length and not to a null pointer. It also keeps -1 from turning into a
    // huge size.
    std::vector<char> buffer(static_cast<std::size_t>(std::max(c.length, 1L)), '?');
    EXPECT_EQ(
        quietly([&] { return vdisk_read(disk, "notes", buffer.data(), c.length, c.position); }),
        c.result);
    if (c.result > 0) {
      EXPECT_EQ(
          std::string(buffer.data(), static_cast<std::size_t>(c.result)),
          notes.substr(static_cast<std::size_t>(c.position), static_cast<std::size_t>(c.result)));
    }
  }
  char one;
  EXPECT_EQ(quietly([&] { return vdisk_read(disk, "nosuch", &one, 1, 0); }), VDISK_ENOENT);
  EXPECT_EQ(quietly([&] { return vdisk_read(disk, "notes", nullptr, 1, 0); }), VDISK_EINVAL);
  EXPECT_EQ(image_at(), sound().image());
}

TEST_F(CHandleTest, StatListAndSpaceGiveWhatTheModelCounts) {
  VDISK_HANDLE* disk = open(sound(), VDISK_READ);
  // The word `struct` is needed, since the function vdisk_stat hides the type of the same name.
  // The same goes for vdisk_space below.
  struct vdisk_stat st {};
  EXPECT_EQ(quietly([&] { return vdisk_stat(disk, "notes", &st); }), 0);
  EXPECT_EQ(st.size, 192);
  EXPECT_EQ(st.blocks, 3);
  EXPECT_EQ(st.entry, 0);
  EXPECT_EQ(st.ufid, 308);
  EXPECT_EQ(quietly([&] { return vdisk_stat(disk, "nosuch", &st); }), VDISK_ENOENT);
  EXPECT_EQ(quietly([&] { return vdisk_stat(disk, "notes", nullptr); }), VDISK_EINVAL);

  std::array<vdisk_entry, 10> entries{};
  // Three files in the order of their entries: the free entry 2 is passed over, so place 2 of the
  // array holds entry 3.
  EXPECT_EQ(quietly([&] { return vdisk_list(disk, entries.data(), 10); }), 3);
  const std::vector<model::File> files = model::files(sound().image());
  for (std::size_t k = 0; k < files.size(); ++k) {
    EXPECT_EQ(std::string(entries[k].name), files[k].name);
    EXPECT_EQ(entries[k].entry, files[k].entry);
    EXPECT_EQ(entries[k].ufid, layout::entry_ufid(files[k].entry));
    EXPECT_EQ(entries[k].size, static_cast<long>(files[k].blocks.size()) * 64);
  }
  EXPECT_EQ(entries[1].open, 1);
  EXPECT_EQ(entries[0].open, 0);
  // Fewer places than files: the count of all, the first ones filled.
  std::array<vdisk_entry, 2> two{};
  // A mark behind the one place offered; it must still be there after the call.
  two[1].entry = 99;
  EXPECT_EQ(quietly([&] { return vdisk_list(disk, two.data(), 1); }), 3);
  EXPECT_STREQ(two[0].name, "notes");
  EXPECT_EQ(two[1].entry, 99) << "wrote past the capacity";
  // No array is needed when the capacity is 0, which is a way to ask for the count alone.
  EXPECT_EQ(quietly([&] { return vdisk_list(disk, nullptr, 0); }), 3);

  struct vdisk_space space {};
  EXPECT_EQ(quietly([&] { return vdisk_space(disk, &space); }), 0);
  EXPECT_EQ(space.total_blocks, 1024);
  EXPECT_EQ(space.free_blocks, 987 - 4);
  EXPECT_EQ(space.free_slot_blocks, 63 - 4);
  EXPECT_EQ(space.free_bytes, (63 - 4) * 64L);
  // Ten entries less the three in use.
  EXPECT_EQ(space.free_entries, 7);
  EXPECT_EQ(space.free_further_inodes,
            static_cast<int>(model::free_further_inodes(sound().image()).size()));
}

// The check gives the problems diskcheck prints, and repairs as -p and -y.
TEST_F(CHandleTest, CheckReportsAndRepairsAsDiskcheckDoes) {
  // Block 60 is marked as taken though no file has it, which adds a second problem to the T01.
  const ImageBuilder damage = ImageBuilder(damaged()).allocated({60});  // and a B03
  struct Seen {
    std::vector<std::string> lines;
    int repaired = 0;
  };
  // Captures nothing, so it can be passed as a plain function pointer; the Seen to fill comes in
  // through `context`. It copies the texts into strings of its own.
  const auto collect = [](const vdisk_problem* problem, void* context) {
    auto* seen = static_cast<Seen*>(context);
    seen->lines.push_back(std::string(problem->code) + " " + problem->text +
                          " (repair: " + problem->repair + ")");
    seen->repaired += problem->repaired;
  };
  // What the library's checker finds, as diskcheck -n prints it.
  class Lines final : public check::Sink {
   public:
    ~Lines() = default;
    // Puts a line together just as `collect` does, since the two lists are compared as strings.
    void problem(const check::Problem& p) override {
      lines.push_back(std::string(check::code_name(p.code)) + " " + p.text.data() +
                      " (repair: " + p.repair.data() + ")");
    }
    std::vector<std::string> lines;
  } expected;
  // The checker works on this copy in memory, not on the file.
  check::ImageBytes bytes = damage.image();
  check::check_image(bytes, &expected);

  VDISK_HANDLE* disk = open(damage, VDISK_READ);
  Seen only;
  // The result is the number of problems that remain after the call: 2 when nothing is repaired,
  // then 1 after the safe repairs and 0 after all of them, in the calls below.
  EXPECT_EQ(quietly([&] { return vdisk_check(disk, VDISK_CHECK_ONLY, collect, &only); }), 2);
  EXPECT_EQ(only.lines, expected.lines);
  EXPECT_EQ(only.repaired, 0);
  // A repair needs a handle that can write, even when nobody listens to the problems.
  EXPECT_EQ(quietly([&] { return vdisk_check(disk, VDISK_REPAIR_ALL, nullptr, nullptr); }),
            VDISK_EROFS);
  EXPECT_EQ(quietly([&] { return vdisk_check(disk, 7, nullptr, nullptr); }), VDISK_EINVAL);

  // Writes the damaged image again, this time with a handle that may repair it.
  disk = open(damage);
  Seen safe;
  EXPECT_EQ(quietly([&] { return vdisk_check(disk, VDISK_REPAIR_SAFE, collect, &safe); }), 1)
      << "-p leaves T01";
  EXPECT_EQ(safe.repaired, 1);
  // Judged by the model on the file itself, so the repair of the stray block 60 must have been
  // written.
  EXPECT_EQ(model::codes(model::problems(image_at())), std::vector<std::string>{"T01"});
  Seen all;
  // Goes on from the image the safe repair left, so T01 is the only problem it meets.
  EXPECT_EQ(quietly([&] { return vdisk_check(disk, VDISK_REPAIR_ALL, collect, &all); }), 0);
  EXPECT_TRUE(model::problems(image_at()).empty());
  EXPECT_EQ(quietly([&] { return vdisk_check(disk, VDISK_CHECK_ONLY, nullptr, nullptr); }), 0);
}

// vdisk_make puts the files in the order given, each as the model reads
// it; a name that is taken stays as it was without `replace`.
TEST_F(CHandleTest, MakePutsTheFilesInTheOrderGiven) {
  // 2 blocks and 61: all 63 that a slot can record.
  const std::string some = pattern('s', 65);
  const std::string rest = pattern('R', 61 * 64);
  // An empty file may have null for its bytes, as its length is 0.
  const std::vector<vdisk_file> files = {
      {"a", some.data(), static_cast<long>(some.size())},
      {"empty", nullptr, 0},
      {"rest", rest.data(), static_cast<long>(rest.size())},
  };
  EXPECT_EQ(quietly([&] {
              return vdisk_make(kImage, files.data(), static_cast<int>(files.size()), 0, nullptr,
                                nullptr);
            }),
            0);
  const Image made = image_at();
  EXPECT_TRUE(model::problems(made).empty());
  const std::vector<model::File> on_image = model::files(made);
  ASSERT_EQ(on_image.size(), 3u);
  EXPECT_EQ(on_image[0].name, "a");
  // 65 bytes take two blocks, so 63 zeros follow them.
  EXPECT_EQ(on_image[0].contents, some + std::string(63, '\0'));
  EXPECT_EQ(on_image[1].contents, "");
  EXPECT_EQ(on_image[2].contents, rest);

  // With a null path the files are only checked and no image is written. The image made above does
  // not matter to this call, though `replace` is 0.
  EXPECT_EQ(quietly([&] {
              return vdisk_make(nullptr, files.data(), static_cast<int>(files.size()), 0, nullptr,
                                nullptr);
            }),
            0)
      << "they fit";
  const vdisk_file other = {"other", "x", 1};
  EXPECT_EQ(quietly([&] { return vdisk_make(kImage, &other, 1, 0, nullptr, nullptr); }),
            VDISK_EEXIST);
  EXPECT_EQ(image_at(), made);
  // With `replace` the old image goes as a whole: its three files are not kept beside the new one.
  EXPECT_EQ(quietly([&] { return vdisk_make(kImage, &other, 1, 1, nullptr, nullptr); }), 0);
  EXPECT_EQ(model::files(image_at()).size(), 1u);
  // A null array is accepted here because the count is 0.
  EXPECT_EQ(quietly([&] { return vdisk_make(kImage, nullptr, 0, 1, nullptr, nullptr); }), 0);
  EXPECT_EQ(image_at(), Image{}) << "no files: the empty image";
  errno = 0;
  // The folder is missing, so the system's own error must come through in errno.
  EXPECT_EQ(quietly([&] { return vdisk_make("no-folder/x.dat", &other, 1, 0, nullptr, nullptr); }),
            VDISK_EIO);
  EXPECT_EQ(errno, ENOENT);
}

// Files that do not fit: every problem told, and nothing made; arguments
// no call takes are refused first.
TEST_F(CHandleTest, MakeTellsEveryProblemAndMakesNothing) {
  const std::string large = pattern('x', layout::kLargestFileSize + 1);
  // 2000 bytes round up to 32 blocks. Two such files need 64, one more than there are, though each
  // alone is well below the largest size.
  const std::string half = pattern('h', 2000);
  std::vector<vdisk_file> eleven;
  for (int i = 0; i < 11; ++i) {
    // Static literals, because vdisk_file only points to its name: a string built inside the loop
    // would be gone before the call.
    static const char* const kNames[] = {"f0", "f1", "f2", "f3", "f4", "f5",
                                         "f6", "f7", "f8", "f9", "f10"};
    eleven.push_back({kNames[i], "x", 1});
  }
  struct Case {
    std::string what;
    std::vector<vdisk_file> files;
    std::vector<std::string> problems;
  };
  // The first row has two faults in different files and expects both, in the order of the files,
  // so the check may not stop at the first. A problem of the files as a whole comes with a null
  // name, shown as "(all)", which keeps it apart from a file whose name is empty.
  const std::vector<Case> cases = {
      {"a long name and one too large",
       {{"waytoolongname1", "x", 1}, {"big", large.data(), static_cast<long>(large.size())}},
       {"waytoolongname1: a name holds at most 12 bytes",
        "big: larger than a file on the disk can be (4032 bytes)"}},
      {"the empty name", {{"", "x", 1}}, {": a file needs a name of 1 to 12 bytes"}},
      {"eleven files", eleven, {"(all): 11 files; an image holds at most 10"}},
      {"too many blocks",
       {{"one", half.data(), 2000}, {"two", half.data(), 2000}},
       {"(all): the files need 64 blocks of 64 bytes; the disk holds 63 for all of them"}},
  };
  // The callback's counterpart to `collect` above: no captures, and the list to fill arrives as
  // `context`.
  const auto told = [](const char* name, const char* reason, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(
        std::string(name != nullptr ? name : "(all)") + ": " + reason);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> problems;
    EXPECT_EQ(quietly([&] {
                return vdisk_make(kImage, c.files.data(), static_cast<int>(c.files.size()), 1, told,
                                  &problems);
              }),
              VDISK_EINVAL);
    EXPECT_EQ(problems, c.problems);
    struct stat info;
    // No row makes the image, so its absence holds from one row to the next.
    EXPECT_NE(stat(kImage, &info), 0) << "no image is made";
    std::vector<std::string> checked;
    EXPECT_EQ(quietly([&] {
                return vdisk_make(nullptr, c.files.data(), static_cast<int>(c.files.size()), 0,
                                  told, &checked);
              }),
              VDISK_EINVAL);
    EXPECT_EQ(checked, c.problems) << "a check alone finds the same";
  }
  // Each of these three is wrong in one field only: bytes missing for a length of 1, a negative
  // length, no name.
  const vdisk_file no_bytes = {"f", nullptr, 1};
  const vdisk_file negative = {"f", "x", -1};
  const vdisk_file no_name = {nullptr, "x", 1};
  struct BadCall {
    const vdisk_file* files;
    int count;
  };
  // The first two rows are wrong in the call itself: a count of 1 without an array, and a negative
  // count.
  for (const BadCall& c : {BadCall{nullptr, 1}, BadCall{&negative, -1}, BadCall{&no_bytes, 1},
                           BadCall{&negative, 1}, BadCall{&no_name, 1}}) {
    EXPECT_EQ(quietly([&] { return vdisk_make(kImage, c.files, c.count, 1, nullptr, nullptr); }),
              VDISK_EINVAL);
  }
  struct stat info;
  EXPECT_NE(stat(kImage, &info), 0);
}

// A file's host name is the one unpack writes and the mount shows.
TEST_F(CHandleTest, HostNamesEscapeWhatNoHostFileNameHolds) {
  struct Case {
    const char* name;
    const char* host;
    int escaped;
  };
  // "." and ".." are escaped only as whole names; "..." is an ordinary name and stays. The
  // backslash is escaped too, so that a name which already holds one cannot be taken for an
  // escape. The empty name becomes "\x00", as a host file needs some name.
  const Case cases[] = {
      {"notes.txt", "notes.txt", 0},
      {"a/b", "a\\x2fb", 1},
      {"", "\\x00", 1},
      {".", "\\x2e", 1},
      {"..", "\\x2e\\x2e", 1},
      {"tab\tend", "tab\\x09end", 1},
      {"back\\", "back\\x5c", 1},
      {"...", "...", 0},
  };
  for (const Case& c : cases) {
    // Room for the longest result: 12 bytes at four characters each, and the NUL.
    std::array<char, 49> out{};
    EXPECT_EQ(vdisk_host_name(c.name, out.data(), static_cast<long>(out.size())), c.escaped)
        << c.name;
    EXPECT_STREQ(out.data(), c.host);
  }
  std::array<char, 49> out{};
  // Twelve control bytes, none of them NUL, as that would end the name early. Each has to be
  // escaped, which gives the longest host name there is.
  EXPECT_EQ(vdisk_host_name("\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0c\x0e\x0f", out.data(), 49), 1);
  EXPECT_EQ(std::strlen(out.data()), 48u) << "twelve escaped bytes fit 49";
  // "a\x2fb" is 6 characters long, so 6 places are one too few and 7 are just enough.
  EXPECT_EQ(vdisk_host_name("a/b", out.data(), 6), VDISK_EINVAL) << "no room for the NUL";
  EXPECT_EQ(vdisk_host_name("a/b", out.data(), 7), 1);
  EXPECT_EQ(vdisk_host_name("thirteen-byte", out.data(), 49), VDISK_ENAMETOOLONG);
  EXPECT_EQ(vdisk_host_name(nullptr, out.data(), 49), VDISK_EINVAL);
  EXPECT_EQ(vdisk_host_name("a", nullptr, 49), VDISK_EINVAL);
}

TEST_F(CHandleTest, EveryCodeHasWordsOfItsOwn) {
  std::set<std::string> seen;
  for (const int code : std::initializer_list<int>{0, VDISK_ENOENT, VDISK_EEXIST, VDISK_ENOSPC,
                                                   VDISK_EFBIG, VDISK_ENAMETOOLONG, VDISK_EDAMAGED,
                                                   VDISK_EIO, VDISK_EINVAL, VDISK_EROFS}) {
    const std::string words = vdisk_strerror(code);
    EXPECT_FALSE(words.empty()) << code;
    // insert() says whether the words were new, so two codes with the same words fail here.
    EXPECT_TRUE(seen.insert(words).second) << code << ": " << words;
  }
  // A number that is no code still gets words, never a null pointer.
  EXPECT_EQ(std::string(vdisk_strerror(-100)), "unknown error");
}

}  // namespace
}  // namespace vdisk::testing
