// The file commands: the file-table and contents operations one for one,
// and put and cat, which run several of them on a host file's bytes.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "contents.h"
#include "engine.h"
#include "file_table.h"
#include "layout.h"
#include "views.h"

namespace diskshell {

namespace L = vdisk::layout;
using vdisk::Access;
using vdisk::DiskImage;
using vdisk::Status;

namespace {

constexpr char kTableFull[] = "no entry is free: the table holds 10 files";

std::string no_file_named(const std::string& name) { return "no file named '" + name + "'"; }

// Appends the bytes of each block of a file to a string, in order.
class AppendBytes final : public vdisk::ContentsSink {
 public:
  explicit AppendBytes(std::string& bytes) : bytes_(bytes) {}
  ~AppendBytes() = default;
  void block(int, std::span<const unsigned char> bytes) override {
    bytes_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }

 private:
  std::string& bytes_;
};

}  // namespace

bool Shell::do_create(const Args& args) {
  int r = -1;
  return new_name_fits(args[0]) &&
         with_image(
             Access::kReadWrite,
             [&](DiskImage& image) { return vdisk::create_file(image, args[0].c_str(), r); }) &&
         result(r, r == 0, kTableFull);
}

bool Shell::do_delete(const Args& args) {
  int r = -1;
  return name_fits(args[0]) &&
         with_image(
             Access::kReadWrite,
             [&](DiskImage& image) { return vdisk::delete_file(image, args[0].c_str(), r); }) &&
         result(r, r == 0, no_file_named(args[0]));
}

bool Shell::do_ls(const Args&) {
  int count = -1;
  return with_image(Access::kRead,
                    [&](DiskImage& image) { return vdisk::list_files(image, count); }) &&
         result(count, true);
}

bool Shell::do_open(const Args& args) {
  int ufid = 0;
  return name_fits(args[0]) &&
         with_image(
             Access::kReadWrite,
             [&](DiskImage& image) { return vdisk::open_file(image, args[0].c_str(), ufid); }) &&
         result(ufid, ufid != 0, no_file_named(args[0]));
}

bool Shell::do_close(const Args& args) {
  int ufid;
  int r = -1;
  return number(args[0], ufid) &&
         with_image(Access::kReadWrite,
                    [&](DiskImage& image) { return vdisk::close_file(image, ufid, r); }) &&
         result(r, r == 0, args[0] + " is not the ufid of a file");
}

bool Shell::do_size(const Args& args) {
  int ufid;
  int size = -1;
  // An entry in use with this ufid field whose ufid is not its own: the
  // library has said it is damaged.
  bool damaged = false;
  return number(args[0], ufid) &&
         with_image(Access::kRead,
                    [&](DiskImage& image) {
                      VDISK_TRY(vdisk::file_size(image, ufid, size));
                      std::array<vdisk::Entry, L::kEntryCount> entries;
                      VDISK_TRY(vdisk::read_table(image, entries));
                      for (std::size_t i = 0; i < entries.size(); ++i) {
                        damaged =
                            damaged || (entries[i].in_use() && entries[i].ufid == ufid &&
                                        !vdisk::has_own_ufid(static_cast<int>(i), entries[i]));
                      }
                      return Status::ok();
                    }) &&
         result(size, size != -1,
                damaged ? "the entry that holds the ufid " + args[0] + " is damaged"
                        : args[0] + " is not the ufid of a file");
}

bool Shell::do_write(const Args& args) {
  int ufid;
  int position;
  if (!number(args[0], ufid) || !number(args[1], position)) {
    return false;
  }
  const std::string& text = args[2];
  const int length = static_cast<int>(text.size());
  int written = -1;
  if (!with_image(Access::kReadWrite, [&](DiskImage& image) {
        return vdisk::write_file(image, ufid, reinterpret_cast<const unsigned char*>(text.data()),
                                 length, position, &written);
      })) {
    return false;
  }
  if (written < 0) {
    return fail(kRefused);
  }
  std::printf("=> %d\n", written);
  return written == length ||
         fail(std::to_string(written) + " of the " + std::to_string(length) + " bytes written");
}

bool Shell::do_read(const Args& args) {
  int ufid;
  int length;
  int position = 0;
  if (!number(args[0], ufid) || !number(args[1], length) ||
      (args.size() > 2 && !number(args[2], position))) {
    return false;
  }
  bool refused = false;
  return with_image(Access::kRead,
                    [&](DiskImage& image) {
                      return vdisk::read_file(image, ufid, length, position, &refused);
                    }) &&
         (!refused || fail(kRefused));
}

// ----------------------------------------------------------- conveniences

bool Shell::read_host_file(const std::string& host, std::string& bytes) {
  const bool standard_input = host == "-";
  std::FILE* file = stdin;
  if (!standard_input) {
    // Opened without blocking, so that a FIFO with no writer (or a device
    // that waits) is refused at once rather than waited for.
    const int fd = open(host.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      return fail("cannot read '" + host + "': " + std::strerror(errno));
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      close(fd);
      return fail("'" + host + "' is not a regular file; '-' reads standard input");
    }
    file = fdopen(fd, "rb");
    if (file == nullptr) {
      const int error = errno;
      close(fd);
      return fail("cannot read '" + host + "': " + std::strerror(error));
    }
  }
  // One byte more than any file can hold is enough to refuse: no need to
  // read the rest of a large file, or of an endless one.
  constexpr std::size_t kLargest = L::kLargestFileSize;
  char buffer[kLargest + 1];
  const std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
  const bool read_error = std::ferror(file) != 0;
  if (!standard_input) {
    std::fclose(file);
  }
  if (read_error) {
    return fail("cannot read '" + host + "'");
  }
  if (n > kLargest) {
    return fail("'" + host + "' is larger than a file on the disk can be (" +
                std::to_string(kLargest) + " bytes)");
  }
  bytes.assign(buffer, n);
  return true;
}

bool Shell::do_put(const Args& args) {
  const std::string& name = args[0];
  const std::string& host = args[1];
  std::string bytes;
  if (!new_name_fits(name) || !read_host_file(host, bytes)) {
    return false;
  }
  const int length = static_cast<int>(bytes.size());
  int created = -1;
  int ufid = 0;
  int closed = -1;
  int size = -1;
  // create, open, write, close and size in one opening, under one lock,
  // each as its own command makes it: no other process sees the file half
  // made, and its changes reach the image in one flush, in the write-back's
  // crash order.
  if (!with_image(Access::kReadWrite, [&](DiskImage& image) {
        VDISK_TRY(vdisk::create_file(image, name.c_str(), created));
        if (created != 0) {
          return Status::ok();
        }
        VDISK_TRY(vdisk::open_file(image, name.c_str(), ufid));
        if (ufid == 0) {
          return Status::ok();
        }
        VDISK_TRY(vdisk::write_file(
            image, ufid, reinterpret_cast<const unsigned char*>(bytes.data()), length, 0));
        VDISK_TRY(vdisk::close_file(image, ufid, closed));
        return vdisk::file_size(image, ufid, size);
      })) {
    return false;
  }
  if (created != 0) {
    return fail(kTableFull);
  }
  if (ufid == 0) {
    return fail(no_file_named(name));
  }
  std::printf("=> %d\n", size);
  if (size < length) {
    return fail("the disk had room for " + std::to_string(std::max(size, 0)) + " of the " +
                std::to_string(length) + " bytes of '" + host + "'");
  }
  return closed == 0 || fail(std::to_string(ufid) + " is not the ufid of a file");
}

bool Shell::file_bytes(const std::string& name, std::string& bytes) {
  AppendBytes collect(bytes);
  int index = -1;
  if (!name_fits(name)) {
    return false;
  }
  if (!with_image(Access::kRead, [&](DiskImage& image) {
        VDISK_TRY(vdisk::find_file(image, name.c_str(), index));
        return index < 0 ? Status::ok() : vdisk::read_contents(image, index, collect);
      })) {
    return false;
  }
  return index >= 0 || fail(no_file_named(name));
}

bool Shell::do_cat(const Args& args) {
  std::string bytes;
  if (!file_bytes(args[0], bytes)) {
    return false;
  }
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  return true;
}

namespace {

// The flags of get and unpack, before their words: -f replaces a host file
// that is there, --trim drops the zeros that fill a file's last block.
struct HostFlags {
  bool replace = false;
  bool trim = false;
  std::size_t words = 0;  // the index of the first word after them
};

// Reads the flags at the start of `args`; false at a word that begins with
// '-' and is neither ('-' alone is a word: standard output).
bool read_host_flags(const std::vector<std::string>& args, HostFlags& flags) {
  for (; flags.words < args.size() && args[flags.words].size() > 1 && args[flags.words][0] == '-';
       ++flags.words) {
    if (args[flags.words] == "-f") {
      flags.replace = true;
    } else if (args[flags.words] == "--trim") {
      flags.trim = true;
    } else {
      return false;
    }
  }
  return true;
}

// `bytes`, whole blocks, without the zero bytes at the end of its last
// block: what fills it past the file's own bytes, and any zeros of its own
// it ended with.
void trim_last_block(std::string& bytes) {
  const std::size_t last_block =
      bytes.empty() ? 0 : (bytes.size() - 1) / L::kBlockSize * L::kBlockSize;
  while (bytes.size() > last_block && bytes.back() == '\0') {
    bytes.pop_back();
  }
}

// Writes `bytes` as the host file `name` of the folder `folder` (AT_FDCWD:
// the working directory), a new file, or with `replace` over one that is
// there. Empty, or why it could not.
std::string write_host_file(int folder, const std::string& name, const std::string& bytes,
                            bool replace) {
  const int flags =
      O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | (replace ? O_TRUNC : O_EXCL);
  const int fd = openat(folder, name.c_str(), flags, 0666);
  if (fd < 0) {
    return std::string(std::strerror(errno)) + (errno == EEXIST ? " (-f replaces it)" : "");
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      close(fd);
      return std::strerror(error);
    }
    done += static_cast<std::size_t>(n);
  }
  return close(fd) == 0 ? "" : std::strerror(errno);
}

}  // namespace

bool Shell::do_get(const Args& args) {
  HostFlags flags;
  if (!read_host_flags(args, flags) || args.size() - flags.words != 2) {
    return fail("say 'get [-f] [--trim] NAME HOSTFILE'");
  }
  const std::string& name = args[flags.words];
  const std::string& host = args[flags.words + 1];
  std::string bytes;
  if (!file_bytes(name, bytes)) {
    return false;
  }
  if (flags.trim) {
    trim_last_block(bytes);
  }
  if (host == "-") {  // standard output, as cat gives it
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    return true;
  }
  const std::string failure = write_host_file(AT_FDCWD, host, bytes, flags.replace);
  if (!failure.empty()) {
    return fail("cannot write '" + host + "': " + failure);
  }
  std::printf("=> %zu\n", bytes.size());
  return true;
}

bool Shell::do_unpack(const Args& args) {
  HostFlags flags;
  if (!read_host_flags(args, flags) || args.size() - flags.words != 1) {
    return fail("say 'unpack [-f] [--trim] DIR'");
  }
  const std::string& folder_name = args[flags.words];
  // Every file of the table, read under one shared lock.
  struct File {
    int entry;
    std::string name;  // the raw name
    bool damaged;      // its ufid field is not its own
    std::string bytes;
  };
  std::vector<File> files;
  if (!with_image(Access::kRead, [&](DiskImage& image) {
        std::array<vdisk::Entry, L::kEntryCount> table;
        VDISK_TRY(vdisk::read_table(image, table));
        for (int i = 0; i < L::kEntryCount; ++i) {
          const vdisk::Entry& entry = table[static_cast<std::size_t>(i)];
          if (!entry.in_use()) {
            continue;
          }
          File file{i,
                    std::string(entry.name.begin(),
                                entry.name.begin() + static_cast<long>(entry.name_length())),
                    !vdisk::has_own_ufid(i, entry), ""};
          AppendBytes collect(file.bytes);
          VDISK_TRY(vdisk::read_contents(image, i, collect));
          files.push_back(std::move(file));
        }
        return Status::ok();
      })) {
    return false;
  }
  // The host names; a second file of one name is not unpacked, and a file
  // whose entry is damaged is named too.
  std::vector<std::string> hosts;
  std::vector<bool> wanted;
  for (const File& file : files) {
    std::array<char, vdisk::kHostNameSize> host;
    const bool escaped = vdisk::host_name(
        std::span(reinterpret_cast<const unsigned char*>(file.name.data()), file.name.size()),
        host);
    const bool again = std::find(hosts.begin(), hosts.end(), host.data()) != hosts.end();
    hosts.emplace_back(host.data());
    wanted.push_back(!again);
    const std::string entry = "entry " + std::to_string(file.entry);
    if (again) {
      std::printf("%s: a second file named %s; not unpacked\n", entry.c_str(), host.data());
    } else if (escaped) {
      std::printf("%s: its name is written as %s\n", entry.c_str(), host.data());
    }
    if (file.damaged) {
      std::printf("%s: its ufid field is damaged; its chain unpacked as the check reads it\n",
                  entry.c_str());
    }
  }
  if (mkdir(folder_name.c_str(), 0777) != 0 && errno != EEXIST) {
    return fail("cannot make '" + folder_name + "': " + std::strerror(errno));
  }
  const int folder = open(folder_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    return fail("cannot open '" + folder_name + "': " + std::strerror(errno));
  }
  // Every host file is checked before the first is written.
  bool clear = true;
  for (std::size_t k = 0; k < files.size(); ++k) {
    struct stat info;
    if (wanted[k] && !flags.replace &&
        fstatat(folder, hosts[k].c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      error(command_ + ": '" + folder_name + "/" + hosts[k] + "' is there (-f replaces it)");
      clear = false;
    }
  }
  int written = 0;
  for (std::size_t k = 0; clear && k < files.size(); ++k) {
    if (!wanted[k]) {
      continue;
    }
    std::string bytes = files[k].bytes;
    if (flags.trim) {
      trim_last_block(bytes);
    }
    const std::string failure = write_host_file(folder, hosts[k], bytes, flags.replace);
    if (!failure.empty()) {
      close(folder);
      std::string what = "cannot write '";
      what.append(folder_name).append("/").append(hosts[k]).append("': ").append(failure);
      return fail(what);
    }
    ++written;
  }
  close(folder);
  if (!clear) {
    return fail("nothing unpacked");
  }
  std::printf("=> %d\n", written);
  return true;
}

}  // namespace diskshell
