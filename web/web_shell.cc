// The page's way into diskshell's engine and the library's views, compiled
// to WebAssembly. The image is virtualDisk.dat in the in-memory file
// system of the page's module, which the page's script fills, reads and
// replaces; every function here works on it through the library.
//
// Strings come back as JSON in a buffer that the next call of the same
// function replaces.
#include <emscripten/emscripten.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "check.h"
#include "engine.h"
#include "layout.h"
#include "map.h"
#include "opening.h"
#include "text_field.h"
#include "trace.h"
#include "views.h"

namespace {

namespace L = vdisk::layout;

// The transfers of the last command, for the page to highlight.
class Transfers final : public diskshell::TransferObserver {
 public:
  ~Transfers() = default;
  void transfer(bool write, std::size_t offset, std::size_t size) override {
    json_ += (json_.size() > 1 ? ",[" : "[") + std::to_string(write ? 1 : 0) + "," +
             std::to_string(offset) + "," + std::to_string(size) + "]";
  }
  void clear() { json_ = "["; }
  const char* json() {
    finished_ = json_ + "]";
    return finished_.c_str();
  }

 private:
  std::string json_ = "[";
  std::string finished_;
};

Transfers transfers;
std::unique_ptr<diskshell::Shell> shell;
// The text that the entry points returning a string hand to the page.
// Each such call writes it anew, so the page copies one answer (cwrap's
// "string" does) before it makes the next call.
std::string answer;

// A JSON string of `bytes`, each byte that is not printable ASCII as \u00HH.
std::string json_text(const unsigned char* bytes, std::size_t length) {
  std::string text = "\"";
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char c = bytes[i];
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      text += static_cast<char>(c);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      text += escape;
    }
  }
  return text + "\"";
}

// The image as it is now, or false.
bool read_image(vdisk::check::ImageBytes& bytes) {
  bytes.fill(0);
  vdisk::Opening opening(vdisk::Access::kRead);
  return opening.file().read(0, std::span(bytes).first(L::kUsedSize)).is_ok();
}

}  // namespace

extern "C" {

// The format's figures that the page draws with, from layout.h, so that
// the page and the library cannot disagree: {"imageName", "imageSize",
// "usedSize", "blockSize", "lastBlock", "firstDataBlock", "lastSlotBlock",
// "tableOffset", "entrySize", "entryCount", "firstInode", "inodeSize"}.
EMSCRIPTEN_KEEPALIVE const char* vdisk_layout() {
  answer = std::string("{\"imageName\":\"") + L::kImageName + "\"" +
           ",\"imageSize\":" + std::to_string(L::kImageSize) +
           ",\"usedSize\":" + std::to_string(L::kUsedSize) +
           ",\"blockSize\":" + std::to_string(L::kBlockSize) +
           ",\"lastBlock\":" + std::to_string(L::kLastBlock) +
           ",\"firstDataBlock\":" + std::to_string(L::kFirstDataBlock) +
           ",\"lastSlotBlock\":" + std::to_string(L::kLastSlotBlock) +
           ",\"tableOffset\":" + std::to_string(L::kTableOffset) +
           ",\"entrySize\":" + std::to_string(L::kEntrySize) +
           ",\"entryCount\":" + std::to_string(L::kEntryCount) +
           ",\"firstInode\":" + std::to_string(L::kFirstInode) +
           ",\"inodeSize\":" + std::to_string(L::kInodeSize) + "}";
  return answer.c_str();
}

// Starts the shell afresh, able to write, with an empty undo history: for a
// new image.
EMSCRIPTEN_KEEPALIVE void vdisk_start() {
  diskshell::Settings settings;
  settings.writable = true;
  settings.observer = &transfers;
  shell = std::make_unique<diskshell::Shell>(settings);
}

// Runs one command line as diskshell runs a line typed at a terminal: its
// output through the module's print, errors through printErr. 1 when it
// succeeded or held no command.
EMSCRIPTEN_KEEPALIVE int vdisk_run(const char* line) {
  if (!shell) {
    vdisk_start();
  }
  transfers.clear();
  const bool ok = shell->run_line(line, "");
  std::fflush(stdout);
  return ok ? 1 : 0;
}

// The transfers of the last command, in order: [[1 for a write, offset,
// size], ...].
EMSCRIPTEN_KEEPALIVE const char* vdisk_transfers() { return transfers.json(); }

// The picture of the disk, as the map draws it: {"map": 1023 characters,
// one a block from block 1, as map_symbol gives them; "owners": each
// block's entry or -1; "files": [{"entry", "name", "blocks"}] for each file
// in use; "problems": the check's count}. null when the image cannot be
// read.
EMSCRIPTEN_KEEPALIVE const char* vdisk_picture() {
  auto bytes = std::make_unique<vdisk::check::ImageBytes>();
  if (!read_image(*bytes)) {
    return "null";
  }
  const vdisk::check::Picture picture = vdisk::check::picture_of(*bytes);
  std::string map;
  std::string owners;
  for (int block = L::kFirstBlock; block <= L::kLastBlock; ++block) {
    map += diskshell::map_symbol(picture, block);
    owners += (block > 1 ? "," : "") + std::to_string(picture.owners[block]);
  }
  std::string files;
  for (int i = 0; i < L::kEntryCount; ++i) {
    const auto& file = picture.files[i];
    if (file.in_use) {
      files += (files.empty() ? "" : ",") + std::string("{\"entry\":") + std::to_string(i) +
               ",\"name\":" + json_text(file.name.data(), file.name_length) +
               ",\"blocks\":" + std::to_string(file.blocks) + "}";
    }
  }
  answer = "{\"map\":\"" + map + "\",\"owners\":[" + owners + "],\"files\":[" + files +
           "],\"problems\":" + std::to_string(picture.problems) + "}";
  return answer.c_str();
}

// The file table with each entry's chain, as the chain command walks it:
// [{"entry", "name", "ufid", "open", "inUse", "damaged", "blocks",
// "chain": [{"inode", "slots": [7 numbers], "link"}]}]. null when the image
// cannot be read.
EMSCRIPTEN_KEEPALIVE const char* vdisk_table() {
  vdisk::Opening opening(vdisk::Access::kRead);
  vdisk::DiskImage& image = opening.image();
  std::string entries;
  for (int i = 0; i < L::kEntryCount; ++i) {
    auto view = std::make_unique<vdisk::ChainView>();
    if (!vdisk::view_chain(image, i, *view).is_ok()) {
      return "null";
    }
    const vdisk::Entry& entry = view->entry;
    std::string chain;
    for (int k = 0; k < view->chain.length; ++k) {
      std::string slots;
      for (const int slot : view->inodes[k].slots) {
        slots += (slots.empty() ? "" : ",") + std::to_string(slot);
      }
      chain += (k > 0 ? "," : "") + std::string("{\"inode\":") +
               std::to_string(view->chain.inodes[k]) + ",\"slots\":[" + slots +
               "],\"link\":" + std::to_string(view->inodes[k].link) + "}";
    }
    entries +=
        (i > 0 ? "," : "") + std::string("{\"entry\":") + std::to_string(i) +
        ",\"name\":" + json_text(entry.name.data(), entry.name_length()) +
        ",\"ufid\":" + std::to_string(entry.ufid) + ",\"open\":" + std::to_string(entry.open_flag) +
        ",\"inUse\":" + (entry.in_use() ? "true" : "false") +
        ",\"damaged\":" + (entry.in_use() && !vdisk::has_own_ufid(i, entry) ? "true" : "false") +
        ",\"blocks\":" + std::to_string(view->blocks) + ",\"chain\":[" + chain + "]}";
  }
  answer = "[" + entries + "]";
  return answer.c_str();
}

// What byte `offset` (0 .. 65,535) is, as whatis names it: {"kind", "begin",
// "size", "number", "slot", "name"}.
EMSCRIPTEN_KEEPALIVE const char* vdisk_place(int offset) {
  static constexpr const char* kKinds[] = {"bitmap", "name",  "ufid",  "open",  "slot",
                                           "link",   "spare", "block", "unused"};
  if (offset < 0 || static_cast<std::size_t>(offset) >= L::kImageSize) {
    return "null";
  }
  const vdisk::Place place = vdisk::place_of(static_cast<std::size_t>(offset));
  answer = std::string("{\"kind\":\"") + kKinds[static_cast<int>(place.kind)] +
           "\",\"begin\":" + std::to_string(place.begin) +
           ",\"size\":" + std::to_string(place.size) +
           ",\"number\":" + std::to_string(place.number) +
           ",\"slot\":" + std::to_string(place.slot) + ",\"name\":" +
           json_text(reinterpret_cast<const unsigned char*>(place.name.data()),
                     std::strlen(place.name.data())) +
           "}";
  return answer.c_str();
}

// The name of the bytes [offset, offset + length), as the trace names a
// transfer ("entry 0", "inode 488 link", "block 40 bytes 0-9").
EMSCRIPTEN_KEEPALIVE const char* vdisk_describe(int offset, int length) {
  if (offset < 0 || length < 0 ||
      static_cast<std::size_t>(offset) + static_cast<std::size_t>(length) > L::kImageSize) {
    return "";
  }
  const vdisk::Description name =
      vdisk::describe(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
  answer = name.data();
  return answer.c_str();
}

// The value a decimal text field of `size` bytes at `bytes` reads as.
EMSCRIPTEN_KEEPALIVE int vdisk_field_value(const unsigned char* bytes, int size) {
  return vdisk::text::parse_field(std::span(bytes, static_cast<std::size_t>(size)));
}

}  // extern "C"
