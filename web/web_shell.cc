// The page's way into diskshell's engine and the library's views, compiled
// to WebAssembly. The image is virtualDisk.dat in the in-memory file
// system of the page's module, which the page's script fills, reads and
// replaces; every function here works on it through the library.
//
// Strings come back as JSON in a buffer that the next call of the same
// function replaces.
#include <emscripten/emscripten.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "check.h"
#include "engine.h"
#include "from_folder.h"
#include "layout.h"
#include "make_image.h"
#include "map.h"
#include "opening.h"
#include "text_field.h"
#include "trace.h"
#include "views.h"
#include "write_back.h"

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

// Every transfer that reaches the image file, with the bytes of each
// write: what the power-cut lab cuts.
class Recorder final : public vdisk::TransferWatcher {
 public:
  ~Recorder() = default;
  void transferred(bool write, std::size_t offset, std::span<const unsigned char> bytes,
                   const vdisk::Status& status) override {
    if (!status.is_ok()) {
      return;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    if (write) {
      hex.reserve(bytes.size() * 2);
      for (const unsigned char byte : bytes) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
      }
    }
    const vdisk::Description name = vdisk::describe(offset, bytes.size());
    json_ += std::string(json_.empty() ? "" : ",") + "{\"write\":" + (write ? "1" : "0") +
             ",\"offset\":" + std::to_string(offset) + ",\"size\":" + std::to_string(bytes.size()) +
             ",\"name\":\"" + name.data() + "\",\"bytes\":\"" + hex + "\"}";
  }
  std::string json_;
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

// The check's lines as diskcheck prints them: each problem as its code,
// its sentence and its repair ("left for -y" for one that -p leaves), and
// for the page what it needs to outline: each problem's code and the bytes
// its repair changes.
class Lines final : public vdisk::check::Sink {
 public:
  explicit Lines(bool preen) : preen_(preen) {}
  ~Lines() = default;
  void problem(const vdisk::check::Problem& problem) override {
    ++count_;
    repaired_ += problem.repaired ? 1 : 0;
    char line[400];
    std::snprintf(line, sizeof line, "%s %s (%s: %s)", vdisk::check::code_name(problem.code),
                  problem.text.data(), preen_ && !problem.repaired ? "left for -y" : "repair",
                  problem.repair.data());
    std::string bytes;
    for (const vdisk::check::Change& change : problem.changes) {
      bytes += (bytes.empty() ? "[" : ",[") + std::to_string(change.offset) + "," +
               std::to_string(change.bytes.size()) + "]";
    }
    json_ +=
        std::string(json_.empty() ? "" : ",") + "{\"code\":\"" +
        vdisk::check::code_name(problem.code) + "\",\"place\":" + std::to_string(problem.place) +
        ",\"preenSafe\":" + (vdisk::check::is_preen_safe(problem.code) ? "true" : "false") +
        ",\"line\":" + json_text(reinterpret_cast<const unsigned char*>(line), std::strlen(line)) +
        ",\"bytes\":[" + bytes + "]}";
    if (print_) {
      std::puts(line);
    }
  }
  // diskcheck's summary line of the image after the check or the repair.
  std::string summary(const vdisk::check::Analysis& analysis) const {
    const auto plural = [](int n) { return n == 1 ? "" : "s"; };
    char line[200];
    std::snprintf(line, sizeof line, "%s: %d file%s, %d block%s in use, %d problem%s, %d repaired",
                  L::kImageName, analysis.files, plural(analysis.files), analysis.blocks_in_use,
                  plural(analysis.blocks_in_use), count_, plural(count_), repaired_);
    return line;
  }
  std::string json(const vdisk::check::Analysis& analysis) const {
    const std::string line = summary(analysis);
    return "{\"problems\":[" + json_ + "],\"left\":" + std::to_string(analysis.problems) +
           ",\"summary\":" +
           json_text(reinterpret_cast<const unsigned char*>(line.data()), line.size()) + "}";
  }
  bool print_ = false;

 private:
  bool preen_;
  int count_ = 0;
  int repaired_ = 0;
  std::string json_;
};

// The runs of bytes in which `repaired` differs from `old`, pointing into
// `repaired`.
std::vector<vdisk::ByteRun> runs_between(const vdisk::check::ImageBytes& old,
                                         const vdisk::check::ImageBytes& repaired) {
  std::vector<vdisk::ByteRun> runs;
  for (std::size_t at = 0; at < L::kUsedSize;) {
    if (old[at] == repaired[at]) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < L::kUsedSize && old[end] != repaired[end]) {
      ++end;
    }
    runs.push_back({at, std::span(repaired).subspan(at, end - at)});
    at = end;
  }
  return runs;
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
  settings.in_page = true;
  shell = std::make_unique<diskshell::Shell>(settings);
}

// The check of the image, as diskcheck -n makes it: {"problems": [{"code",
// "place", "preenSafe", "line" as diskcheck prints it, "bytes": [[offset,
// size] of each change of its repair]}], "left", "summary"}; or, for the
// 65,536 bytes at `bytes` when it is not null, of those. With `repair` 1
// (as -p) or 2 (as -y) the bytes at `bytes` are repaired in place, and the
// problems are those the repair met. null when the image cannot be read.
EMSCRIPTEN_KEEPALIVE const char* vdisk_check(unsigned char* bytes, int repair) {
  auto image = std::make_unique<vdisk::check::ImageBytes>();
  if (bytes != nullptr) {
    std::memcpy(image->data(), bytes, L::kImageSize);
  } else if (!read_image(*image)) {
    return "null";
  }
  Lines lines(repair == 1);
  const vdisk::check::Analysis analysis =
      repair == 0 ? vdisk::check::check_image(*image, &lines)
                  : vdisk::check::repair_image(*image, repair == 1, &lines);
  if (bytes != nullptr && repair != 0) {
    std::memcpy(bytes, image->data(), L::kImageSize);
  }
  answer = lines.json(analysis);
  return answer.c_str();
}

// Repairs the image as diskcheck -p (`preen` 1) or -y (0) does, through
// the shell's opening, so that the repair is one step of undo named
// "diskcheck -p" or "diskcheck -y"; prints diskcheck's lines. 1 when it
// succeeded.
EMSCRIPTEN_KEEPALIVE int vdisk_repair(int preen) {
  if (!shell) {
    vdisk_start();
  }
  transfers.clear();
  Lines lines(preen != 0);
  lines.print_ = true;
  vdisk::check::Analysis analysis;
  const bool ok = shell->run_change(
      "repair", preen != 0 ? "diskcheck -p" : "diskcheck -y", [&](vdisk::DiskImage& image) {
        auto old = std::make_unique<vdisk::check::ImageBytes>();
        old->fill(0);
        vdisk::Status status = image.read(0, std::span(*old).first(L::kUsedSize));
        if (!status.is_ok()) {
          return status;
        }
        auto repaired = std::make_unique<vdisk::check::ImageBytes>(*old);
        analysis = vdisk::check::repair_image(*repaired, preen != 0, &lines);
        const std::vector<vdisk::ByteRun> runs = runs_between(*old, *repaired);
        return vdisk::write_runs(image, runs);
      });
  if (ok) {
    std::puts(lines.summary(analysis).c_str());
  }
  std::fflush(stdout);
  return ok ? 1 : 0;
}

// Puts the `size` bytes at `bytes` (at least 65,536) in place of the image
// as one step of undo named `line` ("opened notes.dat"), so that Back
// returns to the image before. 1 when it succeeded.
EMSCRIPTEN_KEEPALIVE int vdisk_replace(const unsigned char* bytes, int size, const char* line) {
  if (!shell) {
    vdisk_start();
  }
  if (size < static_cast<int>(L::kImageSize)) {
    return 0;
  }
  transfers.clear();
  const bool ok = shell->run_change("open", line, [&](vdisk::DiskImage& image) {
    return image.write(0, std::span(bytes, L::kUsedSize));
  });
  std::fflush(stdout);
  return ok ? 1 : 0;
}

// The image that mkdisk -d makes of the folder `folder` of the page's file
// system (the files dropped on the page), into the 65,536 bytes at `out`:
// 1 when they fit, else 0 with mkdisk's lines on standard error, one for
// each problem ("mkdisk: dropped/NAME: a name holds at most 12 bytes").
EMSCRIPTEN_KEEPALIVE int vdisk_pack(const char* folder, unsigned char* out) {
  static mkdisk::Folder files;  // ten files' bytes: not on the stack
  const bool fit = mkdisk::read_folder("mkdisk", folder, files);
  if (fit) {
    vdisk::put_files(std::span(files.files).first(static_cast<std::size_t>(files.count)),
                     std::span<unsigned char, L::kImageSize>(out, L::kImageSize));
  }
  std::fflush(stderr);
  return fit ? 1 : 0;
}

// Runs `line` on a copy of the image, for the power-cut lab, and puts the
// image back as it was: {"ok", "transfers": [{"write", "offset", "size",
// "name" as the trace names the bytes, "bytes" of a write in hex}]}, every
// transfer that reached the image file in order, as 'trace transfers'
// lists them. The command's lines go to print and printErr as any
// command's do. null when the image cannot be read or put back.
EMSCRIPTEN_KEEPALIVE const char* vdisk_lab(const char* line) {
  // The whole file, bytes past the image's 65,536 included, to put back.
  std::vector<unsigned char> saved;
  std::FILE* file = std::fopen(L::kImageName, "rb");
  if (file != nullptr) {
    unsigned char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) {
      saved.insert(saved.end(), chunk, chunk + n);
    }
    std::fclose(file);
  }
  if (saved.size() < L::kImageSize) {
    return "null";
  }
  Recorder recorder;
  diskshell::Settings settings;
  settings.writable = true;
  settings.in_page = true;
  settings.watcher = &recorder;
  diskshell::Shell lab(settings);
  const bool ok = lab.run_line(line, "");
  std::fflush(stdout);
  file = std::fopen(L::kImageName, "wb");
  const bool put =
      file != nullptr && std::fwrite(saved.data(), 1, saved.size(), file) == saved.size();
  if (file == nullptr || std::fclose(file) != 0 || !put) {
    return "null";
  }
  answer = std::string("{\"ok\":") + (ok ? "true" : "false") + ",\"transfers\":[" + recorder.json_ +
           "]}";
  return answer.c_str();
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

// What completes the last word of `line`, the text before the caret, as
// diskshell's Tab does: the command names for the first word (and exit),
// else what that word of the command names (the image's files, or the
// commands for help); a JSON array of strings, in order, each once.
EMSCRIPTEN_KEEPALIVE const char* vdisk_complete(const char* line) {
  std::vector<std::string> words(1);
  for (const char* c = line; *c != '\0'; ++c) {
    if (*c == ' ' || *c == '\t') {
      if (!words.back().empty()) {
        words.emplace_back();
      }
    } else {
      words.back() += *c;
    }
  }
  const std::string& last = words.back();
  std::vector<std::string> names;
  const char kind = words.size() == 1 ? 'C'
                                      : diskshell::Shell::completion_of(
                                            words[0], static_cast<int>(words.size()) - 2);
  if (kind == 'C') {
    names = diskshell::Shell::command_names();
    if (words.size() == 1) {
      names.emplace_back("exit");
    }
  } else if (kind == 'F') {
    names = diskshell::Shell::file_names(shell ? shell->image() : vdisk::layout::kImageName);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  answer = "[";
  for (const std::string& name : names) {
    if (name.compare(0, last.size(), last) == 0) {
      answer += (answer.size() > 1 ? "," : "") +
                json_text(reinterpret_cast<const unsigned char*>(name.data()), name.size());
    }
  }
  answer += "]";
  return answer.c_str();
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
