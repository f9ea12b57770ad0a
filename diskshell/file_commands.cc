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
  // Keeps the bytes of each block of the file, in order.
  class Collect final : public vdisk::ContentsSink {
   public:
    explicit Collect(std::string& bytes) : bytes_(bytes) {}
    ~Collect() = default;
    void block(int, std::span<const unsigned char> bytes) override {
      bytes_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }

   private:
    std::string& bytes_;
  } collect(bytes);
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

bool Shell::do_get(const Args& args) {
  const bool replace = args.size() == 3;
  if (replace && args[0] != "-f") {
    return fail("say 'get NAME HOSTFILE', or 'get -f NAME HOSTFILE' to replace the host file");
  }
  const std::string& name = args[replace ? 1 : 0];
  const std::string& host = args[replace ? 2 : 1];
  std::string bytes;
  if (!file_bytes(name, bytes)) {
    return false;
  }
  if (host == "-") {  // standard output, as cat gives it
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    return true;
  }
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | (replace ? O_TRUNC : O_EXCL);
  const int fd = open(host.c_str(), flags, 0666);
  if (fd < 0) {
    return fail("cannot write '" + host + "': " + std::strerror(errno) +
                (errno == EEXIST ? " (-f replaces it)" : ""));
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
      return fail("cannot write '" + host + "': " + std::strerror(error));
    }
    done += static_cast<std::size_t>(n);
  }
  if (close(fd) != 0) {
    return fail("cannot write '" + host + "': " + std::strerror(errno));
  }
  std::printf("=> %zu\n", bytes.size());
  return true;
}

}  // namespace diskshell
