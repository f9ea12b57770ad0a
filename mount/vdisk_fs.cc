// The mounted file system's operations over the library's C++ layers. Each
// request makes one opening of the image (a PosixDiskImage under a
// WriteBack, as an operation of the C interface does), so it runs under
// the image's lock and sees what any other process wrote before it; the
// kernel keeps no cache of ours (vdiskmount turns its caches off).
#include "vdisk_fs.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "contents.h"
#include "disk_image.h"
#include "file_table.h"
#include "layout.h"
#include "resize.h"
#include "views.h"
#include "write_back.h"

namespace vdisk::mount {

namespace L = vdisk::layout;

std::string shown_name(std::span<const unsigned char> raw) {
  if (raw.empty()) {
    return "\\x00";
  }
  std::string shown;
  for (const unsigned char c : raw) {
    if (c >= 0x20 && c < 0x7f && c != '/' && c != '\\') {
      shown += static_cast<char>(c);
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      shown += escape;
    }
  }
  return shown;
}

std::string raw_name(const std::string& shown) {
  std::string raw;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    unsigned value;
    if (shown[i] == '\\' && i + 3 < shown.size() && shown[i + 1] == 'x' &&
        std::isxdigit(static_cast<unsigned char>(shown[i + 2])) != 0 &&
        std::isxdigit(static_cast<unsigned char>(shown[i + 3])) != 0 &&
        std::sscanf(shown.substr(i + 2, 2).c_str(), "%2x", &value) == 1) {
      if (value != 0) {  // \x00 is the empty name
        raw += static_cast<char>(value);
      }
      i += 3;
    } else {
      raw += shown[i];
    }
  }
  return raw;
}

namespace {

// The handles open on each entry: the library's open flag is set at the
// first and cleared at the last release. Requests come one at a time.
std::array<int, L::kEntryCount> handles{};

Mount& mount() { return *static_cast<Mount*>(fuse_get_context()->private_data); }

// Whether the changes of the running request failed to reach the image.
// A request runs on one thread from start to end, so each thread has its
// own.
thread_local bool changes_lost = false;

// One request's opening of the image. At the end of the request its
// changes are sent to the image, whichever way the request returns.
class Opening {
 public:
  explicit Opening(Access access) : disk_(access, nullptr, mount().image.c_str()), image_(disk_) {}
  ~Opening() {
    if (!image_.flush().is_ok()) {
      changes_lost = true;
    }
  }
  Opening(const Opening&) = delete;
  Opening& operator=(const Opening&) = delete;
  DiskImage& image() { return image_; }

 private:
  PosixDiskImage disk_;
  WriteBack image_;
};

// A failed transfer of the image: the request fails with EIO.
constexpr int kIoError = -EIO;
#define VDISK_FS_TRY(expr) \
  do {                     \
    if (!(expr).is_ok()) { \
      return kIoError;     \
    }                      \
  } while (false)

// The raw name a path of the root names, or an error: ENOENT for a path
// below a file, ENAMETOOLONG past 12 bytes.
int name_of(const char* path, std::string& raw) {
  if (path[0] != '/' || std::strchr(path + 1, '/') != nullptr) {
    return -ENOENT;
  }
  raw = raw_name(path + 1);
  return raw.size() > L::kNameSize ? -ENAMETOOLONG : 0;
}

// The entry of the file that `path` names, or -ENOENT / -ENAMETOOLONG.
int entry_of(DiskImage& image, const char* path, int& index) {
  std::string raw;
  if (const int error = name_of(path, raw); error != 0) {
    return error;
  }
  if (!find_file(image, raw.c_str(), index).is_ok()) {
    return kIoError;
  }
  return index < 0 ? -ENOENT : 0;
}

// The size the file shows: its blocks, 64 bytes each.
int size_of(DiskImage& image, int index, off_t& size) {
  auto view = std::make_unique<ChainView>();
  VDISK_FS_TRY(view_chain(image, index, *view));
  size = static_cast<off_t>(view->blocks) * L::kBlockSize;
  return 0;
}

// The file's bytes, all of them.
class Collect final : public ContentsSink {
 public:
  ~Collect() = default;
  void block(int, std::span<const unsigned char> bytes) override {
    bytes_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

int refuse_in_read_only() { return mount().read_only ? -EROFS : 0; }

// The error of a write or a resize that did not go as asked; 0 for kDone.
int error_of(Outcome outcome) {
  switch (outcome) {
    case Outcome::kDone:
      return 0;
    case Outcome::kNoFile:
      return kIoError;  // the library refuses the entry: it is damaged
    case Outcome::kTooLarge:
      return -EFBIG;  // past the largest file, as POSIX answers
    case Outcome::kNoRoom:
      return -ENOSPC;
    case Outcome::kInvalid:
      return -EINVAL;
  }
  return kIoError;
}

// ------------------------------------------------------------ operations

int do_getattr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  struct stat image_file {};
  if (::stat(mount().image.c_str(), &image_file) != 0) {
    return kIoError;
  }
  st->st_uid = mount().uid;
  st->st_gid = mount().gid;
  st->st_atim = image_file.st_atim;
  st->st_mtim = image_file.st_mtim;
  st->st_ctim = image_file.st_ctim;
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  Opening opening(Access::kRead);
  int index;
  if (const int error = entry_of(opening.image(), path, index); error != 0) {
    return error;
  }
  st->st_mode = S_IFREG | (mount().read_only ? 0444 : 0644);
  st->st_nlink = 1;
  st->st_blksize = L::kBlockSize;
  if (const int error = size_of(opening.image(), index, st->st_size); error != 0) {
    return error;
  }
  st->st_blocks = st->st_size / 512 + (st->st_size % 512 != 0 ? 1 : 0);
  return 0;
}

int do_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) {
    return -ENOTDIR;
  }
  Opening opening(Access::kRead);
  std::array<Entry, L::kEntryCount> entries;
  VDISK_FS_TRY(read_table(opening.image(), entries));
  fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const Entry& entry : entries) {
    if (entry.in_use()) {
      const std::string name = shown_name(std::span(entry.name).first(entry.name_length()));
      fill(buffer, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
  }
  return 0;
}

// Opens the file at `index` for a handle: the library's open at the first.
int take_handle(DiskImage& image, int index, fuse_file_info* fi) {
  if (handles[index] == 0) {
    Entry entry;
    VDISK_FS_TRY(read_entry(image, index, entry));
    const std::string name(entry.name.begin(),
                           entry.name.begin() + static_cast<std::ptrdiff_t>(entry.name_length()));
    int ufid = 0;
    VDISK_FS_TRY(open_file(image, name.c_str(), ufid));
    if (ufid == 0) {
      return -ENOENT;
    }
  }
  ++handles[index];
  fi->fh = static_cast<std::uint64_t>(index);
  fi->direct_io = 1;  // every read goes to the image, none to a page cache
  return 0;
}

int do_open(const char* path, fuse_file_info* fi) {
  const bool writes = (fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC) != 0;
  if (writes && mount().read_only) {
    return -EROFS;
  }
  Opening opening(mount().read_only ? Access::kRead : Access::kReadWrite);
  int index;
  if (const int error = entry_of(opening.image(), path, index); error != 0) {
    return error;
  }
  if (mount().read_only) {
    fi->fh = static_cast<std::uint64_t>(index);
    fi->direct_io = 1;
    return 0;
  }
  if ((fi->flags & O_TRUNC) != 0) {
    Entry entry;
    VDISK_FS_TRY(read_entry(opening.image(), index, entry));
    int result;
    VDISK_FS_TRY(truncate_file(opening.image(), entry.ufid, 0, result));
  }
  return take_handle(opening.image(), index, fi);
}

int do_create(const char* path, mode_t, fuse_file_info* fi) {
  if (const int error = refuse_in_read_only(); error != 0) {
    return error;
  }
  std::string raw;
  if (const int error = name_of(path, raw); error != 0) {
    return error;
  }
  if (raw.empty()) {
    return -EINVAL;
  }
  Opening opening(Access::kReadWrite);
  int result = -1;
  VDISK_FS_TRY(create_file(opening.image(), raw.c_str(), result));
  if (result != 0) {
    return -ENOSPC;  // every entry of the table is in use
  }
  int index;
  VDISK_FS_TRY(find_file(opening.image(), raw.c_str(), index));
  if (index < 0) {
    return kIoError;
  }
  return take_handle(opening.image(), index, fi);
}

int do_release(const char*, fuse_file_info* fi) {
  const int index = static_cast<int>(fi->fh);
  if (mount().read_only || handles[index] == 0 || --handles[index] > 0) {
    return 0;
  }
  Opening opening(Access::kReadWrite);
  Entry entry;
  VDISK_FS_TRY(read_entry(opening.image(), index, entry));
  int result;
  VDISK_FS_TRY(close_file(opening.image(), entry.ufid, result));
  return 0;
}

int do_read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info*) {
  Opening opening(Access::kRead);
  int index;
  if (const int error = entry_of(opening.image(), path, index); error != 0) {
    return error;
  }
  Collect contents;
  VDISK_FS_TRY(read_contents(opening.image(), index, contents));
  const std::string& bytes = contents.bytes();
  if (offset >= static_cast<off_t>(bytes.size())) {
    return 0;
  }
  const std::size_t count = std::min(size, bytes.size() - static_cast<std::size_t>(offset));
  std::copy_n(bytes.data() + offset, count, buffer);
  finish_read(std::span(buffer, count), offset);
  return static_cast<int>(count);
}

int do_write(const char* path, const char* data, size_t size, off_t offset, fuse_file_info*) {
  if (const int error = refuse_in_read_only(); error != 0) {
    return error;
  }
  Opening opening(Access::kReadWrite);
  int index;
  if (const int error = entry_of(opening.image(), path, index); error != 0) {
    return error;
  }
  int written = -1;
  Outcome outcome;
  VDISK_FS_TRY(write_at(opening.image(), index,
                        std::span(reinterpret_cast<const unsigned char*>(data), size), offset,
                        written, outcome));
  // A write that ran out of room part way stores what fitted and says so.
  const int error = error_of(outcome);
  return error != 0 ? error : written;
}

int do_truncate(const char* path, off_t size, fuse_file_info*) {
  if (const int error = refuse_in_read_only(); error != 0) {
    return error;
  }
  Opening opening(Access::kReadWrite);
  int index;
  if (const int error = entry_of(opening.image(), path, index); error != 0) {
    return error;
  }
  Outcome outcome;
  VDISK_FS_TRY(resize_file(opening.image(), index, size, outcome));
  return error_of(outcome);
}

int do_unlink(const char* path) {
  if (const int error = refuse_in_read_only(); error != 0) {
    return error;
  }
  std::string raw;
  if (const int error = name_of(path, raw); error != 0) {
    return error;
  }
  Opening opening(Access::kReadWrite);
  int index;
  VDISK_FS_TRY(find_file(opening.image(), raw.c_str(), index));
  if (index < 0) {
    return -ENOENT;
  }
  int result;
  VDISK_FS_TRY(delete_file(opening.image(), raw.c_str(), result));
  handles[index] = 0;
  return result == 0 ? 0 : -ENOENT;
}

int do_rename(const char* from, const char* to, unsigned int flags) {
  if (const int error = refuse_in_read_only(); error != 0) {
    return error;
  }
  if ((flags & RENAME_EXCHANGE) != 0) {
    return -EINVAL;
  }
  std::string old_name;
  std::string new_name;
  if (const int error = name_of(from, old_name); error != 0) {
    return error;
  }
  if (const int error = name_of(to, new_name); error != 0) {
    return error;
  }
  if (new_name.empty()) {
    return -EINVAL;
  }
  Opening opening(Access::kReadWrite);
  int source;
  int target;
  VDISK_FS_TRY(find_file(opening.image(), old_name.c_str(), source));
  VDISK_FS_TRY(find_file(opening.image(), new_name.c_str(), target));
  if (source < 0) {
    return -ENOENT;
  }
  if (target == source) {
    return 0;
  }
  if (target >= 0) {
    if ((flags & RENAME_NOREPLACE) != 0) {
      return -EEXIST;
    }
    // The target goes first, as rename replaces it.
    int result;
    VDISK_FS_TRY(delete_file(opening.image(), new_name.c_str(), result));
    handles[target] = 0;
  }
  int result;
  VDISK_FS_TRY(rename_file(opening.image(), old_name.c_str(), new_name.c_str(), result));
  return result == 0 ? 0 : kIoError;
}

int do_statfs(const char*, struct statvfs* st) {
  Opening opening(Access::kRead);
  SpaceReport report;
  VDISK_FS_TRY(space_report(opening.image(), report));
  std::memset(st, 0, sizeof *st);
  st->f_bsize = L::kBlockSize;
  st->f_frsize = L::kBlockSize;
  st->f_blocks = L::kLastSlotBlock - L::kFirstDataBlock + 1;  // the blocks a slot can record
  st->f_bfree = static_cast<fsblkcnt_t>(report.free_slot_blocks);
  st->f_bavail = st->f_bfree;
  st->f_files = L::kEntryCount;
  st->f_ffree = static_cast<fsfilcnt_t>(report.free_entries);
  st->f_favail = st->f_ffree;
  st->f_namemax = L::kNameSize;
  return 0;
}

// What the format cannot hold.
int do_mkdir(const char*, mode_t) { return -EPERM; }
int do_mknod(const char*, mode_t, dev_t) { return -EPERM; }
int do_symlink(const char*, const char*) { return -EPERM; }
int do_link(const char*, const char*) { return -EPERM; }
int do_rmdir(const char*) { return -ENOTDIR; }
int do_chmod(const char*, mode_t, fuse_file_info*) { return -EPERM; }
int do_chown(const char*, uid_t, gid_t, fuse_file_info*) { return -EPERM; }
// A file's times are the image file's own: setting them changes nothing,
// so that touch and cp work.
int do_utimens(const char*, const timespec*, fuse_file_info*) { return 0; }

void* do_init(fuse_conn_info*, fuse_config* config) {
  // Nothing is kept in the kernel: another process's change through the
  // library shows at the next request.
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  config->direct_io = 1;
  config->kernel_cache = 0;
  config->hard_remove = 1;
  return fuse_get_context()->private_data;
}

// A request that changes the image, answered with EIO when its changes
// could not be sent at its end.
template <auto request>
struct Sent;
template <typename... Args, int (*request)(Args...)>
struct Sent<request> {
  static int call(Args... args) {
    changes_lost = false;
    const int answer = request(args...);
    return answer >= 0 && changes_lost ? kIoError : answer;
  }
};

}  // namespace

const fuse_operations& operations() {
  static const fuse_operations kOperations = [] {
    fuse_operations ops{};
    ops.getattr = do_getattr;
    ops.readdir = do_readdir;
    ops.open = Sent<do_open>::call;
    ops.create = Sent<do_create>::call;
    ops.release = Sent<do_release>::call;
    ops.read = do_read;
    ops.write = Sent<do_write>::call;
    ops.truncate = Sent<do_truncate>::call;
    ops.unlink = Sent<do_unlink>::call;
    ops.rename = Sent<do_rename>::call;
    ops.statfs = do_statfs;
    ops.mkdir = do_mkdir;
    ops.mknod = do_mknod;
    ops.symlink = do_symlink;
    ops.link = do_link;
    ops.rmdir = do_rmdir;
    ops.chmod = do_chmod;
    ops.chown = do_chown;
    ops.utimens = do_utimens;
    ops.init = do_init;
    return ops;
  }();
  return kOperations;
}

}  // namespace vdisk::mount
