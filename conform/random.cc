// Random sequences. A step is drawn from the state of vdisk's image after
// the steps before it, and kept to the common ground of the design and
// vdisk's library; shrinking removes steps, a chunk at a time and then
// one at a time, while what is left still diverges and stays on that
// ground.
#include "random.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <span>

#include "cases.h"
#include "compare.h"
#include "layout.h"
#include "text_field.h"

namespace conform {

namespace L = vdisk::layout;

namespace {

// Looks for a sequence of calls on which two libraries disagree. Each side starts from an empty
// image and continues on the image its own previous call left, and the answers are compared after
// each call. The Drawer picks calls from our image, on_common_ground filters them, and the first
// divergence stops the search. Shrinking then replays shorter lists from empty images, and script
// prints the shortest one found. The generator depends only on the seed and the sequence number,
// so a reported sequence can be drawn again.
constexpr int kMaxSteps = 14;

int field(const Bytes& image, std::size_t offset, std::size_t width) {
  // The field must lie wholly inside the image, since subspan does not check; callers therefore
  // establish the image's size first.
  return vdisk::text::parse_field(std::span(image).subspan(offset, width));
}

// A file as the steps see it: its entry, its ufid, and its blocks in the
// first inode (random sequences never grow a chain).
struct File {
  std::string name;
  int ufid = 0;
  bool open = false;
  int blocks = 0;
};

std::vector<File> files_of(const Bytes& image) {
  std::vector<File> files;
  for (int i = 0; i < L::kEntryCount; ++i) {
    const std::size_t at = L::entry_offset(i);
    const int ufid = field(image, at + L::kUfidFieldOffset, L::kUfidFieldSize);
    // A ufid of zero marks a free entry. The list leaves it out, so a position in the list is not
    // an entry index.
    if (ufid == 0) {
      continue;
    }
    File file;
    const auto* name = reinterpret_cast<const char*>(image.data() + at);
    // A name that fills its field has no NUL, so the length is bounded by the field.
    file.name.assign(name, strnlen(name, L::kNameSize));
    file.ufid = ufid;
    file.open = field(image, at + L::kOpenFlagOffset, L::kOpenFlagSize) == 1;
    // Slots are looked up by the entry's position and not by the ufid stored in it, so a damaged
    // ufid does not redirect the count. Counting stops at the first zero slot, and a result of
    // kSlotsPerInode means the first inode is full.
    while (file.blocks < L::kSlotsPerInode &&
           field(image, L::slot_offset(L::entry_ufid(i), file.blocks), L::kSlotSize) != 0) {
      ++file.blocks;
    }
    files.push_back(file);
  }
  return files;
}

int free_slot_blocks(const Bytes& image) {
  int count = 0;
  // Both ends are included, and a clear bit means free. Blocks outside this range are not counted,
  // even when their bits are clear.
  for (int n = L::kFirstDataBlock; n <= L::kLastSlotBlock; ++n) {
    count += (image[static_cast<std::size_t>(L::bitmap_index(n))] & L::bitmap_mask(n)) == 0 ? 1 : 0;
  }
  return count;
}

// The pointer refers into `files` and is good only while that vector lives unchanged; nullptr
// means that no listed file has the ufid.
const File* file_with(const std::vector<File>& files, int ufid) {
  for (const File& file : files) {
    if (file.ufid == ufid) {
      return &file;
    }
  }
  return nullptr;
}

int number(const std::string& text) { return std::stoi(text); }

// True when the design and vdisk's library answer `call` alike on `image`.
bool on_common_ground(const Call& call, const Bytes& image) {
  const std::vector<File> files = files_of(image);
  for (const File& file : files) {
    // The accepted ufids are 308, 326 and so on in steps of 18 up to 470, which is 308 + 18 * 9. A
    // stored 327 rules out every call on this image, whatever its operation.
    if (file.ufid < 308 || file.ufid > 470 || (file.ufid - 308) % 18 != 0) {
      return false;  // a damaged entry: the design leaves it open
    }
  }
  if (call.op == "my_write") {
    // The data argument is hex, two digits to a byte.
    const int length = static_cast<int>(call.args[1].size() / 2);
    if (number(call.args[2]) != 0 || length <= 0) {
      return false;
    }
    const File* file = file_with(files, number(call.args[0]));
    // A write to a missing or closed file is kept whatever its length, so the answers to such
    // calls are compared too.
    if (file == nullptr || !file->open) {
      return true;
    }
    // Rounds up to whole blocks: if a block holds 64 bytes, 100 bytes need (100 + 63) / 64 = 2.
    const int blocks = (length + L::kBlockSize - 1) / L::kBlockSize;
    // A partly filled last block is accepted only when it is new to the file. With 64-byte blocks
    // and a file of two, 130 bytes reach a new third block and pass, while 100 bytes would end
    // inside the existing second and do not.
    const bool whole = length % L::kBlockSize == 0 || blocks > file->blocks;
    // The write must also fit the first inode, and only the blocks it adds have to be free; those
    // the file already has are reused.
    return blocks <= L::kSlotsPerInode && whole &&
           std::max(0, blocks - file->blocks) <= free_slot_blocks(image);
  }
  if (call.op == "my_read") {
    const File* file = file_with(files, number(call.args[0]));
    // When the first inode is full, a read may not ask for more than its blocks hold. With a free
    // slot left, or no such file, the length does not matter.
    return number(call.args[2]) == 0 && (file == nullptr || file->blocks < L::kSlotsPerInode ||
                                         number(call.args[1]) <= file->blocks * L::kBlockSize);
  }
  if (call.op == "my_file_size") {
    const File* file = file_with(files, number(call.args[0]));
    return file == nullptr || file->blocks < L::kSlotsPerInode;
  }
  return true;
}

std::string quoted(const std::string& bytes) {
  std::string text = "\"";
  for (const char c : bytes) {
    // Taken as unsigned, so that a byte such as 0xff compares as 255 and prints as two hex digits,
    // not as a sign-extended int.
    const auto b = static_cast<unsigned char>(c);
    // '#' is escaped along with the quote and the backslash because it begins the comment lines of
    // the script.
    if (c == '"' || c == '\\' || c == '#') {
      text += '\\';
      text += c;
    } else if (b >= 0x20 && b < 0x7f) {
      text += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", b);
      text += escaped;
    }
  }
  return text + "\"";
}

std::string n(int value) { return std::to_string(value); }

// A step carries one call in three forms: hex arguments for the runner, C text for the reader and
// a command for diskshell. They must describe the same call, or the printed script would not
// reproduce what was run.
Step step(const char* op, std::vector<std::string> args, std::string shown, std::string command) {
  return Step{make_call(op, std::move(args), std::move(shown)), std::move(command)};
}

// Makes its choices through one generator, held by reference, which must outlive it. The order and
// number of picks determine a sequence: adding, removing or moving one changes what an existing
// seed produces. The standard leaves the distribution's algorithm open, so another standard
// library may draw differently from the same seed.
class Drawer {
 public:
  explicit Drawer(std::mt19937& random) : random_(random) {}

  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  std::string name() {
    // So few names that steps often meet the same file again, which brings in duplicate creates
    // and reopened files.
    static const char* kNames[] = {"notes", "todo", "log", "a", "data", "twelve_bytes"};
    return kNames[pick(0, 5)];
  }

  std::string text(int length) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz ABCDEF0123456789.,";
    std::string bytes;
    for (int i = 0; i < length; ++i) {
      // sizeof counts the closing NUL, so the last letter is at sizeof - 2.
      bytes += kLetters[pick(0, static_cast<int>(sizeof kLetters) - 2)];
    }
    return bytes;
  }

  int ufid(const std::vector<File>& files) {
    // Five times in six a ufid in use is taken, if there is one. Otherwise a third of the picks
    // give 0 and the rest one of the ten entries' ufids, whether or not a file has it.
    if (!files.empty() && pick(0, 5) != 0) {
      return files[static_cast<std::size_t>(pick(0, static_cast<int>(files.size()) - 1))].ufid;
    }
    return pick(0, 2) == 0 ? 0 : L::entry_ufid(pick(0, 9));
  }

  int block() {
    // One pick in six is a boundary or out-of-range number and one lies in 100 to 120. The other
    // four fall in 37 to 60, narrow enough for steps to hit the same block repeatedly.
    switch (pick(0, 5)) {
      case 0:
        return std::vector<int>{0, -1, 1024, 1023}[static_cast<std::size_t>(pick(0, 3))];
      case 1:
        return pick(100, 120);
      default:
        return pick(37, 60);
    }
  }

  // One step on `image`, set up first: files are made, opened and written
  // before anything else.
  Step draw(const Bytes& image, bool setting_up) {
    const std::vector<File> files = files_of(image);
    // Setup is limited to create, open and write, the first three kinds. Afterwards writes own two
    // of the seventeen numbers, so they come up twice as often as any other operation.
    const int kind = setting_up ? pick(0, 2) : pick(0, 16);
    switch (kind) {
      case 0: {
        const std::string file = name();
        return step("my_create", {hex(file)}, "my_create(" + c_string(file) + ")",
                    "create " + quoted(file));
      }
      case 1: {
        const std::string file =
            files.empty() || pick(0, 4) == 0
                ? name()
                : files[static_cast<std::size_t>(pick(0, static_cast<int>(files.size()) - 1))].name;
        return step("my_open", {hex(file)}, "my_open(" + c_string(file) + ")",
                    "open " + quoted(file));
      }
      case 2:
      case 3: {
        const int ufid = this->ufid(files);
        const File* file = file_with(files, ufid);
        const int have = file != nullptr ? file->blocks : 0;
        int blocks = pick(1, L::kSlotsPerInode);
        int length = blocks * L::kBlockSize;
        if (blocks > have && pick(0, 1) == 0) {
          // Takes off less than a block, so the block count stays the same and only the last block
          // is partial. As that block is new to the file, on_common_ground accepts the length:
          // with 64-byte blocks, three give 129 to 191 bytes.
          length -= pick(1, L::kBlockSize - 1);  // a last block that is new
        }
        const std::string data = text(length);
        return step("my_write", {n(ufid), hex(data), "0"},
                    "my_write(" + n(ufid) + ", " + c_string(data) + ", " + n(length) + ", 0)",
                    "write " + n(ufid) + " 0 " + quoted(data));
      }
      case 4: {
        const int ufid = this->ufid(files);
        // A quarter of the lengths are edge values from -1 to 2; the others are multiples of 40 up
        // to 320.
        const int length = pick(0, 3) == 0 ? pick(-1, 2) : pick(1, 8) * 40;
        return step("my_read", {n(ufid), n(length), "0"},
                    "my_read(" + n(ufid) + ", buffer, " + n(length) + ", 0)",
                    "read " + n(ufid) + " " + n(length) + " 0");
      }
      case 5: {
        const int ufid = this->ufid(files);
        return step("my_file_size", {n(ufid)}, "my_file_size(" + n(ufid) + ")", "size " + n(ufid));
      }
      case 6: {
        const int ufid = this->ufid(files);
        return step("my_close", {n(ufid)}, "my_close(" + n(ufid) + ")", "close " + n(ufid));
      }
      case 7: {
        const std::string file =
            files.empty() || pick(0, 3) == 0
                ? name()
                : files[static_cast<std::size_t>(pick(0, static_cast<int>(files.size()) - 1))].name;
        return step("my_delete", {hex(file)}, "my_delete(" + c_string(file) + ")",
                    "delete " + quoted(file));
      }
      case 8:
        return step("my_files", {}, "my_files()", "ls");
      case 9: {
        const int block = this->block();
        return step("my_read_block", {n(block)}, "my_read_block(" + n(block) + ")",
                    "block " + n(block));
      }
      case 10: {
        int block = this->block();
        const std::string data = text(pick(0, 64));
        std::string whole = data;
        // The driver's argument is padded with NULs to a full block, while the C text and the
        // shell command keep the data as drawn.
        whole.resize(L::kBlockSize, '\0');
        return step("my_write_block", {n(block), hex(whole)},
                    "my_write_block(" + n(block) + ", " + c_string(data) + ")",
                    "writeblock " + n(block) + " " + quoted(data));
      }
      case 11:
      case 12:
      case 13: {
        static const char* kOps[] = {"my_allocate_block", "my_disallocate_block",
                                     "my_check_for_allocation"};
        static const char* kCommands[] = {"setb", "freeb", "testb"};
        // The kind indexes both tables, so an operation and its shell command must stay at the
        // same position.
        const int which = kind - 11;
        const int block = this->block();
        return step(kOps[which], {n(block)}, std::string(kOps[which]) + "(" + n(block) + ")",
                    std::string(kCommands[which]) + " " + n(block));
      }
      case 14:
        return step("my_find_free_block", {}, "my_find_free_block()", "ffb");
      case 15:
        return step("my_find_number_of_free_blocks", {}, "my_find_number_of_free_blocks()",
                    "nfree");
      default:
        return step("get_free_ufid", {}, "get_free_ufid()", "ffi");
    }
  }

 private:
  std::mt19937& random_;
};

// The texts have meaning only when diverged_at is not negative. A replay that is not valid says
// nothing about agreement, since it stopped before its last step.
struct Replay {
  bool valid = true;     // every step on the common ground
  int diverged_at = -1;  // the first step that diverged
  std::string difference;
  std::string expected;
  std::string printed;
};

// Runs `steps` from an empty image on both sides.
Replay replay(Runner& runner, const std::vector<Step>& steps) {
  Replay result;
  Disk ours = Bytes(L::kImageSize, 0);
  Disk theirs = ours;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // The size is tested before on_common_ground, which reads at fixed offsets. Validity is judged
    // again for each step because removing an earlier one changes the image it meets.
    if (!ours || ours->size() != L::kImageSize || !on_common_ground(steps[i].call, *ours)) {
      result.valid = false;
      return result;
    }
    Case c;
    c.call = steps[i].call;
    c.disk = theirs;
    const Answer want = runner.run(steps[i].call, ours, false);
    const Answer got = runner.run(steps[i].call, theirs, true);
    Expected expected;
    expected.answer = want;
    const std::string difference = conform::difference(c, expected, got);
    if (!difference.empty()) {
      result.diverged_at = static_cast<int>(i);
      result.difference = difference;
      result.expected = want.out;
      result.printed = got.out;
      return result;
    }
    ours = want.disk;
    theirs = got.disk;
  }
  return result;
}

// Accepts a shortened list if it diverges at all, even in another way than before. Steps after the
// divergence are cut off, so one success can remove more than the chunk. On failure, `steps` and
// `last` stay as they were.
bool still_diverges(Runner& runner, std::vector<Step>& steps, Replay& last) {
  Replay r = replay(runner, steps);
  if (!r.valid || r.diverged_at < 0) {
    return false;
  }
  steps.resize(static_cast<std::size_t>(r.diverged_at) + 1);
  last = r;
  return true;
}

}  // namespace

RandomRun run_random(Runner& runner, int count, unsigned seed) {
  RandomRun run;
  for (int s = 0; s < count; ++s) {
    // Each sequence has a generator of its own, so its draws do not depend on how many were used
    // before it. The unsigned arithmetic wraps for large seeds, which is well defined.
    std::mt19937 random(seed * 7919u + static_cast<unsigned>(s));
    Drawer drawer(random);
    const int setup = drawer.pick(2, 6);
    // The total stays within kMaxSteps: a setup of 6 gives 8 to 14 steps, and a setup of 2 gives 4
    // to 14.
    const int length = setup + drawer.pick(2, kMaxSteps - setup);
    std::vector<Step> steps;
    Disk ours = Bytes(L::kImageSize, 0);
    Disk theirs = ours;
    ++run.sequences;
    Replay found;
    for (int i = 0; i < length; ++i) {
      Step next = drawer.draw(*ours, i < setup);
      // Redraws up to 20 times. If the last draw is still off the common ground the step is
      // skipped, so a sequence can end up shorter than `length`.
      for (int tries = 0; tries < 20 && !on_common_ground(next.call, *ours); ++tries) {
        next = drawer.draw(*ours, i < setup);
      }
      if (!on_common_ground(next.call, *ours)) {
        continue;
      }
      steps.push_back(next);
      Case c;
      c.call = next.call;
      const Answer want = runner.run(next.call, ours, false);
      const Answer got = runner.run(next.call, theirs, true);
      Expected expected;
      expected.answer = want;
      const std::string difference = conform::difference(c, expected, got);
      if (!difference.empty()) {
        found.diverged_at = static_cast<int>(steps.size()) - 1;
        found.difference = difference;
        found.expected = want.out;
        found.printed = got.out;
        break;
      }
      ours = want.disk;
      theirs = got.disk;
      // The next draw dereferences `ours` and reads at fixed offsets, so the sequence ends once
      // our image is missing or has another size.
      if (!ours || ours->size() != L::kImageSize) {
        break;
      }
    }
    if (found.diverged_at < 0) {
      continue;
    }
    run.diverged = true;
    run.sequence = s + 1;
    run.original_steps = static_cast<int>(steps.size());
    // Chunks of half the steps, then smaller, down to single steps.
    Replay last = found;
    for (std::size_t chunk = std::max<std::size_t>(1, steps.size() / 2); chunk >= 1; chunk /= 2) {
      bool removed = true;
      while (removed) {
        removed = false;
        // The last step is the one that diverges and is never removed: with nine steps and chunks
        // of four, indexes 0 to 3 and then 4 to 7 are tried, not 8. After a success the scan
        // restarts from the front, as a removal may make an earlier one possible. Each success
        // drops at least one step, so the loop ends.
        for (std::size_t at = 0; at + 1 < steps.size(); at += chunk) {
          std::vector<Step> shorter = steps;
          const std::size_t end = std::min(at + chunk, steps.size() - 1);
          shorter.erase(shorter.begin() + static_cast<long>(at),
                        shorter.begin() + static_cast<long>(end));
          if (still_diverges(runner, shorter, last)) {
            steps = shorter;
            removed = true;
            break;
          }
        }
      }
      if (chunk == 1) {
        break;
      }
    }
    run.shortest = steps;
    run.difference = last.difference;
    run.expected_output = last.expected;
    run.printed_output = last.printed;
    return run;
  }
  return run;
}

// Expects a run that diverged. The sequence number counts from 1, and the original step count
// includes the diverging step.
std::string script(const RandomRun& run, unsigned seed) {
  std::string text = "# vdisk-conform --random --seed " + std::to_string(seed) + ": sequence " +
                     std::to_string(run.sequence) + ", shrunk from " +
                     std::to_string(run.original_steps) + " steps to " +
                     std::to_string(run.shortest.size()) + "\n" +
                     "# on an empty image: mkdisk -f && diskshell -w -k -f THIS_FILE\n";
  for (std::size_t i = 0; i < run.shortest.size(); ++i) {
    if (i + 1 == run.shortest.size()) {
      text += "# the step that differs: " + run.shortest[i].call.shown + "\n";
    }
    text += run.shortest[i].command + "\n";
  }
  return text;
}

}  // namespace conform
