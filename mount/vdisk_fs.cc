// The mounted file system's operations over the library's C++ layers, on
// FUSE's low-level interface. Each request makes one Opening over the image
// file that the daemon holds (the file under a write-back, as an operation
// of the C interface does), so it runs under the image's lock and sees what
// any other process wrote before it. The kernel keeps next to nothing of
// the files: their names time out at once, their attributes within two
// ticks of its clock (Mount::attr_timeout), and their bytes go by direct
// I/O. Only the root folder's attributes are kept longer, since only the
// daemon changes them.
#include "vdisk_fs.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "contents.h"
#include "disk_image.h"
#include "file_table.h"
#include "inodes.h"
#include "layout.h"
#include "opening.h"
#include "resize.h"
#include "views.h"

namespace vdisk::mount {

namespace L = vdisk::layout;

std::string shown_name(std::span<const unsigned char> raw) {
  std::array<char, vdisk::kHostNameSize> shown;
  vdisk::host_name(raw, shown);
  return shown.data();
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

// The mount of this daemon, from the session's user data at init.
Mount* the_mount = nullptr;
Mount& mount() { return *the_mount; }

// How long the kernel may keep the root folder's attributes. Nothing but
// the daemon changes them (its times), and the kernel forgets them itself
// after each create, remove or rename that it sends, and takes the new
// ones from the answer to a change of their own.
constexpr double kFolderTimeout = 24 * 60 * 60;

// How long the kernel may keep a file's attributes (Mount::attr_timeout):
// by default the shortest it keeps anything. A name is looked up again at
// every use (its timeout is 0), and each lookup answers with the attributes
// just read from the image: so a call that names the file (stat, open,
// ls -l) sees them as the image holds them during that call, and the
// kernel takes them from that lookup rather than asking again for the same
// call (the check of the permissions at an open, the stat after the
// lookup). Only fstat of a descriptor opened earlier may show attributes
// read up to two ticks before, when another program changed the file
// meanwhile; the kernel forgets them itself at each write or truncate that
// it sends.
double file_timeout() { return mount().attr_timeout; }

// Whether the changes of the running request failed to reach the image.
// The daemon runs one request at a time.
bool changes_lost = false;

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
    options.held = mount().file;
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

// Runs `work`, a request that may change the image, and gives its answer,
// or EIO when its changes could not be sent at its end.
template <typename Work>
int changing(Work&& work) {
  changes_lost = false;
  const int answer = work();
  return answer >= 0 && changes_lost ? kIoError : answer;
}

// ------------------------------------------------------------ times

// The format has no times: the daemon keeps them, from the image file's
// modification time at the mount (or when it first sees a file that
// another program made), and sets them as the mount changes things.
struct Times {
  timespec access{};
  timespec modify{};
  timespec change{};
};

timespec now() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

Times all_at(timespec t) { return {t, t, t}; }

Times image_times() {
  struct stat st {};
  return all_at(::stat(mount().image.c_str(), &st) == 0 ? st.st_mtim : now());
}

void modified(Times& times) { times.modify = times.change = now(); }

// The times a setattr asks for; the change time becomes now, as any change
// of attributes makes it, unless the request names one.
void set_times(Times& times, const struct stat& attr, int to_set) {
  const timespec t = now();
  if ((to_set & FUSE_SET_ATTR_ATIME_NOW) != 0) {
    times.access = t;
  } else if ((to_set & FUSE_SET_ATTR_ATIME) != 0) {
    times.access = attr.st_atim;
  }
  if ((to_set & FUSE_SET_ATTR_MTIME_NOW) != 0) {
    times.modify = t;
  } else if ((to_set & FUSE_SET_ATTR_MTIME) != 0) {
    times.modify = attr.st_mtim;
  }
  times.change = (to_set & FUSE_SET_ATTR_CTIME) != 0 ? attr.st_ctim : t;
}

Times folder_times;

// ------------------------------------------------------------ files

// The bytes of a file that the mount removed while handles had it open,
// whole blocks as the image held them. Its blocks on the image were freed
// at the removal; its handles read and write these until the last of them
// is closed, and no other file can reach them.
using Removed = std::shared_ptr<std::string>;

// A file the daemon knows, by the number the kernel knows it by: the file
// in use at `entry` under the raw name `name`, or, once it left the image,
// nothing there (entry -1) and, when the mount removed it while open, the
// bytes `removed`. No entry has a number of its own for the file it holds,
// so the name tells the file from one that another program made in the
// entry after removing it; a rename through the mount carries it along.
// The open flag of the entry is no part of it: that flag belongs to the
// library's other users, and the mount never reads or writes it.
struct Node {
  fuse_ino_t ino = 0;
  int entry = -1;
  std::string name;
  Removed removed;
  std::uint64_t lookups = 0;  // the kernel's references, which it forgets
  int opens = 0;              // the open handles (fi->fh is the number)
  Times times;
};

// The nodes by number: one for each file in use that the daemon has seen,
// kept for its times, and those that left the image while the kernel
// still refers to them.
std::map<fuse_ino_t, Node> nodes;
fuse_ino_t next_ino = FUSE_ROOT_ID + 1;

Node* node_of(fuse_ino_t ino) {
  const auto found = nodes.find(ino);
  return found == nodes.end() ? nullptr : &found->second;
}

// Forgets a node that nothing refers to any more and that has no file on
// the image.
void drop_if_unused(fuse_ino_t ino) {
  const Node* node = node_of(ino);
  if (node != nullptr && node->entry < 0 && node->lookups == 0 && node->opens == 0) {
    nodes.erase(ino);
  }
}

// The file at `index` left the image: so it is for each node there.
void leave_entry(int index) {
  std::vector<fuse_ino_t> left;
  for (auto& [ino, node] : nodes) {
    if (node.entry == index) {
      node.entry = -1;
      left.push_back(ino);
    }
  }
  for (const fuse_ino_t ino : left) {
    drop_if_unused(ino);
  }
}

// The node of the file in use at `index` named `raw`, made when the daemon
// sees it for the first time, with `times` or the image file's. A node of
// another name there held a file that is gone.
Node& node_at(int index, const std::string& raw, const std::optional<Times>& times = {}) {
  for (auto& [ino, node] : nodes) {
    if (node.entry == index && node.name == raw) {
      return node;
    }
  }
  leave_entry(index);
  const fuse_ino_t ino = next_ino++;
  Node& node = nodes[ino];
  node.ino = ino;
  node.entry = index;
  node.name = raw;
  node.times = times ? *times : image_times();
  return node;
}

// The node of the file at `index` named `raw`, or null when the daemon has
// none: no handle can have it open.
Node* known_node_at(int index, const std::string& raw) {
  for (auto& [ino, node] : nodes) {
    if (node.entry == index && node.name == raw) {
      return &node;
    }
  }
  return nullptr;
}

std::string name_in(const Entry& entry) {
  return {entry.name.begin(),
          entry.name.begin() + static_cast<std::ptrdiff_t>(entry.name_length())};
}

// The raw name of a name in the root, or -ENAMETOOLONG past 12 bytes.
int name_of(const char* name, std::string& raw) {
  raw = raw_name(name);
  return raw.size() > L::kNameSize ? -ENAMETOOLONG : 0;
}

// 0 when `node`'s file is still in its entry under its name, or `gone`
// when it left the image (another program removed it: its entry is free
// or holds another name, and the node leaves the image too).
int check_on_image(DiskImage& image, Node& node, int gone) {
  if (node.entry < 0) {
    return gone;
  }
  Entry entry;
  VDISK_FS_TRY(read_entry(image, node.entry, entry));
  if (!entry.in_use() || name_in(entry) != node.name) {
    node.entry = -1;
    return gone;
  }
  return 0;
}

// The file's bytes, all of them.
class Collect final : public ContentsSink {
 public:
  ~Collect() = default;
  void block(int, std::span<const unsigned char> bytes) override {
    bytes_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  std::string& bytes() { return bytes_; }

 private:
  std::string bytes_;
};

// Deletes the file at `index` named `raw` in the request's opening, its
// bytes copied into `kept` first when `keep`: a handle has it open. The
// node takes the copy once the deletion has reached the image: until then
// the file is still there.
int remove_file(DiskImage& image, int index, const std::string& raw, bool keep, Removed& kept) {
  kept = nullptr;
  if (keep) {
    Collect contents;
    VDISK_FS_TRY(read_contents(image, index, contents));
    kept = std::make_shared<std::string>(std::move(contents.bytes()));
  }
  int result;
  VDISK_FS_TRY(delete_file(image, raw.c_str(), result));
  return result == 0 ? 0 : -ENOENT;
}

// The removed file at `index` has left the image: its node, if any, keeps
// `kept` for its handles and its change time becomes now.
void removed_from_image(Node* node, const Removed& kept) {
  if (node == nullptr) {
    return;
  }
  node->entry = -1;
  node->removed = node->opens > 0 ? kept : nullptr;
  node->times.change = now();
  drop_if_unused(node->ino);
}

// ------------------------------------------------------------ answers

// The size the file shows: its blocks, 64 bytes each.
int size_of(DiskImage& image, int index, off_t& size) {
  Chain chain;
  int blocks;
  VDISK_FS_TRY(walk_entry_chain(image, index, chain));
  VDISK_FS_TRY(count_listed_slots(image, chain, blocks));
  size = static_cast<off_t>(blocks) * L::kBlockSize;
  return 0;
}

mode_t file_mode() { return mount().read_only ? 0444 : 0644; }
constexpr mode_t kFolderMode = 0755;

void fill_folder(struct stat& st) {
  st = {};
  st.st_ino = FUSE_ROOT_ID;
  st.st_mode = S_IFDIR | kFolderMode;
  st.st_nlink = 2;
  st.st_uid = mount().uid;
  st.st_gid = mount().gid;
  st.st_atim = folder_times.access;
  st.st_mtim = folder_times.modify;
  st.st_ctim = folder_times.change;
}

void fill_file(const Node& node, off_t size, struct stat& st) {
  st = {};
  st.st_ino = node.ino;
  st.st_mode = S_IFREG | file_mode();
  st.st_nlink = node.entry >= 0 ? 1 : 0;  // a removed file is in no folder
  st.st_uid = mount().uid;
  st.st_gid = mount().gid;
  st.st_size = size;
  st.st_blksize = L::kBlockSize;
  st.st_blocks = size / 512 + (size % 512 != 0 ? 1 : 0);
  st.st_atim = node.times.access;
  st.st_mtim = node.times.modify;
  st.st_ctim = node.times.change;
}

// The attributes of `node` now: of its kept bytes, or of its file on the
// image, read in `image`; `gone` when that left the image.
int attributes_of(DiskImage* image, Node& node, int gone, struct stat& st) {
  off_t size = 0;
  if (node.removed) {
    size = static_cast<off_t>(node.removed->size());
  } else {
    if (image == nullptr) {
      return gone;
    }
    if (const int error = check_on_image(*image, node, gone); error != 0) {
      return error;
    }
    if (const int error = size_of(*image, node.entry, size); error != 0) {
      return error;
    }
  }
  fill_file(node, size, st);
  return 0;
}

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

// Bytes [offset, offset + size) of `bytes`, those there are, as the read
// delivers them.
std::string deliver(const std::string& bytes, size_t size, off_t offset) {
  if (offset < 0 || offset >= static_cast<off_t>(bytes.size())) {
    return {};
  }
  const std::size_t count = std::min(size, bytes.size() - static_cast<std::size_t>(offset));
  std::string out = bytes.substr(static_cast<std::size_t>(offset), count);
  if (mount().finish_read != nullptr) {
    mount().finish_read(std::span(out.data(), out.size()), offset);
  }
  return out;
}

fuse_entry_param entry_of(const Node& node, const struct stat& st) {
  fuse_entry_param e{};
  e.ino = node.ino;
  e.attr = st;
  e.attr_timeout = file_timeout();
  e.entry_timeout = 0;  // another program may remove or rename it at any time
  return e;
}

// Whether a setattr asks for an owner, a group or a mode that the mount
// cannot show, the format having none: one other than the mounting user's,
// or a mode other than `shown`. On a mount that no other user can reach (no
// allow_other), a mode that only takes permissions from the group and
// others asks for nothing that matters (rsync makes its temporary files
// 0600 before it gives them their mode).
bool asks_for_new_owner_or_mode(const struct stat& attr, int to_set, mode_t shown) {
  const mode_t mode = attr.st_mode & 07777;
  const bool narrower = (mode & ~shown) == 0 && (mode & S_IRWXU) == (shown & S_IRWXU);
  return ((to_set & FUSE_SET_ATTR_MODE) != 0 && mode != shown && (mount().shared || !narrower)) ||
         ((to_set & FUSE_SET_ATTR_UID) != 0 && attr.st_uid != mount().uid) ||
         ((to_set & FUSE_SET_ATTR_GID) != 0 && attr.st_gid != mount().gid);
}

void reply_error(fuse_req_t req, int error) { fuse_reply_err(req, -error); }

// ------------------------------------------------------------ operations

void do_init(void* userdata, fuse_conn_info* conn) {
  the_mount = static_cast<Mount*>(userdata);
  // Writes go to the image at once, each in its request.
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  // The files and the folder take the image file's time at the mount.
  const Times at_mount = image_times();
  folder_times = at_mount;
  RequestOpening opening(Access::kRead);
  std::array<Entry, L::kEntryCount> entries;
  if (read_table(opening.image(), entries).is_ok()) {
    for (int i = 0; i < L::kEntryCount; ++i) {
      if (entries[i].in_use()) {
        node_at(i, name_in(entries[i]), at_mount);
      }
    }
  }
}

void do_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (parent != FUSE_ROOT_ID) {
    return reply_error(req, -ENOTDIR);
  }
  std::string raw;
  if (const int error = name_of(name, raw); error != 0) {
    return reply_error(req, error);
  }
  Node* found = nullptr;
  struct stat st {};
  const int error = [&] {
    RequestOpening opening(Access::kRead);
    int index;
    VDISK_FS_TRY(find_file(opening.image(), raw.c_str(), index));
    if (index < 0) {
      return -ENOENT;
    }
    found = &node_at(index, raw);
    return attributes_of(&opening.image(), *found, -ENOENT, st);
  }();
  if (error != 0) {
    return reply_error(req, error);
  }
  ++found->lookups;
  const fuse_entry_param e = entry_of(*found, st);
  fuse_reply_entry(req, &e);
}

void forget_node(fuse_ino_t ino, std::uint64_t count) {
  if (Node* node = node_of(ino); node != nullptr) {
    node->lookups -= std::min(count, node->lookups);
    drop_if_unused(ino);
  }
}

void do_forget(fuse_req_t req, fuse_ino_t ino, std::uint64_t count) {
  forget_node(ino, count);
  fuse_reply_none(req);
}

void do_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  for (size_t i = 0; i < count; ++i) {
    forget_node(forgets[i].ino, forgets[i].nlookup);
  }
  fuse_reply_none(req);
}

void do_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  struct stat st {};
  if (ino == FUSE_ROOT_ID) {
    fill_folder(st);
    fuse_reply_attr(req, &st, kFolderTimeout);
    return;
  }
  Node* node = node_of(ino);
  if (node == nullptr) {
    return reply_error(req, -ENOENT);
  }
  int error;
  if (node->removed || node->entry < 0) {
    error = attributes_of(nullptr, *node, -ENOENT, st);
  } else {
    RequestOpening opening(Access::kRead);
    error = attributes_of(&opening.image(), *node, -ENOENT, st);
  }
  if (error != 0) {
    return reply_error(req, error);
  }
  fuse_reply_attr(req, &st, file_timeout());
}

void do_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi) {
  const bool resizes = (to_set & FUSE_SET_ATTR_SIZE) != 0;
  struct stat st {};
  if (ino == FUSE_ROOT_ID) {
    if (asks_for_new_owner_or_mode(*attr, to_set, kFolderMode) && !mount().quiet) {
      return reply_error(req, -EPERM);
    }
    if (resizes) {
      return reply_error(req, -EISDIR);
    }
    set_times(folder_times, *attr, to_set);
    fill_folder(st);
    fuse_reply_attr(req, &st, kFolderTimeout);
    return;
  }
  Node* node = node_of(ino);
  if (node == nullptr) {
    return reply_error(req, -ENOENT);
  }
  // The format has no modes or owners: asking for the ones shown changes
  // nothing, and any other is refused (or, with -o quiet, ignored).
  if (asks_for_new_owner_or_mode(*attr, to_set, file_mode()) && !mount().quiet) {
    return reply_error(req, -EPERM);
  }
  if (resizes && mount().read_only) {
    return reply_error(req, -EROFS);
  }
  // A descriptor's file that another program removed is stale; a path's,
  // not there.
  const int gone = fi != nullptr ? -ESTALE : -ENOENT;
  const int error = changing([&] {
    if (node->removed) {
      if (resizes) {
        if (const int failed = error_of(resize_bytes(*node->removed, attr->st_size)); failed != 0) {
          return failed;
        }
      }
      return attributes_of(nullptr, *node, gone, st);
    }
    if (node->entry < 0) {
      return gone;
    }
    RequestOpening opening(resizes ? Access::kReadWrite : Access::kRead);
    if (const int failed = check_on_image(opening.image(), *node, gone); failed != 0) {
      return failed;
    }
    if (resizes) {
      Outcome outcome;
      VDISK_FS_TRY(resize_file(opening.image(), node->entry, attr->st_size, outcome));
      if (const int failed = error_of(outcome); failed != 0) {
        return failed;
      }
    }
    return attributes_of(&opening.image(), *node, gone, st);
  });
  if (error != 0) {
    return reply_error(req, error);
  }
  if (resizes) {
    modified(node->times);
  }
  set_times(node->times, *attr, to_set);
  fill_file(*node, st.st_size, st);
  fuse_reply_attr(req, &st, file_timeout());
}

// A handle on `node` for `fi`: every read goes to the image, none to a
// page cache.
void give_handle(Node& node, fuse_file_info* fi) {
  fi->fh = node.ino;
  fi->direct_io = 1;
  ++node.opens;
}

void do_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  const bool truncates = (fi->flags & O_TRUNC) != 0;
  if (((fi->flags & O_ACCMODE) != O_RDONLY || truncates) && mount().read_only) {
    return reply_error(req, -EROFS);
  }
  Node* node = node_of(ino);
  if (node == nullptr) {
    return reply_error(req, -ENOENT);
  }
  // Opening writes nothing but the cut of O_TRUNC. Without it, it reads
  // nothing either: the open's lookup of the name, just before, found the
  // file on the image, and each request on the handle looks again.
  const int error = changing([&] {
    if (node->removed) {
      return truncates ? error_of(resize_bytes(*node->removed, 0)) : 0;
    }
    if (node->entry < 0) {
      return -ENOENT;
    }
    if (!truncates) {
      return 0;
    }
    RequestOpening opening(Access::kReadWrite);
    if (const int failed = check_on_image(opening.image(), *node, -ENOENT); failed != 0) {
      return failed;
    }
    Outcome outcome;
    VDISK_FS_TRY(resize_file(opening.image(), node->entry, 0, outcome));
    return error_of(outcome);
  });
  if (error != 0) {
    return reply_error(req, error);
  }
  if (truncates) {
    modified(node->times);
  }
  give_handle(*node, fi);
  if (fuse_reply_open(req, fi) != 0) {
    --node->opens;  // the opener is gone: no release will come
  }
}

void do_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi) {
  if (parent != FUSE_ROOT_ID) {
    return reply_error(req, -ENOTDIR);
  }
  if (mount().read_only) {
    return reply_error(req, -EROFS);
  }
  std::string raw;
  if (const int error = name_of(name, raw); error != 0) {
    return reply_error(req, error);
  }
  if (raw.empty()) {
    return reply_error(req, -EINVAL);
  }
  bool created = false;
  bool truncated = false;
  Node* node = nullptr;
  struct stat st {};
  const int error = changing([&] {
    RequestOpening opening(Access::kReadWrite);
    int index;
    VDISK_FS_TRY(find_file(opening.image(), raw.c_str(), index));
    if (index >= 0) {
      // Another program made the file since the kernel looked: the
      // library's create would empty it, which an open with O_CREAT must
      // not.
      if ((fi->flags & O_EXCL) != 0) {
        return -EEXIST;
      }
      if ((fi->flags & O_TRUNC) != 0) {
        Outcome outcome;
        VDISK_FS_TRY(resize_file(opening.image(), index, 0, outcome));
        if (const int failed = error_of(outcome); failed != 0) {
          return failed;
        }
        truncated = true;
      }
    } else {
      int result = -1;
      VDISK_FS_TRY(create_file(opening.image(), raw.c_str(), result));
      if (result != 0) {
        return -ENOSPC;  // every entry of the table is in use
      }
      VDISK_FS_TRY(find_file(opening.image(), raw.c_str(), index));
      if (index < 0) {
        return kIoError;
      }
      created = true;
    }
    if (!opening.send()) {
      return kIoError;
    }
    node = created ? &node_at(index, raw, all_at(now())) : &node_at(index, raw);
    return attributes_of(&opening.image(), *node, -ENOENT, st);
  });
  if (error != 0) {
    return reply_error(req, error);
  }
  if (created) {
    modified(folder_times);
  }
  if (truncated) {
    modified(node->times);
    fill_file(*node, st.st_size, st);
  }
  ++node->lookups;
  give_handle(*node, fi);
  const fuse_entry_param e = entry_of(*node, st);
  if (fuse_reply_create(req, &e, fi) != 0) {
    --node->opens;
    --node->lookups;
  }
}

// Closing touches nothing on the image: the handle was the mount's own.
void do_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  if (Node* node = node_of(fi->fh); node != nullptr && node->opens > 0) {
    if (--node->opens == 0) {
      node->removed = nullptr;  // the last close of a removed file: its bytes go
    }
    drop_if_unused(node->ino);
  }
  fuse_reply_err(req, 0);
}

void do_read(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
  Node* node = node_of(fi->fh);
  if (node == nullptr) {
    return reply_error(req, -EBADF);
  }
  std::string out;
  if (node->removed) {
    out = deliver(*node->removed, size, offset);
  } else {
    RequestOpening opening(Access::kRead);
    if (const int error = check_on_image(opening.image(), *node, -ESTALE); error != 0) {
      return reply_error(req, error);
    }
    off_t file_size;
    if (const int error = size_of(opening.image(), node->entry, file_size); error != 0) {
      return reply_error(req, error);
    }
    // A read at the end, as every reader makes last, needs no block.
    if (offset < file_size) {
      Collect contents;
      if (!read_contents(opening.image(), node->entry, contents).is_ok()) {
        return reply_error(req, kIoError);
      }
      out = deliver(contents.bytes(), size, offset);
    }
  }
  fuse_reply_buf(req, out.data(), out.size());
}

void do_write(fuse_req_t req, fuse_ino_t, const char* data, size_t size, off_t offset,
              fuse_file_info* fi) {
  if (mount().read_only) {
    return reply_error(req, -EROFS);
  }
  Node* node = node_of(fi->fh);
  if (node == nullptr) {
    return reply_error(req, -EBADF);
  }
  const std::span bytes(reinterpret_cast<const unsigned char*>(data), size);
  int written = -1;
  const int error = changing([&] {
    Outcome outcome;
    if (node->removed) {
      outcome = write_bytes(*node->removed, bytes, offset, written);
    } else {
      RequestOpening opening(Access::kReadWrite);
      if (const int failed = check_on_image(opening.image(), *node, -ESTALE); failed != 0) {
        return failed;
      }
      VDISK_FS_TRY(write_at(opening.image(), node->entry, bytes, offset, written, outcome));
    }
    // A write that ran out of room part way stores what fitted and says so.
    return error_of(outcome);
  });
  if (error != 0) {
    return reply_error(req, error);
  }
  if (written > 0) {
    modified(node->times);
  }
  fuse_reply_write(req, static_cast<size_t>(written));
}

void do_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (parent != FUSE_ROOT_ID) {
    return reply_error(req, -ENOTDIR);
  }
  if (mount().read_only) {
    return reply_error(req, -EROFS);
  }
  std::string raw;
  if (const int error = name_of(name, raw); error != 0) {
    return reply_error(req, error);
  }
  const int error = changing([&] {
    RequestOpening opening(Access::kReadWrite);
    int index;
    VDISK_FS_TRY(find_file(opening.image(), raw.c_str(), index));
    if (index < 0) {
      return -ENOENT;
    }
    Node* node = known_node_at(index, raw);
    Removed kept;
    if (const int failed =
            remove_file(opening.image(), index, raw, node != nullptr && node->opens > 0, kept);
        failed != 0) {
      return failed;
    }
    if (!opening.send()) {
      return kIoError;
    }
    removed_from_image(node, kept);
    return 0;
  });
  if (error == 0) {
    modified(folder_times);
  }
  reply_error(req, error);
}

void do_rename(fuse_req_t req, fuse_ino_t parent, const char* from, fuse_ino_t new_parent,
               const char* to, unsigned int flags) {
  if (parent != FUSE_ROOT_ID || new_parent != FUSE_ROOT_ID) {
    return reply_error(req, -ENOTDIR);
  }
  if (mount().read_only) {
    return reply_error(req, -EROFS);
  }
  if ((flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) != 0) {
    return reply_error(req, -EINVAL);  // no exchange, no whiteout
  }
  std::string old_name;
  std::string new_name;
  if (const int error = name_of(from, old_name); error != 0) {
    return reply_error(req, error);
  }
  if (const int error = name_of(to, new_name); error != 0) {
    return reply_error(req, error);
  }
  if (new_name.empty()) {
    return reply_error(req, -EINVAL);
  }
  bool renamed = false;
  const int error = changing([&] {
    RequestOpening opening(Access::kReadWrite);
    int source;
    VDISK_FS_TRY(find_file(opening.image(), old_name.c_str(), source));
    if (source < 0) {
      return -ENOENT;
    }
    int target;
    VDISK_FS_TRY(find_file(opening.image(), new_name.c_str(), target));
    if (target == source) {
      return 0;
    }
    Node* replaced = nullptr;
    Removed kept;
    if (target >= 0) {
      if ((flags & RENAME_NOREPLACE) != 0) {
        return -EEXIST;
      }
      // The target goes first, as rename replaces it; both go in one sending.
      replaced = known_node_at(target, new_name);
      if (const int failed = remove_file(opening.image(), target, new_name,
                                         replaced != nullptr && replaced->opens > 0, kept);
          failed != 0) {
        return failed;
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
    removed_from_image(replaced, kept);
    if (Node* moved = known_node_at(source, old_name); moved != nullptr) {
      moved->name = new_name;
      moved->times.change = now();
    }
    renamed = true;
    return 0;
  });
  if (renamed) {
    modified(folder_times);
  }
  reply_error(req, error);
}

void do_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
  if (ino != FUSE_ROOT_ID) {
    return reply_error(req, -ENOTDIR);
  }
  // ".", ".." and the files in entry order; an entry's offset is the
  // number of those before it, plus one.
  std::vector<std::pair<std::string, struct stat>> listed;
  struct stat folder {};
  folder.st_ino = FUSE_ROOT_ID;
  folder.st_mode = S_IFDIR;
  listed.emplace_back(".", folder);
  listed.emplace_back("..", folder);
  {
    RequestOpening opening(Access::kRead);
    std::array<Entry, L::kEntryCount> entries;
    if (!read_table(opening.image(), entries).is_ok()) {
      return reply_error(req, kIoError);
    }
    for (int i = 0; i < L::kEntryCount; ++i) {
      if (entries[i].in_use()) {
        struct stat file {};
        file.st_ino = node_at(i, name_in(entries[i])).ino;
        file.st_mode = S_IFREG;
        listed.emplace_back(shown_name(std::span(entries[i].name).first(entries[i].name_length())),
                            file);
      }
    }
  }
  std::vector<char> buffer(size);
  std::size_t used = 0;
  for (std::size_t i = static_cast<std::size_t>(std::max<off_t>(offset, 0)); i < listed.size();
       ++i) {
    const std::size_t needed =
        fuse_add_direntry(req, buffer.data() + used, size - used, listed[i].first.c_str(),
                          &listed[i].second, static_cast<off_t>(i + 1));
    if (needed > size - used) {
      break;
    }
    used += needed;
  }
  fuse_reply_buf(req, buffer.data(), used);
}

void do_statfs(fuse_req_t req, fuse_ino_t) {
  SpaceReport report;
  {
    RequestOpening opening(Access::kRead);
    if (!space_report(opening.image(), report).is_ok()) {
      return reply_error(req, kIoError);
    }
  }
  struct statvfs st {};
  st.f_bsize = L::kBlockSize;
  st.f_frsize = L::kBlockSize;
  st.f_blocks = L::kSlotBlockCount;
  st.f_bfree = static_cast<fsblkcnt_t>(report.free_slot_blocks);
  st.f_bavail = st.f_bfree;
  st.f_files = L::kEntryCount;
  st.f_ffree = static_cast<fsfilcnt_t>(report.free_entries);
  st.f_favail = st.f_ffree;
  st.f_namemax = L::kNameSize;
  fuse_reply_statfs(req, &st);
}

// What the format cannot hold.
void do_mkdir(fuse_req_t req, fuse_ino_t, const char*, mode_t) { reply_error(req, -EPERM); }
void do_mknod(fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) { reply_error(req, -EPERM); }
void do_symlink(fuse_req_t req, const char*, fuse_ino_t, const char*) { reply_error(req, -EPERM); }
void do_link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { reply_error(req, -EPERM); }
void do_rmdir(fuse_req_t req, fuse_ino_t, const char*) { reply_error(req, -ENOTDIR); }

// No file has extended attributes: none to read or list, and none can be
// set, which cp -a, rsync -a and Python's copystat take for a file system
// without them.
void do_getxattr(fuse_req_t req, fuse_ino_t, const char*, size_t) { reply_error(req, -ENODATA); }
void do_listxattr(fuse_req_t req, fuse_ino_t, size_t size) {
  if (size == 0) {
    fuse_reply_xattr(req, 0);
  } else {
    fuse_reply_buf(req, nullptr, 0);
  }
}
void do_setxattr(fuse_req_t req, fuse_ino_t, const char*, const char*, size_t, int) {
  reply_error(req, -ENOTSUP);
}
void do_removexattr(fuse_req_t req, fuse_ino_t, const char*) { reply_error(req, -ENODATA); }

}  // namespace

const fuse_lowlevel_ops& operations() {
  static const fuse_lowlevel_ops kOperations = [] {
    fuse_lowlevel_ops ops{};
    ops.init = do_init;
    ops.lookup = do_lookup;
    ops.forget = do_forget;
    ops.forget_multi = do_forget_multi;
    ops.getattr = do_getattr;
    ops.setattr = do_setattr;
    ops.open = do_open;
    ops.create = do_create;
    ops.release = do_release;
    ops.read = do_read;
    ops.write = do_write;
    ops.unlink = do_unlink;
    ops.rename = do_rename;
    ops.readdir = do_readdir;
    ops.statfs = do_statfs;
    ops.mkdir = do_mkdir;
    ops.mknod = do_mknod;
    ops.symlink = do_symlink;
    ops.link = do_link;
    ops.rmdir = do_rmdir;
    ops.getxattr = do_getxattr;
    ops.listxattr = do_listxattr;
    ops.setxattr = do_setxattr;
    ops.removexattr = do_removexattr;
    // No flush or fsync: every write is on the image when its request
    // answers, and the kernel stops asking after the first ENOSYS.
    return ops;
  }();
  return kOperations;
}

}  // namespace vdisk::mount
