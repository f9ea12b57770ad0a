// The images a power cut leaves during one command, made on the machine
// for the page's power-cut lab to be compared with: the command runs
// through diskshell's engine on the image in FOLDER, and after each write
// that reaches the image file this program reads the file back whole, as
// the disk holds it then.
//
//   power_cut_images FOLDER COMMAND
//
// It leaves in FOLDER, beside the image the command left:
//   transfers.txt  one line a transfer, in order: "read OFFSET SIZE", or
//                  "write OFFSET SIZE HEX" with the bytes it wrote;
//   cut-K.dat      the file after write K (cut-0.dat: before the first);
//   torn-K-J.dat   the file when write K landed only its first J bytes,
//                  for J = 1, half its size and one less than its size:
//                  cut-(K-1) with those bytes as the file held them after
//                  write K.
// Exit status 0 when the command succeeded, 1 when it failed, 2 for a
// wrong command line or a file that could not be read or written.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "engine.h"
#include "layout.h"
#include "opening.h"

namespace {

namespace L = vdisk::layout;
using Bytes = std::vector<unsigned char>;

bool read_file(const char* path, Bytes& bytes) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  bytes.assign(L::kImageSize, 0);
  const ssize_t n = pread(fd, bytes.data(), bytes.size(), 0);
  close(fd);
  return n == static_cast<ssize_t>(bytes.size());
}

bool write_file(const std::string& path, const Bytes& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    return false;
  }
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && ok;
}

// Keeps each transfer and, after each write, the file as the disk holds it.
class Snapshots final : public vdisk::TransferWatcher {
 public:
  struct Transfer {
    bool write;
    std::size_t offset;
    Bytes bytes;
  };
  ~Snapshots() = default;

  void transferred(bool write, std::size_t offset, std::span<const unsigned char> bytes,
                   const vdisk::Status& status) override {
    if (!status.is_ok()) {
      return;
    }
    transfers_.push_back({write, offset, write ? Bytes(bytes.begin(), bytes.end()) : Bytes()});
    if (write) {
      images_.emplace_back();
      ok_ = read_file(L::kImageName, images_.back()) && ok_;
    }
    sizes_.push_back(bytes.size());
  }

  std::vector<Transfer> transfers_;
  std::vector<std::size_t> sizes_;
  std::vector<Bytes> images_;  // after each write
  bool ok_ = true;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || chdir(argv[1]) != 0) {
    std::fprintf(stderr, "usage: power_cut_images FOLDER COMMAND\n");
    return 2;
  }
  Bytes before;
  if (!read_file(L::kImageName, before)) {
    std::fprintf(stderr, "power_cut_images: cannot read %s\n", L::kImageName);
    return 2;
  }
  Snapshots snapshots;
  diskshell::Settings settings;
  settings.writable = true;
  settings.watcher = &snapshots;
  diskshell::Shell shell(settings);
  const bool ok = shell.run_line(argv[2], "");
  std::fflush(stdout);

  std::FILE* list = std::fopen("transfers.txt", "w");
  bool written = list != nullptr && snapshots.ok_;
  std::vector<const Bytes*> after = {&before};
  for (std::size_t t = 0; written && t < snapshots.transfers_.size(); ++t) {
    const Snapshots::Transfer& transfer = snapshots.transfers_[t];
    std::fprintf(list, "%s %zu %zu", transfer.write ? "write" : "read", transfer.offset,
                 snapshots.sizes_[t]);
    for (std::size_t i = 0; i < transfer.bytes.size(); ++i) {
      std::fprintf(list, "%s%02x", i == 0 ? " " : "", transfer.bytes[i]);
    }
    std::fputc('\n', list);
    if (!transfer.write) {
      continue;
    }
    const Bytes& landed = snapshots.images_[after.size() - 1];
    const Bytes& last = *after.back();
    const int k = static_cast<int>(after.size());
    const std::size_t size = transfer.bytes.size();
    for (const std::size_t keep : std::set<std::size_t>{1, size / 2, size - 1}) {
      if (keep == 0 || keep >= size) {
        continue;
      }
      Bytes torn = last;
      std::copy(landed.begin() + static_cast<std::ptrdiff_t>(transfer.offset),
                landed.begin() + static_cast<std::ptrdiff_t>(transfer.offset + keep),
                torn.begin() + static_cast<std::ptrdiff_t>(transfer.offset));
      written =
          write_file("torn-" + std::to_string(k) + "-" + std::to_string(keep) + ".dat", torn) &&
          written;
    }
    after.push_back(&landed);
  }
  for (std::size_t k = 0; written && k < after.size(); ++k) {
    written = write_file("cut-" + std::to_string(k) + ".dat", *after[k]);
  }
  if (list == nullptr || std::fclose(list) != 0 || !written) {
    std::fprintf(stderr, "power_cut_images: cannot write the images in %s\n", argv[1]);
    return 2;
  }
  return ok ? 0 : 1;
}
