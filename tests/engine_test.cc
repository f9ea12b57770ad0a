// diskshell's engine driven by a program of its own, as the page in the
// browser drives it: command lines in as strings, the lines out as text.
// This program links the engine without libedit or any terminal code.
#include "engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "image_test.h"

namespace vdisk::testing {
namespace {

constexpr char kRange[] = "This number is not on the range of our disk";

class EngineTest : public ImageTest {
 protected:
  // Runs `line` and gives what it printed; `ok` receives its result.
  static Output line(diskshell::Shell& shell, const std::string& text, bool& ok) {
    return run([&] { ok = shell.run_line(text, "t:1"); });
  }
};

TEST_F(EngineTest, RunsLinesAndGivesTheirOutputAndResult) {
  install(ImageBuilder());
  diskshell::Shell shell(diskshell::Settings{true, false, nullptr});
  const struct {
    const char* line;
    bool ok;
    std::string out;
    std::string err;
  } steps[] = {
      {"create notes", true, repeated(kRange, 7) + lines({"=> 0"}), ""},
      {"open notes", true, lines({"=> 308"}), ""},
      {"write 308 0 'hello'", true, lines({"=> 5"}), ""},
      {"read 308 5", true, lines({"read block 37", "string of that block=hello"}), ""},
      {"size 308", true, lines({"=> 64"}), ""},
      {"undo", true, lines({"undid: write 308 0 'hello'"}), ""},
      {"size 308", true, lines({"=> 0"}), ""},
      {"# a comment", true, "", ""},
      {"bogus", false, "",
       lines({"diskshell: t:1: bogus: unknown command; 'help' lists the commands"})},
      {"quit", true, "", ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.line);
    bool ok = !step.ok;
    const Output output = line(shell, step.line, ok);
    EXPECT_EQ(ok, step.ok);
    EXPECT_EQ(output.out, step.out);
    EXPECT_EQ(output.err, step.err);
  }
  EXPECT_TRUE(shell.quitting());
}

TEST_F(EngineTest, ReadOnlySettingsRefuseEveryWrite) {
  install(ImageBuilder().file(0, "notes"));
  diskshell::Shell shell(diskshell::Settings{false, false, nullptr});
  for (const char* text : {"create x", "delete notes", "setb 40", "undo"}) {
    SCOPED_TRACE(text);
    bool ok = true;
    const Output output = line(shell, text, ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(output.err.find("run diskshell with -w to allow writing"), std::string::npos);
  }
  EXPECT_TRUE(SameOutside(ImageBuilder().file(0, "notes").image(), image()));
}

// An observer sees each transfer of a command as the layers make it, and
// the writes of undo.
TEST_F(EngineTest, TellsTheObserverOfEveryTransfer) {
  struct Seen final : diskshell::TransferObserver {
    void transfer(bool write, std::size_t offset, std::size_t size) override {
      all.emplace_back(write, offset, size);
    }
    std::vector<std::tuple<bool, std::size_t, std::size_t>> all;
  } seen;
  install(ImageBuilder());
  diskshell::Settings settings{true, false, nullptr};
  settings.observer = &seen;
  diskshell::Shell shell(settings);
  bool ok = false;
  line(shell, "create notes", ok);
  ASSERT_TRUE(ok);
  // The walk of entry 0's chain reads its link; the entry is one write.
  const auto entry_write = std::make_tuple(true, std::size_t{128}, std::size_t{18});
  EXPECT_EQ(std::count(seen.all.begin(), seen.all.end(), entry_write), 1) << seen.all.size();
  EXPECT_NE(std::find(seen.all.begin(), seen.all.end(),
                      std::make_tuple(false, std::size_t{322}, std::size_t{4})),
            seen.all.end());
  seen.all.clear();
  line(shell, "undo", ok);
  ASSERT_TRUE(ok);
  // Writes of entry 0's changed runs only: the blank inode did not change.
  ASSERT_FALSE(seen.all.empty());
  for (const auto& [write, offset, size] : seen.all) {
    EXPECT_TRUE(write);
    EXPECT_GE(offset, 128u);
    EXPECT_LE(offset + size, 146u);
  }
}

// For the page's console: help names no -w and no standard error, quit
// leaves nothing; a front end's own change is one undo step of its name;
// and the watcher sees the transfers that reach the file, with the bytes
// of each write, as trace transfers lists them.
TEST_F(EngineTest, InThePageHelpQuitAFrontEndsChangeAndTheWatcher) {
  struct Watched final : vdisk::TransferWatcher {
    void transferred(bool write, std::size_t offset, std::span<const unsigned char> bytes,
                     const vdisk::Status& status) override {
      all.emplace_back(write, offset, write ? std::string(bytes.begin(), bytes.end()) : "");
      EXPECT_TRUE(status.is_ok());
    }
    std::vector<std::tuple<bool, std::size_t, std::string>> all;
  } watched;
  install(ImageBuilder().file(0, "notes"));
  diskshell::Settings settings{true, false, nullptr};
  settings.in_page = true;
  settings.watcher = &watched;
  diskshell::Shell shell(settings);
  bool ok = false;
  const Output help = line(shell, "help", ok);
  EXPECT_TRUE(ok);
  EXPECT_NE(help.out.find("Commands; those marked * change the image:\n"), std::string::npos);
  EXPECT_EQ(help.out.find("-w"), std::string::npos) << help.out;
  EXPECT_EQ(help.out.find("stderr"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("Tab completes"), std::string::npos);
  const Output quit = line(shell, "quit", ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(quit.out.rfind("There is nothing to quit", 0), 0u) << quit.out;
  EXPECT_FALSE(shell.quitting());

  watched.all.clear();
  const Image before = image();
  const std::string name = "other";
  const Output changed = run([&] {
    ok = shell.run_change("open", "opened other.dat", [&](vdisk::DiskImage& disk) {
      return disk.write(
          layout::entry_offset(0),
          std::span(reinterpret_cast<const unsigned char*>(name.data()), name.size()));
    });
  });
  EXPECT_TRUE(ok) << changed.err;
  EXPECT_EQ(region(image(), layout::entry_offset(0), 5), name);
  // The metadata read once, then the one write of the table's changed run.
  ASSERT_EQ(watched.all.size(), 2u);
  EXPECT_EQ(watched.all[0], std::make_tuple(false, std::size_t{0}, std::string()));
  EXPECT_EQ(watched.all[1], std::make_tuple(true, layout::entry_offset(0), std::string("other")));
  const Output undone = line(shell, "undo", ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(undone.out, lines({"undid: opened other.dat"}));
  EXPECT_EQ(image(), before);
}

}  // namespace
}  // namespace vdisk::testing
