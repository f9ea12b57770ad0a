// The mounted file system's operations over the library's C++ layers. Each
// request makes one Opening of the image (the image file under a
// write-back, as an operation of the C interface does), so it runs under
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
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contents.h"
#include "disk_image.h"
#include "file_table.h"
#include "layout.h"
#include "opening.h"
#include "resize.h"
#include "views.h"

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

Mount& mount() { return *static_cast<Mount*>(fuse_get_context()->private_data); }

// Whether the changes of the running request failed to reach the image.
// A request runs on one thread from start to end, so each thread has its
// own.
thread_local bool changes_lost = false;

// One request's opening of the image. At the end of the request its
// changes are sent to the image, whichever way the request returns; when
// they do not reach it, the request's changes are lost.
class RequestOpening {
 public:
  explicit RequestOpening(Access access) : opening_(access, options()) {}
  ~RequestOpening() { static_cast<void>(send()); }
  RequestOpening(const RequestOpening&) = delete;
  RequestOpening& operator=(const RequestOpening&) = delete;
  DiskImage& image() { return opening_.image(); }
  // Sends the changes made so far; false when they did not reach the image.
  bool send() {
    if (!opening_.finish().is_ok()) {
      changes_lost = true;
      return false;
    }
    return true;
  }

 private:
  static OpeningOptions options() {
    OpeningOptions options;
    options.path = mount().image.c_str();
    return options;
  }

  Opening opening_;
};

// A failed transfer of the image: the request fails with EIO.
constexpr int kIoError = -EIO;
#define VDISK_FS_TRY(expr) \
  do {                     \
    if (!(expr).is_ok()) { \
      return kIoError;     \
    }                      \
  } while (false)

// ------------------------------------------------------------ handles

// The bytes of a file that the mount removed while handles had it open,
// whole blocks as the image held them. Its blocks on the image were freed
// at the removal; its handles read and write these until the last of them
// is closed, and no other file can reach them.
using Removed = std::shared_ptr<std::string>;

// What an open file's handle (fi->fh) stands for: the file in use at
// `entry` under the raw name `name`, or, once the mount removed it, the
// bytes `removed`. No entry has a number of its own for the file it holds,
// so the name tells the file from one that another program made in the
// entry after removing it; a rename through the mount carries it along.
// The open flag of the entry is no part of it: that flag belongs to the
// library's other users, and the mount never reads or writes it.
struct Handle {
  int entry = -1;
  std::string name;
  Removed removed;
};

// The open handles, by fi->fh; a closed one is empty, and taken again.
// vdiskmount runs FUSE single-threaded: requests come one at a time.
std::vector<std::optional<Handle>> handles;

// A file removed while open stays, for libfuse, under a hidden name of
// this beginning (".fuse_hidden" and 16 hex digits: longer than any name
// of the table) until its last close, when libfuse unlinks that name.
constexpr std::string_view kHiddenPrefix = "/.fuse_hidden";
bool is_hidden(const char* path) {
  return path != nullptr && std::string_view(path).starts_with(kHiddenPrefix);
}
// The removed files by their hidden paths.
std::map<std::string, Removed> hidden;

std::uint64_t take_handle(Handle handle) {
  const auto free = std::find_if(handles.begin(), handles.end(),
                                 [](const std::optional<Handle>& h) { return !h.has_value(); });
  if (free != handles.end()) {
    *free = std::move(handle);
    return static_cast<std::uint64_t>(free - handles.begin());
  }
  handles.emplace_back(std::move(handle));
  return handles.size() - 1;
}

// The handle of `fi`, or null when there is none or it is not ours.
Handle* handle_of(const fuse_file_info* fi) {
  if (fi == nullptr || fi->fh >= handles.size() || !handles[fi->fh].has_value()) {
    return nullptr;
  }
  return &*handles[fi->fh];
}

std::string name_in(const Entry& entry) {
  return {entry.name.begin(),
          entry.name.begin() + static_cast<std::ptrdiff_t>(entry.name_length())};
}

// The raw name a path of the root names, or an error: ENOENT for a path
// below a file, ENAMETOOLONG past 12 bytes.
int name_of(const char* path, std::string& raw) {
  if (path == nullptr || path[0] != '/' || std::strchr(path + 1, '/') != nullptr) {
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

// The entry that holds the handle's file, or -ESTALE when another program
// removed the file: its entry is free or holds another name.
int entry_of(DiskImage& image, const Handle& handle, int& index) {
  Entry entry;
  VDISK_FS_TRY(read_entry(image, handle.entry, entry));
  if (!entry.in_use() || name_in(entry) != handle.name) {
    return -ESTALE;
  }
  index = handle.entry;
  return 0;
}

// A file the mount is deleting, and the copy of its bytes that the
// handles open on it are to keep.
struct Orphans {
  int entry = -1;
  std::string name;
  Removed bytes;
};

bool holds(const Handle& handle, int index, const std::string& name) {
  return !handle.removed && handle.entry == index && handle.name == name;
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

// Deletes the file at `index` named `raw` in the request's opening, its
// bytes copied first when a handle has it open or `keep` asks. The
// handles take the copy through give_removed, once the deletion has
// reached the image: until then the file is still there.
int remove_file(DiskImage& image, int index, const std::string& raw, bool keep, Orphans& orphans) {
  orphans = Orphans{index, raw, nullptr};
  if (keep || std::any_of(handles.begin(), handles.end(), [&](const std::optional<Handle>& h) {
        return h.has_value() && holds(*h, index, raw);
      })) {
    Collect contents;
    VDISK_FS_TRY(read_contents(image, index, contents));
    orphans.bytes = std::make_shared<std::string>(contents.bytes());
  }
  int result;
  VDISK_FS_TRY(delete_file(image, raw.c_str(), result));
  return result == 0 ? 0 : -ENOENT;
}

void give_removed(const Orphans& orphans) {
  for (std::optional<Handle>& handle : handles) {
    if (orphans.bytes && handle.has_value() && holds(*handle, orphans.entry, orphans.name)) {
      handle->removed = orphans.bytes;
    }
  }
}

// The removed file a request is on, by its handle or by the hidden path
// libfuse gives it, or null for a file on the image; -ENOENT in `error`
// for a hidden path that names none.
Removed removed_of(const Handle* handle, const char* path, int& error) {
  error = 0;
  if (handle != nullptr) {
    return handle->removed;
  }
  if (!is_hidden(path)) {
    return nullptr;
  }
  const auto found = hidden.find(path);
  if (found == hidden.end()) {
    error = -ENOENT;
    return nullptr;
  }
  return found->second;
}

// ------------------------------------------------------------ answers

// The size the file shows: its blocks, 64 bytes each.
int size_of(DiskImage& image, int index, off_t& size) {
  auto view = std::make_unique<ChainView>();
  VDISK_FS_TRY(view_chain(image, index, *view));
  size = static_cast<off_t>(view->blocks) * L::kBlockSize;
  return 0;
}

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

// Delivers bytes [offset, offset + size) of `bytes`, those there are.
int deliver(const std::string& bytes, char* buffer, size_t size, off_t offset) {
  if (offset >= static_cast<off_t>(bytes.size())) {
    return 0;
  }
  const std::size_t count = std::min(size, bytes.size() - static_cast<std::size_t>(offset));
  std::copy_n(bytes.data() + offset, count, buffer);
  if (mount().finish_read != nullptr) {
    mount().finish_read(std::span(buffer, count), offset);
  }
  return static_cast<int>(count);
}

// ------------------------------------------------------------ operations

int do_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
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
  const Handle* handle = handle_of(fi);
  if (fi == nullptr && std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (fi != nullptr && handle == nullptr) {
    return -EBADF;
  }
  st->st_mode = S_IFREG | (mount().read_only ? 0444 : 0644);
  st->st_blksize = L::kBlockSize;
  int error;
  if (const Removed removed = removed_of(handle, path, error); removed) {
    st->st_nlink = 0;  // in no folder any more
    st->st_size = static_cast<off_t>(removed->size());
  } else {
    if (error != 0) {
      return error;
    }
    RequestOpening opening(Access::kRead);
    int index;
    error = handle != nullptr ? entry_of(opening.image(), *handle, index)
                              : entry_of(opening.image(), path, index);
    if (error != 0) {
      return error;
    }
    st->st_nlink = 1;
    if (const int size_error = size_of(opening.image(), index, st->st_size); size_error != 0) {
      return size_error;
    }
  }
  st->st_blocks = st->st_size / 512 + (st->st_size % 512 != 0 ? 1 : 0);
  return 0;
}

// The root is the only folder: FUSE gives its path as null (nullpath_ok).
int do_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
  if (path != nullptr && std::strcmp(path, "/") != 0) {
    return -ENOTDIR;
  }
  RequestOpening opening(Access::kRead);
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

// A handle on the file at `index` for `fi`, once the request's changes
// have reached the image.
int open_handle(RequestOpening& opening, int index, fuse_file_info* fi) {
  Entry entry;
  VDISK_FS_TRY(read_entry(opening.image(), index, entry));
  if (!opening.send()) {
    return kIoError;
  }
  fi->fh = take_handle(Handle{index, name_in(entry), nullptr});
  fi->direct_io = 1;  // every read goes to the image, none to a page cache
  return 0;
}

int do_open(const char* path, fuse_file_info* fi) {
  const bool truncates = (fi->flags & O_TRUNC) != 0;
  if (((fi->flags & O_ACCMODE) != O_RDONLY || truncates) && mount().read_only) {
    return -EROFS;
  }
  // Opening writes nothing but the cut of O_TRUNC.
  RequestOpening opening(truncates ? Access::kReadWrite : Access::kRead);
  int index;
  if (const int error = entry_of(opening.image(), path, index); error != 0) {
    return error;
  }
  if (truncates) {
    Outcome outcome;
    VDISK_FS_TRY(resize_file(opening.image(), index, 0, outcome));
    if (const int error = error_of(outcome); error != 0) {
      return error;
    }
  }
  return open_handle(opening, index, fi);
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
  RequestOpening opening(Access::kReadWrite);
  int index;
  VDISK_FS_TRY(find_file(opening.image(), raw.c_str(), index));
  if (index >= 0) {
    // Another program made the file since the kernel looked: the library's
    // create would empty it, which an open with O_CREAT must not.
    if ((fi->flags & O_EXCL) != 0) {
      return -EEXIST;
    }
    if ((fi->flags & O_TRUNC) != 0) {
      Outcome outcome;
      VDISK_FS_TRY(resize_file(opening.image(), index, 0, outcome));
      if (const int error = error_of(outcome); error != 0) {
        return error;
      }
    }
    return open_handle(opening, index, fi);
  }
  int result = -1;
  VDISK_FS_TRY(create_file(opening.image(), raw.c_str(), result));
  if (result != 0) {
    return -ENOSPC;  // every entry of the table is in use
  }
  VDISK_FS_TRY(find_file(opening.image(), raw.c_str(), index));
  if (index < 0) {
    return kIoError;
  }
  return open_handle(opening, index, fi);
}

// Closing touches nothing on the image: the handle was the mount's own.
int do_release(const char*, fuse_file_info* fi) {
  if (handle_of(fi) != nullptr) {
    handles[fi->fh].reset();
  }
  return 0;
}

int do_read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  const Handle* handle = handle_of(fi);
  if (handle == nullptr) {
    return -EBADF;
  }
  if (handle->removed) {
    return deliver(*handle->removed, buffer, size, offset);
  }
  RequestOpening opening(Access::kRead);
  int index;
  if (const int error = entry_of(opening.image(), *handle, index); error != 0) {
    return error;
  }
  Collect contents;
  VDISK_FS_TRY(read_contents(opening.image(), index, contents));
  return deliver(contents.bytes(), buffer, size, offset);
}

int do_write(const char*, const char* data, size_t size, off_t offset, fuse_file_info* fi) {
  if (const int error = refuse_in_read_only(); error != 0) {
    return error;
  }
  const Handle* handle = handle_of(fi);
  if (handle == nullptr) {
    return -EBADF;
  }
  const std::span bytes(reinterpret_cast<const unsigned char*>(data), size);
  int written = -1;
  Outcome outcome;
  if (handle->removed) {
    outcome = write_bytes(*handle->removed, bytes, offset, written);
  } else {
    RequestOpening opening(Access::kReadWrite);
    int index;
    if (const int error = entry_of(opening.image(), *handle, index); error != 0) {
      return error;
    }
    VDISK_FS_TRY(write_at(opening.image(), index, bytes, offset, written, outcome));
  }
  // A write that ran out of room part way stores what fitted and says so.
  const int error = error_of(outcome);
  return error != 0 ? error : written;
}

int do_truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (const int error = refuse_in_read_only(); error != 0) {
    return error;
  }
  const Handle* handle = handle_of(fi);
  if (fi != nullptr && handle == nullptr) {
    return -EBADF;
  }
  int error;
  if (const Removed removed = removed_of(handle, path, error); removed) {
    return error_of(resize_bytes(*removed, size));
  }
  if (error != 0) {
    return error;
  }
  RequestOpening opening(Access::kReadWrite);
  int index;
  error = handle != nullptr ? entry_of(opening.image(), *handle, index)
                            : entry_of(opening.image(), path, index);
  if (error != 0) {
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
  if (is_hidden(path)) {
    // The last close of a removed file: its bytes go.
    return hidden.erase(path) == 1 ? 0 : -ENOENT;
  }
  std::string raw;
  if (const int error = name_of(path, raw); error != 0) {
    return error;
  }
  RequestOpening opening(Access::kReadWrite);
  int index;
  VDISK_FS_TRY(find_file(opening.image(), raw.c_str(), index));
  if (index < 0) {
    return -ENOENT;
  }
  Orphans orphans;
  if (const int error = remove_file(opening.image(), index, raw, false, orphans); error != 0) {
    return error;
  }
  if (!opening.send()) {
    return kIoError;
  }
  give_removed(orphans);
  return 0;
}

int do_rename(const char* from, const char* to, unsigned int flags) {
  if (const int error = refuse_in_read_only(); error != 0) {
    return error;
  }
  if ((flags & RENAME_EXCHANGE) != 0) {
    return -EINVAL;
  }
  if (is_hidden(from)) {
    return -EPERM;  // a removed file has no entry to come back to
  }
  std::string old_name;
  if (const int error = name_of(from, old_name); error != 0) {
    return error;
  }
  const bool hides = is_hidden(to);
  std::string new_name;
  if (!hides) {
    if (const int error = name_of(to, new_name); error != 0) {
      return error;
    }
    if (new_name.empty()) {
      return -EINVAL;
    }
  }
  RequestOpening opening(Access::kReadWrite);
  int source;
  VDISK_FS_TRY(find_file(opening.image(), old_name.c_str(), source));
  if (source < 0) {
    return -ENOENT;
  }
  Orphans orphans;
  if (hides) {
    // libfuse hides a file removed while open: for the image, it is gone.
    if (const int error = remove_file(opening.image(), source, old_name, true, orphans);
        error != 0) {
      return error;
    }
    if (!opening.send()) {
      return kIoError;
    }
    give_removed(orphans);
    hidden[to] = orphans.bytes;
    return 0;
  }
  int target;
  VDISK_FS_TRY(find_file(opening.image(), new_name.c_str(), target));
  if (target == source) {
    return 0;
  }
  if (target >= 0) {
    if ((flags & RENAME_NOREPLACE) != 0) {
      return -EEXIST;
    }
    // The target goes first, as rename replaces it; both go in one sending.
    if (const int error = remove_file(opening.image(), target, new_name, false, orphans);
        error != 0) {
      return error;
    }
  }
  int result;
  VDISK_FS_TRY(rename_file(opening.image(), old_name.c_str(), new_name.c_str(), result));
  if (result != 0) {
    return kIoError;
  }
  if (!opening.send()) {
    return kIoError;
  }
  give_removed(orphans);
  for (std::optional<Handle>& handle : handles) {
    if (handle.has_value() && holds(*handle, source, old_name)) {
      handle->name = new_name;
    }
  }
  return 0;
}

int do_statfs(const char*, struct statvfs* st) {
  RequestOpening opening(Access::kRead);
  SpaceReport report;
  VDISK_FS_TRY(space_report(opening.image(), report));
  std::memset(st, 0, sizeof *st);
  st->f_bsize = L::kBlockSize;
  st->f_frsize = L::kBlockSize;
  st->f_blocks = L::kSlotBlockCount;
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
  // A file removed while open is renamed to a hidden name, which the mount
  // takes for its removal, and unlinked at its last close: so fstat and the
  // other calls on its descriptors reach it until then.
  config->hard_remove = 0;
  // The requests on an open file go by its handle, never by a path.
  config->nullpath_ok = 1;
  return fuse_get_context()->private_data;
}

// A request that changes the image, answered with EIO when its changes
// could not be sent at its end.
template <auto request>
struct FailingWhenChangesAreLost;
template <typename... Args, int (*request)(Args...)>
struct FailingWhenChangesAreLost<request> {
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
    ops.open = FailingWhenChangesAreLost<do_open>::call;
    ops.create = FailingWhenChangesAreLost<do_create>::call;
    ops.release = do_release;
    ops.read = do_read;
    ops.write = FailingWhenChangesAreLost<do_write>::call;
    ops.truncate = FailingWhenChangesAreLost<do_truncate>::call;
    ops.unlink = FailingWhenChangesAreLost<do_unlink>::call;
    ops.rename = FailingWhenChangesAreLost<do_rename>::call;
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
