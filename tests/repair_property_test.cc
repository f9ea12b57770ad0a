// The repairs on randomly damaged images, judged by the tests' model of
// the disk: sound images of a few files, each damaged by a few byte
// changes of the kinds a torn transfer or a stray write makes. After
// diskcheck -y's repair the image is sound, a second repair finds nothing,
// no entry in use is freed, every byte that changed belongs to a repair it
// reported, and, when the model finds room for it, the bytes of every
// block of data that a chain or an orphan held are still in some file.
// -p's repair changes only what its preen-safe repairs report and leaves
// just the problems -p may not repair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "check.h"
#include "disk_model.h"
#include "image_builder.h"
#include "layout.h"

namespace vdisk::testing {
namespace {

// Makes the repairs repair_image reports again, one by one, on a copy of
// the image it started from.
class Replay final : public check::Sink {
 public:
  explicit Replay(const Image& image) : image(image) {}
  ~Replay() = default;
  void problem(const check::Problem& problem) override {
    if (problem.repaired) {
      check::apply_repair(image, problem);
      ++repaired;
      preen_safe_only = preen_safe_only && check::is_preen_safe(problem.code);
    } else {
      ++left;
    }
  }
  bool wants_text() const override { return false; }

  Image image;
  int repaired = 0;
  int left = 0;
  bool preen_safe_only = true;
};

class Generator {
 public:
  explicit Generator(unsigned seed) : random_(seed) {}

  int number(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random_); }
  template <typename T>
  const T& pick(const std::vector<T>& values) {
    return values[static_cast<std::size_t>(number(0, static_cast<int>(values.size()) - 1))];
  }

  // A sound image: one to six files of up to twelve blocks each, or, one
  // time in five, nine files of seven to twelve, as long as blocks a slot
  // can name are left (they run out); in blocks and further inodes taken at random, every
  // block of bytes its own.
  ImageBuilder sound() {
    std::vector<int> blocks;
    for (int block = layout::kFirstDataBlock; block <= layout::kLastSlotBlock; ++block) {
      blocks.push_back(block);
    }
    std::vector<int> inodes;
    for (int inode = layout::kFirstFurtherInode; inode <= layout::kLastInode;
         inode += layout::kInodeSize) {
      inodes.push_back(inode);
    }
    std::shuffle(blocks.begin(), blocks.end(), random_);
    std::shuffle(inodes.begin(), inodes.end(), random_);
    std::vector<int> entries = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::shuffle(entries.begin(), entries.end(), random_);
    ImageBuilder image;
    const bool full = number(0, 4) == 0;
    const int files = full ? 9 : number(1, 6);
    for (int f = 0; f < files; ++f) {
      const int entry = entries[static_cast<std::size_t>(f)];
      image.file(entry, "file" + std::to_string(f), number(0, 1) == 1);
      int inode = layout::entry_ufid(entry);
      const int size = number(full ? 7 : 0, 12);
      for (int b = 0; b < size && !blocks.empty(); ++b) {
        if (b > 0 && b % layout::kSlotsPerInode == 0) {
          const int next = inodes.back();
          inodes.pop_back();
          image.link(inode, next);
          inode = next;
        }
        const int block = blocks.back();
        blocks.pop_back();
        image.slot(inode, b % layout::kSlotsPerInode, std::to_string(block)).allocated({block});
        std::string bytes(layout::kBlockSize, '\0');
        for (char& c : bytes) {
          c = static_cast<char>(number(1, 255));
        }
        image.block(block, bytes);
      }
    }
    return image;
  }

  // One byte change of the kinds that damage an image.
  void damage(ImageBuilder& image) {
    const Image& bytes = image.image();
    std::vector<int> files;
    std::vector<int> chain_inodes;
    std::vector<int> listed;
    for (int entry = 0; entry < layout::kEntryCount; ++entry) {
      if (model::in_use(bytes, entry)) {
        files.push_back(entry);
        for (int inode : model::entry_chain(bytes, entry)) {
          chain_inodes.push_back(inode);
        }
        for (int block : model::blocks(bytes, layout::entry_ufid(entry))) {
          listed.push_back(block);
        }
      }
    }
    if (files.empty()) {
      image.bitmap_byte(number(4, 12), static_cast<unsigned char>(number(0, 255)));
      return;
    }
    const int entry = pick(files);
    const int inode = pick(chain_inodes);
    const int slot = number(0, layout::kSlotsPerInode - 1);
    switch (number(0, 12)) {
      case 0:  // a slot names a block another slot lists
        image.slot(inode, slot, listed.empty() ? "37" : std::to_string(pick(listed)));
        break;
      case 1:  // a slot names no block
        image.slot(inode, slot, pick(std::vector<std::string>{"12", "-1", "4", " 5", "1"}));
        break;
      case 2:  // a slot is emptied
        image.slot(inode, slot, "");
        break;
      case 3:  // a link to an inode of a chain
        image.link(inode, pick(chain_inodes));
        break;
      case 4:  // a link to no further inode
        image.link(inode, pick(std::vector<std::string>{"500", "326", "9", "-1"}));
        break;
      case 5:  // a link ends the chain early
        image.link(inode, "");
        break;
      case 6:  // a deletion that did not finish
        image.entry(entry, model::name(bytes, entry), "0", "0");
        break;
      case 7:  // a name lost, or another file's
        image.entry(entry, number(0, 1) == 0 ? "" : model::name(bytes, pick(files)),
                    std::to_string(layout::entry_ufid(entry)), "0");
        break;
      case 8: {  // a bit of the bitmap
        if (number(0, 15) == 0) {
          image.bitmap_byte(layout::kBitmapSize - 1, 0x80);
          break;
        }
        const int block = number(0, 7) == 0 ? number(1, 36) : number(37, 99);
        if (model::allocated(bytes, block)) {
          image.freed({block});
        } else {
          image.allocated({block});
        }
        break;
      }
      case 9: {  // an orphan: a further inode of slots with their bits set
        const int orphan = layout::inode_at(number(layout::kEntryCount, layout::kInodeCount - 1));
        const int slots = number(1, layout::kSlotsPerInode);
        for (int s = 0; s < slots; ++s) {
          const int block = number(37, 99);
          image.slot(orphan, s, std::to_string(block)).allocated({block});
        }
        if (number(0, 2) == 0) {
          image.link(orphan, pick(chain_inodes));
        }
        break;
      }
      case 10:  // an open flag that is neither 0 nor 1
        image.bytes(layout::entry_offset(entry) + layout::kOpenFlagOffset, "7");
        break;
      case 11:  // a ufid field not its own
        image.entry(entry, model::name(bytes, entry), pick(std::vector<std::string>{"3", "999"}),
                    "0");
        break;
      default:  // any byte of the metadata
        image.bytes(static_cast<std::size_t>(number(0, layout::kMetadataSize - 1)),
                    std::string(1, static_cast<char>(number(0, 255))));
        break;
    }
  }

 private:
  std::mt19937 random_;
};

// The bytes of every block the files of `image` list.
std::set<std::string> blocks_in_files(const Image& image) {
  std::set<std::string> kept;
  for (const model::File& file : model::files(image)) {
    for (int block : file.blocks) {
      if (layout::is_block(block)) {
        kept.insert(region(image, layout::block_offset(block), layout::kBlockSize));
      }
    }
  }
  return kept;
}

TEST(RepairPropertyTest, OnRandomDamageTheRepairKeepsEveryBlockWithRoomAndLeavesASoundImage) {
  constexpr int kImages = 3000;
  int damaged = 0;
  int with_room = 0;
  int held_and_kept = 0;
  std::set<std::string> codes_seen;
  for (int i = 0; i < kImages; ++i) {
    SCOPED_TRACE("image " + std::to_string(i));
    Generator generator(static_cast<unsigned>(i));
    ImageBuilder builder = generator.sound();
    ASSERT_EQ(model::codes(model::problems(builder.image())), std::vector<std::string>{});
    const int changes = generator.number(1, 4);
    for (int c = 0; c < changes; ++c) {
      generator.damage(builder);
    }
    const Image before = builder.image();
    const std::vector<model::Problem> problems = model::problems(before);
    damaged += problems.empty() ? 0 : 1;
    for (const std::string& code : model::codes(problems)) {
      codes_seen.insert(code);
    }

    // -y.
    Image repaired = before;
    Replay all(before);
    EXPECT_EQ(check::repair_image(repaired, false, &all).problems, 0);
    EXPECT_EQ(all.image, repaired) << "a byte changed that no reported repair changes";
    EXPECT_EQ(all.left, 0);
    EXPECT_EQ(model::codes(model::problems(repaired)), std::vector<std::string>{});
    Image again = repaired;
    Replay second(repaired);
    EXPECT_EQ(check::repair_image(again, false, &second).problems, 0);
    EXPECT_EQ(second.repaired + second.left, 0) << "a second repair found something";
    EXPECT_EQ(again, repaired);
    EXPECT_TRUE(std::equal(before.begin() + static_cast<long>(check::kRepairableSize), before.end(),
                           repaired.begin() + static_cast<long>(check::kRepairableSize)));
    for (int entry = 0; entry < layout::kEntryCount; ++entry) {
      EXPECT_TRUE(!model::in_use(before, entry) || model::in_use(repaired, entry))
          << "entry " << entry << " was freed";
    }
    if (model::has_room_to_keep(before)) {
      ++with_room;
      const std::set<std::string> kept = blocks_in_files(repaired);
      for (int block : model::held_blocks(before)) {
        const bool in_a_file =
            kept.contains(region(before, layout::block_offset(block), layout::kBlockSize));
        EXPECT_TRUE(in_a_file) << "the bytes of block " << block << " are in no file";
        held_and_kept += in_a_file ? 1 : 0;
      }
    }

    // -p.
    Image preened = before;
    Replay preen(before);
    const check::Analysis left = check::repair_image(preened, true, &preen);
    EXPECT_EQ(preen.image, preened);
    EXPECT_TRUE(preen.preen_safe_only);
    EXPECT_EQ(left.problems, preen.left);
    for (const model::Problem& problem : model::problems(preened)) {
      EXPECT_FALSE(problem.code == model::Code::kT02 || model::left_by_a_crash(problem.code))
          << "-p left " << model::code_name(problem.code);
    }
  }
  // The loop must have met damage of every kind, and room, or it shows
  // little.
  EXPECT_GT(damaged, kImages * 9 / 10);
  EXPECT_GT(with_room, kImages / 2);
  EXPECT_GT(kImages - with_room, kImages / 20)
      << "too few images without room: the repairs that run out are hardly met";
  EXPECT_EQ(codes_seen.size(), 16u) << ::testing::PrintToString(codes_seen);
  std::printf("random damaged images: %d, %d of them with room, %d blocks of data kept\n", damaged,
              with_room, held_and_kept);
}

}  // namespace
}  // namespace vdisk::testing
