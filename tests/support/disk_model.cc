#include "disk_model.h"

#include <algorithm>
#include <cassert>

namespace vdisk::testing::model {

using namespace layout;

namespace {

bool is_blank_byte(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

std::size_t ufid_offset(int entry) { return entry_offset(entry) + kUfidFieldOffset; }
std::size_t flag_offset(int entry) { return entry_offset(entry) + kOpenFlagOffset; }

}  // namespace

int field_value(std::span<const unsigned char> field) {
  assert(!field.empty() && field.size() <= 9);
  std::size_t i = 0;
  while (i < field.size() && is_blank_byte(field[i])) {
    ++i;
  }
  bool negative = false;
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) {
    negative = field[i] == '-';
    ++i;
  }
  int value = 0;
  for (; i < field.size() && is_digit(field[i]); ++i) {
    value = value * 10 + (field[i] - '0');
  }
  return negative ? -value : value;
}

int field(const Image& image, std::size_t offset, std::size_t width) {
  assert(offset <= image.size() && width <= image.size() - offset);
  return field_value(std::span(image).subspan(offset, width));
}

std::optional<std::string> stored(int value, std::size_t width) {
  std::string text = std::to_string(value);
  if (text.size() > width) {
    return std::nullopt;
  }
  text.resize(width, '\0');
  return text;
}

bool allocated(const Image& image, int block) {
  return is_block(block) &&
         (image[static_cast<std::size_t>(bitmap_index(block))] & bitmap_mask(block)) != 0;
}

std::string name(const Image& image, int entry) {
  const auto* field = reinterpret_cast<const char*>(image.data() + entry_offset(entry));
  const std::string_view all(field, kNameSize);
  return std::string(all.substr(0, all.find('\0')));
}

int ufid_field(const Image& image, int entry) {
  return field(image, ufid_offset(entry), kUfidFieldSize);
}

int open_flag(const Image& image, int entry) {
  return field(image, flag_offset(entry), kOpenFlagSize);
}

bool in_use(const Image& image, int entry) { return ufid_field(image, entry) != 0; }

bool is_open(const Image& image, int entry) { return open_flag(image, entry) == 1; }

int slot(const Image& image, int inode, int slot) {
  return field(image, slot_offset(inode, slot), kSlotSize);
}

int link(const Image& image, int inode) { return field(image, link_offset(inode), kLinkSize); }

bool blank(const Image& image, int inode) {
  const std::span<const unsigned char> bytes =
      std::span(image).subspan(static_cast<std::size_t>(inode), kInodeSize);
  return std::all_of(bytes.begin(), bytes.end(), [](unsigned char c) { return c == 0; });
}

std::vector<int> chain(const Image& image, int first) {
  std::vector<int> inodes;
  InodeSet seen{};
  for (int inode = first; is_inode(inode) && !seen[inode_index(inode)];) {
    seen[inode_index(inode)] = true;
    inodes.push_back(inode);
    const int next = link(image, inode);
    if (!is_further_inode(next)) {
      break;
    }
    inode = next;
  }
  return inodes;
}

std::vector<int> entry_chain(const Image& image, int entry) {
  return chain(image, entry_ufid(entry));
}

std::vector<int> blocks(const Image& image, int first) {
  std::vector<int> numbers;
  for (int inode : chain(image, first)) {
    for (int s = 0; s < kSlotsPerInode; ++s) {
      const int number = slot(image, inode, s);
      if (number == 0) {
        return numbers;
      }
      numbers.push_back(number);
    }
  }
  return numbers;
}

std::optional<std::string> contents(const Image& image, int first) {
  std::string bytes;
  for (int block : blocks(image, first)) {
    if (!is_block(block)) {
      return std::nullopt;
    }
    const auto* data = reinterpret_cast<const char*>(image.data() + block_offset(block));
    bytes.append(data, kBlockSize);
  }
  return bytes;
}

InodeSet reached(const Image& image) {
  InodeSet on_a_chain{};
  for (int entry = 0; entry < kEntryCount; ++entry) {
    for (int inode : entry_chain(image, entry)) {
      on_a_chain[inode_index(inode)] = true;
    }
  }
  return on_a_chain;
}

std::vector<int> free_further_inodes(const Image& image) {
  const InodeSet on_a_chain = reached(image);
  std::vector<int> free;
  for (int inode = kFirstFurtherInode; inode <= kLastInode; inode += kInodeSize) {
    if (blank(image, inode) && !on_a_chain[inode_index(inode)]) {
      free.push_back(inode);
    }
  }
  return free;
}

int entry_named(const Image& image, std::string_view name) {
  if (name.size() > kNameSize) {
    return -1;
  }
  for (int entry = 0; entry < kEntryCount; ++entry) {
    if (in_use(image, entry) && model::name(image, entry) == name) {
      return entry;
    }
  }
  return -1;
}

int entry_to_create(const Image& image, std::string_view name) {
  const std::string_view cut = name.substr(0, kNameSize);
  for (int entry = 0; entry < kEntryCount; ++entry) {
    if (!in_use(image, entry) || model::name(image, entry) == cut) {
      return entry;
    }
  }
  return -1;
}

std::vector<File> files(const Image& image) {
  std::vector<File> found;
  for (int entry = 0; entry < kEntryCount; ++entry) {
    if (in_use(image, entry)) {
      found.push_back({entry, name(image, entry), blocks(image, entry_ufid(entry)),
                       contents(image, entry_ufid(entry))});
    }
  }
  return found;
}

std::string after_write(std::string file, std::string_view data, std::size_t position) {
  const std::size_t end = position + data.size();
  const std::size_t whole = (end + kBlockSize - 1) / kBlockSize * kBlockSize;
  if (file.size() < whole) {
    file.resize(whole, '\0');
  }
  return file.replace(position, data.size(), data);
}

// ------------------------------------------------------------ soundness

const char* code_name(Code code) {
  switch (code) {
    case Code::kT01:
      return "T01";
    case Code::kT02:
      return "T02";
    case Code::kL01:
      return "L01";
    case Code::kL02:
      return "L02";
    case Code::kL03:
      return "L03";
    case Code::kS01:
      return "S01";
    case Code::kS02:
      return "S02";
    case Code::kS03:
      return "S03";
    case Code::kB01:
      return "B01";
    case Code::kB03:
      return "B03";
    case Code::kB04:
      return "B04";
    case Code::kB05:
      return "B05";
    case Code::kI01:
      return "I01";
    case Code::kI02:
      return "I02";
  }
  return "?";
}

bool left_by_a_crash(Code code) { return code == Code::kB03 || code == Code::kI01; }

namespace {

// What the passes learn of the image as they go.
class Soundness {
 public:
  explicit Soundness(const Image& image) : image_(image) {}

  std::vector<Problem> run() {
    entries();
    std::array<std::vector<int>, kEntryCount> chains;
    for (int entry = 0; entry < kEntryCount; ++entry) {
      if (in_use(image_, entry)) {
        chains[static_cast<std::size_t>(entry)] = links(entry);
      }
    }
    for (int entry = 0; entry < kEntryCount; ++entry) {
      slots(chains[static_cast<std::size_t>(entry)]);
    }
    bitmap();
    inodes();
    return std::move(found_);
  }

  int listed_blocks() const {
    return static_cast<int>(std::count(listed_.begin(), listed_.end(), true));
  }

 private:
  void add(Code code, std::size_t offset, std::size_t size, unsigned char bits = 0xFF) {
    found_.push_back({code, offset, size, bits});
  }

  void entries() {
    for (int entry = 0; entry < kEntryCount; ++entry) {
      const int ufid = ufid_field(image_, entry);
      if (ufid == 0) {
        continue;
      }
      if (ufid != entry_ufid(entry)) {
        add(Code::kT01, ufid_offset(entry), kUfidFieldSize);
      }
      const int flag = open_flag(image_, entry);
      if (flag != 0 && flag != 1) {
        add(Code::kT02, flag_offset(entry), kOpenFlagSize);
      }
    }
  }

  // The chain of an entry in use, cut at its first bad link.
  std::vector<int> links(int entry) {
    std::vector<int> inodes;
    InodeSet mine{};
    for (int inode = entry_ufid(entry);;) {
      mine[inode_index(inode)] = true;
      on_a_chain_[inode_index(inode)] = true;
      inodes.push_back(inode);
      const int next = link(image_, inode);
      if (next == 0) {
        break;
      }
      const std::size_t at = link_offset(inode);
      if (!is_further_inode(next)) {
        add(Code::kL01, at, kLinkSize);
        break;
      }
      if (mine[inode_index(next)]) {
        add(Code::kL02, at, kLinkSize);
        break;
      }
      if (on_a_chain_[inode_index(next)]) {
        add(Code::kL03, at, kLinkSize);
        break;
      }
      inode = next;
    }
    return inodes;
  }

  void slots(const std::vector<int>& inodes) {
    bool ended = false;
    for (int inode : inodes) {
      for (int s = 0; s < kSlotsPerInode; ++s) {
        const int number = slot(image_, inode, s);
        const std::size_t at = slot_offset(inode, s);
        if (ended) {
          if (number != 0) {
            add(Code::kS03, at, kSlotSize);
          }
        } else if (number == 0) {
          ended = true;
        } else if (!is_slot_block(number)) {
          add(Code::kS01, at, kSlotSize);
        } else if (listed_[static_cast<std::size_t>(number)]) {
          add(Code::kS02, at, kSlotSize);
        } else {
          listed_[static_cast<std::size_t>(number)] = true;
        }
      }
    }
  }

  void bitmap() {
    for (int block = kFirstBlock; block <= kLastBlock; ++block) {
      const bool set = allocated(image_, block);
      const bool listed = listed_[static_cast<std::size_t>(block)];
      const auto byte = static_cast<std::size_t>(bitmap_index(block));
      if (block < kFirstDataBlock) {
        if (set) {
          add(Code::kB04, byte, 1, bitmap_mask(block));
        }
      } else if (listed && !set) {
        add(Code::kB01, byte, 1, bitmap_mask(block));
      } else if (!listed && set) {
        add(Code::kB03, byte, 1, bitmap_mask(block));
      }
    }
    if ((image_[kBitmapSize - 1] & 0x80) != 0) {
      add(Code::kB05, kBitmapSize - 1, 1, 0x80);
    }
  }

  void inodes() {
    // The chains of the free entries count too: the next create in such an
    // entry clears what its leftover chain reaches.
    for (int entry = 0; entry < kEntryCount; ++entry) {
      if (!in_use(image_, entry)) {
        for (int inode : entry_chain(image_, entry)) {
          on_a_chain_[inode_index(inode)] = true;
        }
      }
    }
    for (int entry = 0; entry < kEntryCount; ++entry) {
      if (!in_use(image_, entry) && !blank(image_, entry_ufid(entry))) {
        add(Code::kI02, static_cast<std::size_t>(entry_ufid(entry)), kInodeSize);
      }
    }
    for (int inode = kFirstFurtherInode; inode <= kLastInode; inode += kInodeSize) {
      if (!on_a_chain_[inode_index(inode)] && !blank(image_, inode)) {
        add(Code::kI01, static_cast<std::size_t>(inode), kInodeSize);
      }
    }
  }

  const Image& image_;
  std::vector<Problem> found_;
  std::array<bool, kLastBlock + 1> listed_{};
  InodeSet on_a_chain_{};
};

}  // namespace

std::vector<Problem> problems(const Image& image) { return Soundness(image).run(); }

std::vector<std::string> codes(const std::vector<Problem>& problems) {
  std::vector<std::string> names;
  names.reserve(problems.size());
  for (const Problem& problem : problems) {
    names.emplace_back(code_name(problem.code));
  }
  return names;
}

int files_in_use(const Image& image) {
  int count = 0;
  for (int entry = 0; entry < kEntryCount; ++entry) {
    count += in_use(image, entry) ? 1 : 0;
  }
  return count;
}

int blocks_in_use(const Image& image) {
  Soundness soundness(image);
  soundness.run();
  return soundness.listed_blocks();
}

}  // namespace vdisk::testing::model
