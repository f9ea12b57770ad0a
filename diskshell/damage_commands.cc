// The exercises' command, damage: it writes over one field of the image
// (a bitmap bit, a slot, a link, a name) what no operation of the library
// would write there, so that a learner can find the problem with the other
// commands and diskcheck can name it. Each form is one change of bytes
// through the command's opening, so that undo takes it back; the random
// form picks one of the others from a seed, with a generator of its own
// whose arithmetic is the same on every machine, so that the page in the
// browser and diskshell make the same damage of the same image.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "check.h"
#include "engine.h"
#include "layout.h"
#include "show.h"
#include "text_field.h"
#include "views.h"

namespace diskshell {

namespace L = vdisk::layout;
using vdisk::Access;
using vdisk::DiskImage;
using vdisk::Status;

namespace {

// Bit 1024 of the bitmap is the one past block 1023: mask 0x80 of byte 127.
constexpr int kSpareBit = L::kLastBlock + 1;

// SplitMix64: a 64-bit counter scrambled by two multiplications. Unsigned
// arithmetic wraps alike everywhere, so a seed gives the same numbers in
// WebAssembly as on the machine.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    state_ += 0x9E3779B97F4A7C15u;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }
  // 0 .. n - 1, for n > 0.
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }

 private:
  std::uint64_t state_;
};

// A field's value as the library reads it.
int field_at(const vdisk::check::ImageBytes& image, std::size_t offset, std::size_t size) {
  return vdisk::text::parse_field(std::span(image).subspan(offset, size));
}

// The field of `size` bytes that holds `value`, NUL-padded; empty when the
// value's text is longer.
std::string field_text(int value, std::size_t size) {
  std::string bytes(size, '\0');
  auto* raw = reinterpret_cast<unsigned char*>(bytes.data());
  return vdisk::text::format_field(value, std::span(raw, size)) ? bytes : std::string();
}

// What a damage writes: the form's command line, the bytes and where.
struct Plan {
  std::string line;
  std::size_t offset = 0;
  std::string after;
  std::string what;  // the field's name
  // For a bit: the mask that flips it in the byte the image holds when
  // the damage is made (`after` is then what the byte became in the copy
  // it was drawn from); else 0.
  unsigned char flip = 0;
};

Plan bit_plan(const vdisk::check::ImageBytes& image, int block) {
  const int index = L::bitmap_index(block);
  const unsigned char mask = L::bitmap_mask(block);
  const unsigned char now = image[static_cast<std::size_t>(index)];
  const std::string whose = block == kSpareBit ? std::string("the spare bit")
                                               : "block " + std::to_string(block) + "'s bit";
  return {"damage bit " + std::to_string(block), static_cast<std::size_t>(index),
          std::string(1, static_cast<char>(now ^ mask)),
          whose + ", in bitmap byte " + std::to_string(index), mask};
}

Plan slot_plan(int inode, int slot, int block) {
  return {"damage slot " + std::to_string(inode) + " " + std::to_string(slot) + " " +
              std::to_string(block),
          L::slot_offset(inode, slot), field_text(block, L::kSlotSize),
          "inode " + std::to_string(inode) + " slot " + std::to_string(slot)};
}

Plan link_plan(int inode, int to) {
  return {"damage link " + std::to_string(inode) + " " + std::to_string(to), L::link_offset(inode),
          field_text(to, L::kLinkSize), "inode " + std::to_string(inode) + " link"};
}

Plan name_plan(int index, const std::string& name) {
  std::string field = name;
  field.resize(L::kNameSize, '\0');
  const auto* raw = reinterpret_cast<const unsigned char*>(name.data());
  return {"damage name " + std::to_string(index) + " " + quoted(std::span(raw, name.size())),
          L::entry_offset(index), field, "entry " + std::to_string(index) + " name field"};
}

// The problems the check finds, by code and place.
class Found final : public vdisk::check::Sink {
 public:
  void problem(const vdisk::check::Problem& problem) override {
    found_.insert({static_cast<int>(problem.code), problem.place});
  }
  bool wants_text() const override { return false; }
  const std::set<std::pair<int, int>>& found() const { return found_; }

 private:
  std::set<std::pair<int, int>> found_;
};

std::set<std::pair<int, int>> problems_of(const vdisk::check::ImageBytes& image) {
  Found found;
  vdisk::check::check_image(image, &found);
  return found.found();
}

// One candidate damage of `image`, drawn from `random`: a bit, a slot, a
// link or a name, each aimed most often at the structures of a file in
// use, where the damage teaches most.
Plan draw(const vdisk::check::ImageBytes& image, Random& random) {
  std::vector<int> files;   // entries in use
  std::vector<int> inodes;  // the inodes of their chains
  std::vector<int> listed;  // the blocks their slots name
  for (int i = 0; i < L::kEntryCount; ++i) {
    if (field_at(image, L::entry_offset(i) + L::kUfidFieldOffset, L::kUfidFieldSize) == 0) {
      continue;
    }
    files.push_back(i);
    std::array<bool, L::kInodeCount> seen{};
    // A chain visits each inode once at most: a damaged one that loops
    // ends at its first repeat.
    for (int inode = L::entry_ufid(i); L::is_inode(inode) && !seen[L::inode_index(inode)];
         inode = field_at(image, L::link_offset(inode), L::kLinkSize)) {
      seen[L::inode_index(inode)] = true;
      inodes.push_back(inode);
      for (int slot = 0; slot < L::kSlotsPerInode; ++slot) {
        const int block = field_at(image, L::slot_offset(inode, slot), L::kSlotSize);
        if (L::is_slot_block(block)) {
          listed.push_back(block);
        }
      }
      if (!L::is_further_inode(field_at(image, L::link_offset(inode), L::kLinkSize))) {
        break;
      }
    }
  }
  const auto pick = [&](const std::vector<int>& from) {
    return from[random.below(static_cast<int>(from.size()))];
  };
  const auto some_inode = [&] {
    return !inodes.empty() && random.below(4) != 0 ? pick(inodes)
                                                   : L::inode_at(random.below(L::kInodeCount));
  };
  switch (random.below(4)) {
    case 0:
      return bit_plan(image, !listed.empty() && random.below(2) == 0 ? pick(listed)
                                                                     : 1 + random.below(kSpareBit));
    case 1: {
      const int inode = some_inode();
      const int slot = random.below(L::kSlotsPerInode);
      int block = 0;
      switch (random.below(3)) {
        case 0:  // a block that a file lists already, or any a slot can name
          block = !listed.empty() ? pick(listed)
                                  : L::kFirstDataBlock + random.below(L::kSlotBlockCount);
          break;
        case 1:
          block = L::kFirstDataBlock + random.below(L::kSlotBlockCount);
          break;
        default:  // a block of the metadata, which no slot may name
          block = 1 + random.below(L::kFirstDataBlock - 1);
          break;
      }
      return slot_plan(inode, slot, block);
    }
    case 2: {
      const int inode = some_inode();
      switch (random.below(3)) {
        case 0:  // another inode of a chain: a loop, or a tail two files share
          return link_plan(inode, !inodes.empty() ? pick(inodes) : L::kFirstFurtherInode);
        case 1:  // a further inode, free or not
          return link_plan(
              inode, L::inode_at(L::kEntryCount + random.below(L::kInodeCount - L::kEntryCount)));
        default:  // a number that is no inode's offset
          return link_plan(inode, 1 + random.below(9999));
      }
    }
    default: {
      if (files.empty()) {
        return bit_plan(image, 1 + random.below(kSpareBit));
      }
      const int index = pick(files);
      if (files.size() > 1 && random.below(2) == 0) {
        int other = pick(files);
        while (other == index) {
          other = pick(files);
        }
        const std::size_t at = L::entry_offset(other);
        std::string name(reinterpret_cast<const char*>(image.data() + at), L::kNameSize);
        name.resize(std::strlen(name.c_str()));
        return name_plan(index, name);
      }
      return name_plan(index, "");
    }
  }
}

}  // namespace

bool Shell::damage_bytes(std::size_t offset, std::string after, const std::string& what,
                         unsigned char flip) {
  std::string before(after.size(), '\0');
  // Read and written under one lock, so that a flip is of the bit as it is.
  const bool ok = with_image(Access::kReadWrite, [&](DiskImage& image) {
    auto* old = reinterpret_cast<unsigned char*>(before.data());
    Status status = image.read(offset, std::span(old, before.size()));
    if (status.is_ok() && flip != 0) {
      after[0] = static_cast<char>(before[0] ^ static_cast<char>(flip));
    }
    if (status.is_ok()) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(after.data());
      status = image.write(offset, std::span(bytes, after.size()));
    }
    return status;
  });
  if (!ok) {
    return false;
  }
  // A name as text up to its first NUL, other fields as their bytes.
  const bool name = L::is_entry(static_cast<int>((offset - L::kTableOffset) / L::kEntrySize)) &&
                    offset >= L::kTableOffset && after.size() == L::kNameSize;
  const auto shown = [&](const std::string& bytes) {
    const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
    return name ? quoted(std::span(raw, std::strlen(bytes.c_str())))
                : hex(std::span(raw, bytes.size()));
  };
  const std::string where =
      after.size() == 1 ? "byte " + std::to_string(offset) : "bytes " + range(offset, after.size());
  std::printf("%s\n", folded("damaged " + what + " (" + where + "): " + shown(before) + " -> " +
                             shown(after) + (before == after ? ", as it was" : ""))
                          .c_str());
  return true;
}

bool Shell::do_damage(const Args& args) {
  if (!settings_.writable) {  // before the random form says what it drew
    return fail("changes the image; run diskshell with -w to allow writing");
  }
  const std::string& form = args[0];
  const std::size_t words = args.size() - 1;
  const auto wants = [&](std::size_t count, const char* usage) {
    return words == count || fail(std::string("say 'damage ") + usage + "'");
  };
  // The bitmap's bytes, for the bit a flip changes, and the whole image
  // for the random form, read under a shared lock.
  const auto whole = [&](vdisk::check::ImageBytes& bytes) {
    bytes.fill(0);
    return with_image(Access::kRead, [&](DiskImage& image) {
      return image.read(0, std::span(bytes).first(vdisk::check::kRepairableSize));
    });
  };
  int a = 0;
  int b = 0;
  int c = 0;
  if (form == "bit") {
    if (!wants(1, "bit N") || !number(args[1], a)) {
      return false;
    }
    if (a < L::kFirstBlock || a > kSpareBit) {
      return fail("a bit of the bitmap is that of block 1 .. 1023, or 1024: the spare bit");
    }
    auto image = std::make_unique<vdisk::check::ImageBytes>();
    if (!whole(*image)) {
      return false;
    }
    const Plan plan = bit_plan(*image, a);
    return damage_bytes(plan.offset, plan.after, plan.what, plan.flip);
  }
  if (form == "slot" || form == "link") {
    const bool slot = form == "slot";
    if (!wants(slot ? 3 : 2, slot ? "slot INODE K BLOCK" : "link INODE TO") ||
        !number(args[1], a) || !number(args[2], b) || (slot && !number(args[3], c))) {
      return false;
    }
    if (!L::is_inode(a)) {
      return fail("an inode lies at 308 + 18k, from 308 to 2270");
    }
    if (slot && (b < 0 || b >= L::kSlotsPerInode)) {
      return fail("an inode's slots are 0 .. 6");
    }
    const Plan plan = slot ? slot_plan(a, b, c) : link_plan(a, b);
    if (plan.after.empty()) {
      return fail(slot ? "'" + args[3] + "' does not fit a slot's 2 bytes (-9 .. 99)"
                       : "'" + args[2] + "' does not fit a link's 4 bytes (-999 .. 9999)");
    }
    return damage_bytes(plan.offset, plan.after, plan.what, plan.flip);
  }
  if (form == "name") {
    if (!wants(2, "name INDEX TEXT") || !number(args[1], a)) {
      return false;
    }
    if (!L::is_entry(a)) {
      return fail("the entry index must be 0 to 9");
    }
    if (!name_fits(args[2])) {
      return false;
    }
    const Plan plan = name_plan(a, args[2]);
    return damage_bytes(plan.offset, plan.after, plan.what, plan.flip);
  }
  if (form == "random") {
    if (words > 1) {
      return fail("say 'damage random [SEED]'");
    }
    if (words == 1 && !number(args[1], a)) {
      return false;
    }
    // Without a seed, one from the clock, shown so that the damage can be
    // made again.
    const int seed = words == 1 ? a : static_cast<int>(std::time(nullptr) % 1000000);
    auto image = std::make_unique<vdisk::check::ImageBytes>();
    if (!whole(*image)) {
      return false;
    }
    const std::set<std::pair<int, int>> before = problems_of(*image);
    Random random(static_cast<std::uint64_t>(static_cast<std::uint32_t>(seed)));
    auto damaged = std::make_unique<vdisk::check::ImageBytes>();
    // A damage that the check finds: a new problem, not one the image had.
    // Nearly every draw makes one (a flipped bit of a free block always
    // does), so a few tries are enough; the bound keeps the walk finite.
    for (int tries = 0; tries < 64; ++tries) {
      const Plan plan = draw(*image, random);
      *damaged = *image;
      std::memcpy(damaged->data() + plan.offset, plan.after.data(), plan.after.size());
      bool fresh = false;
      for (const auto& problem : problems_of(*damaged)) {
        fresh = fresh || !before.contains(problem);
      }
      if (fresh) {
        std::printf("damage random %d: %s\n", seed, plan.line.c_str());
        return damage_bytes(plan.offset, plan.after, plan.what, plan.flip);
      }
    }
    return fail("no damage that the check would find was drawn from seed " + std::to_string(seed));
  }
  return fail("say 'damage bit|slot|link|name|random ...'; 'help damage' tells each");
}

}  // namespace diskshell
