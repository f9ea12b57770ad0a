// Images from a folder and back: mkdisk -d checks a folder and puts its
// files on a new image, diskshell's unpack writes an image's files into a
// folder. Round trips on a table of folders, judged by the tests' model,
// every refusal of mkdisk -d, and unpack of damaged images and of names
// that need escapes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "disk_model.h"
#include "image_builder.h"
#include "image_test.h"
#include "layout.h"
#include "library.h"
#include "programs.h"

namespace vdisk::testing {
namespace {

constexpr char kMkdisk[] = MKDISK_PATH;
constexpr char kDiskshell[] = DISKSHELL_PATH;

using Files = std::map<std::string, std::string>;  // name -> bytes, in byte order

std::string bytes_of(std::size_t length, char first) {
  std::string bytes;
  for (std::size_t i = 0; i < length; ++i) {
    bytes.push_back(static_cast<char>(first + i % 31));
  }
  return bytes;
}

// `bytes` padded with zeros to whole blocks, as a file holds them.
std::string whole_blocks(std::string bytes) {
  bytes.resize((bytes.size() + 63) / 64 * 64, '\0');
  return bytes;
}

void make_folder(const std::string& folder, const Files& files) {
  std::filesystem::create_directories(folder);
  for (const auto& [name, bytes] : files) {
    write_bytes(folder + "/" + name, bytes);
  }
}

Files read_folder(const std::string& folder) {
  Files files;
  for (const std::string& name : folder_names(folder)) {
    files[name] = file_bytes(folder + "/" + name);
  }
  return files;
}

Image read_image(const std::string& path) {
  const std::string bytes = file_bytes(path);
  Image image{};
  EXPECT_EQ(bytes.size(), image.size()) << path;
  std::memcpy(image.data(), bytes.data(), std::min(bytes.size(), image.size()));
  return image;
}

using FolderImageTest = ImageTest;

// Folder -> image -> folder gives each file's bytes padded to whole
// blocks, and with --trim its own bytes when they do not end in zeros;
// image -> folder -> image gives the image byte for byte; the image holds
// the files in the byte order of their names, and two runs, and vdisk_make
// given the same files, make the same bytes.
TEST_F(FolderImageTest, RoundTripsKeepEveryByte) {
  const std::vector<Files> folders = {
      {},
      {{"hello.txt", "Hello from the host.\n"}},
      {{"b", bytes_of(64, 'b')},
       {"a", bytes_of(65, 'a')},
       {"twelve-bytes", bytes_of(448, 'c')},
       {"empty", ""},
       {"ends-in-0", std::string("zero\0\0", 6)},
       {".hidden", "x"},
       {"Z", bytes_of(1000, 'z')}},
      {{"largest", bytes_of(4032, 'L')}},
  };
  int run = 0;
  for (const Files& files : folders) {
    const std::string tag = std::to_string(++run);
    SCOPED_TRACE("folder " + tag);
    const std::string folder = "in" + tag;
    make_folder(folder, files);
    const std::string image = "disk" + tag + ".img";
    const Ran made = run_program(kMkdisk, {"-d", folder, "-i", image});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out + made.err, "");
    const Image bytes = read_image(image);
    EXPECT_TRUE(model::problems(bytes).empty());
    const std::vector<model::File> on_image = model::files(bytes);
    ASSERT_EQ(on_image.size(), files.size());
    auto expected = files.begin();
    for (const model::File& file : on_image) {
      EXPECT_EQ(file.name, expected->first) << "in the byte order of the names";
      EXPECT_EQ(file.contents, whole_blocks(expected->second)) << file.name;
      ++expected;
    }
    // The same folder, the same bytes; and the same from the call for
    // programs given its files.
    ASSERT_EQ(run_program(kMkdisk, {"-d", folder, "-i", image + ".again"}).status, 0);
    EXPECT_EQ(file_bytes(image + ".again"), file_bytes(image));
    std::vector<vdisk_file> given;
    for (const auto& [name, contents] : files) {
      given.push_back({name.c_str(), contents.data(), static_cast<long>(contents.size())});
    }
    EXPECT_EQ(vdisk_make((image + ".made").c_str(), given.data(), static_cast<int>(given.size()), 0,
                         nullptr, nullptr),
              0);
    EXPECT_EQ(file_bytes(image + ".made"), file_bytes(image));

    const Ran whole = run_program(kDiskshell, {"-i", image, "-c", "unpack out" + tag});
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(whole.out, "=> " + std::to_string(files.size()) + "\n");
    Files padded;
    for (const auto& [name, contents] : files) {
      padded[name] = whole_blocks(contents);
    }
    EXPECT_EQ(read_folder("out" + tag), padded);
    const Ran trimmed = run_program(kDiskshell, {"-i", image, "-c", "unpack --trim trim" + tag});
    ASSERT_EQ(trimmed.status, 0) << trimmed.err;
    const Files back = read_folder("trim" + tag);
    for (const auto& [name, contents] : files) {
      if (contents.empty() || contents.back() != '\0') {
        EXPECT_EQ(back.at(name), contents) << name;
      }
    }
    if (files.contains("ends-in-0")) {
      EXPECT_EQ(back.at("ends-in-0"), "zero") << "--trim drops a file's own last zeros too";
    }
    const Ran again = run_program(kMkdisk, {"-d", "out" + tag, "-i", "back" + tag + ".img"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(file_bytes("back" + tag + ".img"), file_bytes(image)) << "image -> folder -> image";
  }
}

// Everything is checked before a byte is written: each problem is one
// line, all of them come out, the status is 1 and no image is made.
TEST_F(FolderImageTest, MkdiskRefusesAFolderThatDoesNotFitAndMakesNothing) {
  Files eleven;
  for (int i = 0; i < 11; ++i) {
    eleven["f" + std::to_string(i)] = "x";
  }
  struct Case {
    const char* name;
    Files files;
    std::function<void(const std::string&)> more;  // what else the folder gets
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"eleven files", eleven, nullptr, {"mkdisk: bad: 11 files; an image holds at most 10"}},
      {"a long name",
       {{"a-long-name.txt", "x"}, {"ok", "y"}},
       nullptr,
       {"mkdisk: bad/a-long-name.txt: a name holds at most 12 bytes"}},
      {"a file too large",
       {{"big", bytes_of(4033, 'b')}},
       nullptr,
       {"mkdisk: bad/big: larger than a file on the disk can be (4032 bytes)"}},
      {"more blocks than the disk holds",
       {{"one", bytes_of(4032, '1')}, {"two", "2"}},
       nullptr,
       {"mkdisk: bad: the files need 64 blocks of 64 bytes; the disk holds 63 for all of them"}},
      {"a folder, a link and a FIFO",
       {{"file", "f"}},
       [](const std::string& folder) {
         std::filesystem::create_directory(folder + "/sub");
         std::filesystem::create_symlink("file", folder + "/link");
         mkfifo((folder + "/pipe").c_str(), 0600);
       },
       {"mkdisk: bad/link: a symbolic link, not a regular file",
        "mkdisk: bad/pipe: not a regular file", "mkdisk: bad/sub: a folder, not a regular file"}},
      {"a missing folder",
       {},
       [](const std::string& folder) { std::filesystem::remove(folder); },
       {"mkdisk: bad: No such file or directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all("bad");
    make_folder("bad", c.files);
    if (c.more) {
      c.more("bad");
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-d", "bad", "-i", "new.img"},
          std::vector<std::string>{"-f", "--from=bad"}}) {
      install(ImageBuilder().file(0, "kept"));
      const Ran ran = run_program(kMkdisk, args);
      EXPECT_EQ(ran.status, 1);
      EXPECT_EQ(ran.out, "");
      std::string expected;
      for (const std::string& line : c.lines) {
        expected += line + "\n";
      }
      EXPECT_EQ(ran.err, expected);
      EXPECT_FALSE(std::filesystem::exists("new.img"));
      EXPECT_EQ(image(), ImageBuilder().file(0, "kept").image()) << "-f changed the image";
    }
  }
}

// unpack writes what a damaged image holds and says what it did not; a
// name that is no host name of its own is written escaped; nothing on the
// image changes, and no host file is replaced without -f.
TEST_F(FolderImageTest, UnpackNamesWhatItEscapesAndSkipsAndChangesNothing) {
  const ImageBuilder builder = ImageBuilder()
                                   .file(0, "a/b")
                                   .blocks(308, {37})
                                   .block(37, "slash")
                                   .file(1, ".")
                                   .blocks(326, {38})
                                   .block(38, "dot")
                                   .entry(2, "", "344", "0")
                                   .file(3, "a/b")
                                   .entry(4, "bad", "999", "0")
                                   .blocks(380, {39, 5})
                                   .block(39, "damaged");
  install(builder);
  const Ran ran = run_program(kDiskshell, {"-c", "unpack out"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out,
            lines({"entry 0: its name is written as a\\x2fb",
                   "entry 1: its name is written as \\x2e", "entry 2: its name is written as \\x00",
                   "entry 3: a second file named a\\x2fb; not unpacked",
                   "entry 4: its ufid field is damaged; its chain unpacked as the check "
                   "reads it",
                   "=> 4"}));
  EXPECT_EQ(read_folder("out"), (Files{{"\\x00", ""},
                                       {"\\x2e", whole_blocks("dot")},
                                       {"a\\x2fb", whole_blocks("slash")},
                                       {"bad", whole_blocks("damaged") + std::string(64, '\0')}}));
  EXPECT_EQ(image(), builder.image());

  write_bytes("out/\\x2e", "mine");
  const Ran refused = run_program(kDiskshell, {"-c", "unpack out"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, lines({"diskshell: -c:1: unpack: 'out/a\\x2fb' is there (-f replaces it)",
                                "diskshell: -c:1: unpack: 'out/\\x2e' is there (-f replaces it)",
                                "diskshell: -c:1: unpack: 'out/\\x00' is there (-f replaces it)",
                                "diskshell: -c:1: unpack: 'out/bad' is there (-f replaces it)",
                                "diskshell: -c:1: unpack: nothing unpacked"}));
  EXPECT_EQ(file_bytes("out/\\x2e"), "mine");
  const Ran replaced = run_program(kDiskshell, {"-c", "unpack -f out"});
  EXPECT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_EQ(file_bytes("out/\\x2e"), whole_blocks("dot"));
  EXPECT_EQ(image(), builder.image());
}

}  // namespace
}  // namespace vdisk::testing
