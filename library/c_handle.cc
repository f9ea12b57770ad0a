// C interface, the calls for programs (the second face of library.h): a
// handle on an image at a path, and calls that print nothing and return
// what they found. Each call makes one Opening of the handle's image under
// the lock it needs and calls the layers with their lines silent; the
// handle holds only a copy of the path and the mode, so threads may share
// it. It calls every layer above the seam, the check and the making of an
// image included.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <span>

#include "check.h"
#include "contents.h"
#include "disk_image.h"
#include "file_table.h"
#include "inodes.h"
#include "layout.h"
#include "library.h"
#include "make_image.h"
#include "opening.h"
#include "views.h"

struct vdisk_handle {
  char* path;  // from malloc, NUL-terminated
  int flags;   // VDISK_READ or VDISK_WRITE
};

namespace {

namespace L = vdisk::layout;
using vdisk::Access;
using vdisk::DiskImage;
using vdisk::Lines;
using vdisk::Opening;
using vdisk::Status;

// The reason of the calling thread's last VDISK_EIO, for vdisk_strerror.
// In the initial-exec model a thread's copy is at a fixed offset from its
// thread pointer, so the library needs no more of the dynamic loader than
// the C library does; 160 bytes fit the room the loader keeps for a
// library opened later (dlopen, as Python's ctypes does).
__attribute__((tls_model("initial-exec"))) thread_local std::array<char, 160> last_reason{};

// Keeps the failure's reason and errno for the caller, and gives VDISK_EIO.
long io_failure(const Status& status) {
  std::snprintf(last_reason.data(), last_reason.size(), "%s", status.reason());
  switch (status.code()) {
    case Status::Code::kSystem:
      errno = status.error();
      break;
    case Status::Code::kLockInterrupted:
      errno = EINTR;
      break;
    default:
      errno = EIO;  // a file too short for an image, or not a regular file
      break;
  }
  return VDISK_EIO;
}

// 0 for a name a call may look for, else its failure: a null is
// VDISK_EINVAL, more than 12 bytes VDISK_ENAMETOOLONG, and, for the name a
// file is to get (`new_name`), the empty name VDISK_EINVAL.
int check_name(const char* name, bool new_name) {
  if (name == nullptr) {
    return VDISK_EINVAL;
  }
  const std::size_t length = strnlen(name, L::kNameSize + 1);
  if (length > L::kNameSize) {
    return VDISK_ENAMETOOLONG;
  }
  return new_name && length == 0 ? VDISK_EINVAL : 0;
}

// Runs `work(opening, result)` on a new opening of the handle's image, for
// reading or, when `changes`, for writing, and finishes the opening. The
// result the work set, or VDISK_EIO when a transfer failed.
template <typename Work>
long run(VDISK_HANDLE* disk, bool changes, Work&& work) {
  if (disk == nullptr) {
    return VDISK_EINVAL;
  }
  if (changes && disk->flags != VDISK_WRITE) {
    return VDISK_EROFS;
  }
  vdisk::OpeningOptions options;
  options.path = disk->path;
  Opening opening(changes ? Access::kReadWrite : Access::kRead, options);
  long result = 0;
  const Status done = work(opening, result);
  const Status sent = opening.finish();
  const Status status = done.is_ok() ? sent : done;
  return status.is_ok() ? result : io_failure(status);
}

// The entry of the file `name` into `index`; when there is none, or its
// ufid field is not its own, `failure` becomes VDISK_ENOENT or
// VDISK_EDAMAGED and `index` -1.
Status find(DiskImage& image, const char* name, int& index, long& failure) {
  VDISK_TRY(vdisk::find_file(image, name, index));
  if (index < 0) {
    failure = VDISK_ENOENT;
    return Status::ok();
  }
  vdisk::Entry entry;
  VDISK_TRY(vdisk::read_entry(image, index, entry));
  if (!vdisk::has_own_ufid(index, entry)) {
    failure = VDISK_EDAMAGED;
    index = -1;
  }
  return Status::ok();
}

// The size of the file in entry `index`: 64 bytes a block.
Status size_of(DiskImage& image, int index, long& size) {
  vdisk::Chain chain;
  VDISK_TRY(vdisk::walk_entry_chain(image, index, chain));
  int blocks = 0;
  VDISK_TRY(vdisk::count_listed_slots(image, chain, blocks));
  size = static_cast<long>(blocks) * L::kBlockSize;
  return Status::ok();
}

// Reads what the image below holds and keeps none of the writes: the
// image of a trial run, which changes nothing, to learn how much of a
// write has room.
class Trial final : public DiskImage {
 public:
  explicit Trial(DiskImage& below) : below_(below) {}
  ~Trial() = default;
  Status read(std::size_t offset, std::span<unsigned char> out) override {
    return below_.read(offset, out);
  }
  Status write(std::size_t, std::span<const unsigned char>) override { return Status::ok(); }

 private:
  DiskImage& below_;
};

// How many of `length` bytes at `position` a write into entry `index` of
// the image below `opening` would store, by a trial that changes nothing.
Status storable(Opening& opening, int index, const unsigned char* data, int length, int position,
                int& stored) {
  Trial trial(opening.file());
  vdisk::WriteBack copy(trial);
  VDISK_TRY(vdisk::write_entry_file(copy, index, data, length, position, &stored, Lines::kSilent));
  return copy.flush();
}

// Zeros for a grow: no file is longer.
constexpr std::array<unsigned char, L::kLargestFileSize> kZeros{};

// Gives each problem to the caller's function as a vdisk_problem.
class Reporter final : public vdisk::check::Sink {
 public:
  Reporter(void (*problem)(const struct vdisk_problem*, void*), void* context)
      : problem_(problem), context_(context) {}
  ~Reporter() = default;
  void problem(const vdisk::check::Problem& problem) override {
    if (problem_ != nullptr) {
      const vdisk_problem told{vdisk::check::code_name(problem.code), problem.text.data(),
                               problem.repair.data(), problem.repaired ? 1 : 0};
      problem_(&told, context_);
    }
  }
  bool wants_text() const override { return problem_ != nullptr; }

 private:
  void (*problem_)(const struct vdisk_problem*, void*);
  void* context_;
};

// What vdisk_check keeps while it works, 192 KiB: from malloc, so that a
// thread's stack need not hold it.
struct CheckRoom {
  vdisk::check::ImageBytes old;
  vdisk::check::ImageBytes repaired;
  std::array<vdisk::ByteRun, vdisk::check::kMostRepairRuns> runs;
};

}  // namespace

extern "C" {

int vdisk_open(const char* path, int flags, VDISK_HANDLE** disk) {
  if (disk == nullptr) {
    return VDISK_EINVAL;
  }
  *disk = nullptr;
  if (path == nullptr || (flags != VDISK_READ && flags != VDISK_WRITE)) {
    return VDISK_EINVAL;
  }
  vdisk::OpeningOptions options;
  options.path = path;
  Opening opening(flags == VDISK_WRITE ? Access::kReadWrite : Access::kRead, options);
  const Status opened = opening.file().open();
  if (!opened.is_ok()) {
    return static_cast<int>(io_failure(opened));
  }
  auto* handle = static_cast<VDISK_HANDLE*>(malloc(sizeof(VDISK_HANDLE)));
  char* copy = strdup(path);
  if (handle == nullptr || copy == nullptr) {
    free(handle);
    free(copy);
    return static_cast<int>(io_failure(Status::system(ENOMEM)));
  }
  handle->path = copy;
  handle->flags = flags;
  *disk = handle;
  return 0;
}

void vdisk_close(VDISK_HANDLE* disk) {
  if (disk != nullptr) {
    free(disk->path);
    free(disk);
  }
}

int vdisk_create(VDISK_HANDLE* disk, const char* name) {
  if (const int refused = check_name(name, true); refused != 0) {
    return refused;
  }
  return static_cast<int>(run(disk, true, [&](Opening& opening, long& result) {
    int index;
    VDISK_TRY(vdisk::find_file(opening.image(), name, index));
    if (index >= 0) {
      result = VDISK_EEXIST;
      return Status::ok();
    }
    // With no file of this name, the create takes the first free entry.
    int created = -1;
    VDISK_TRY(vdisk::create_file(opening.image(), name, created, Lines::kSilent));
    result = created == 0 ? 0 : VDISK_ENOSPC;
    return Status::ok();
  }));
}

int vdisk_delete(VDISK_HANDLE* disk, const char* name) {
  if (const int refused = check_name(name, false); refused != 0) {
    return refused;
  }
  return static_cast<int>(run(disk, true, [&](Opening& opening, long& result) {
    int deleted = -1;
    VDISK_TRY(vdisk::delete_file(opening.image(), name, deleted, Lines::kSilent));
    result = deleted == 0 ? 0 : VDISK_ENOENT;
    return Status::ok();
  }));
}

int vdisk_rename(VDISK_HANDLE* disk, const char* from, const char* to) {
  if (const int refused = check_name(from, false); refused != 0) {
    return refused;
  }
  if (const int refused = check_name(to, true); refused != 0) {
    return refused;
  }
  return static_cast<int>(run(disk, true, [&](Opening& opening, long& result) {
    int source;
    int target;
    VDISK_TRY(vdisk::find_file(opening.image(), from, source));
    VDISK_TRY(vdisk::find_file(opening.image(), to, target));
    if (source < 0) {
      result = VDISK_ENOENT;
    } else if (target >= 0 && target != source) {
      result = VDISK_EEXIST;
    } else if (target != source) {
      int renamed = -1;
      VDISK_TRY(vdisk::rename_file(opening.image(), from, to, renamed));
      result = renamed == 0 ? 0 : VDISK_ENOENT;
    }
    return Status::ok();
  }));
}

int vdisk_truncate(VDISK_HANDLE* disk, const char* name, long size) {
  if (const int refused = check_name(name, false); refused != 0) {
    return refused;
  }
  if (size < 0) {
    return VDISK_EINVAL;
  }
  if (size > L::kLargestFileSize) {
    return VDISK_EFBIG;
  }
  return static_cast<int>(run(disk, true, [&](Opening& opening, long& result) {
    int index;
    VDISK_TRY(find(opening.image(), name, index, result));
    if (index < 0) {
      return Status::ok();
    }
    long now;
    VDISK_TRY(size_of(opening.image(), index, now));
    if (size <= now) {
      int cut = -1;
      VDISK_TRY(vdisk::truncate_entry_file(opening.image(), index, static_cast<int>(size), cut));
      result = cut == 0 ? 0 : VDISK_EDAMAGED;
      return Status::ok();
    }
    // A grow writes zeros from the end, all of them or, without the room,
    // none: a trial first.
    const int length = static_cast<int>(size - now);
    int stored = -1;
    VDISK_TRY(storable(opening, index, kZeros.data(), length, static_cast<int>(now), stored));
    if (stored != length) {
      result = VDISK_ENOSPC;
      return Status::ok();
    }
    return vdisk::write_entry_file(opening.image(), index, kZeros.data(), length,
                                   static_cast<int>(now), &stored, Lines::kSilent);
  }));
}

long vdisk_read(VDISK_HANDLE* disk, const char* name, void* buf, long length, long position) {
  if (const int refused = check_name(name, false); refused != 0) {
    return refused;
  }
  if (length < 0 || position < 0 || (buf == nullptr && length > 0)) {
    return VDISK_EINVAL;
  }
  // Copies the bytes of the range out of each block as it comes.
  class Copy final : public vdisk::ContentsSink {
   public:
    Copy(unsigned char* out, long length, long position)
        : out_(out), length_(length), position_(position) {}
    ~Copy() = default;
    void block(int, std::span<const unsigned char> bytes) override {
      const long begin = at_;
      at_ += static_cast<long>(bytes.size());
      const long from = std::max(begin, position_);
      const long to = std::min(at_, position_ + length_);
      if (from < to) {
        std::memcpy(out_ + (from - position_), bytes.data() + (from - begin),
                    static_cast<std::size_t>(to - from));
        copied_ += to - from;
      }
    }
    long copied() const { return copied_; }

   private:
    unsigned char* out_;
    long length_;
    long position_;
    long at_ = 0;
    long copied_ = 0;
  } copy(static_cast<unsigned char*>(buf), std::min<long>(length, L::kLargestFileSize), position);
  return run(disk, false, [&](Opening& opening, long& result) {
    int index;
    VDISK_TRY(find(opening.image(), name, index, result));
    if (index < 0) {
      return Status::ok();
    }
    VDISK_TRY(vdisk::read_contents(opening.image(), index, copy));
    result = copy.copied();
    return Status::ok();
  });
}

long vdisk_write(VDISK_HANDLE* disk, const char* name, const void* buf, long length,
                 long position) {
  if (const int refused = check_name(name, false); refused != 0) {
    return refused;
  }
  if (length < 0 || position < 0 || (buf == nullptr && length > 0)) {
    return VDISK_EINVAL;
  }
  if (length > 0 && position >= L::kLargestFileSize) {
    return VDISK_EFBIG;
  }
  // No file holds a byte past the largest file's last (and a write of no
  // bytes stores none, wherever it is).
  const int wanted = static_cast<int>(
      std::clamp<long>(std::min<long>(length, L::kLargestFileSize - position), 0, length));
  const auto* data = static_cast<const unsigned char*>(buf);
  return run(disk, true, [&](Opening& opening, long& result) {
    int index;
    VDISK_TRY(find(opening.image(), name, index, result));
    if (index < 0 || wanted == 0) {
      return Status::ok();
    }
    // A write past the end fills the gap with zeros first: only when it
    // would store a byte of its own does it change anything.
    long now;
    VDISK_TRY(size_of(opening.image(), index, now));
    int stored = -1;
    if (position > now) {
      VDISK_TRY(storable(opening, index, data, wanted, static_cast<int>(position), stored));
      if (stored <= 0) {
        result = VDISK_ENOSPC;
        return Status::ok();
      }
    }
    VDISK_TRY(vdisk::write_entry_file(opening.image(), index, data, wanted,
                                      static_cast<int>(position), &stored, Lines::kSilent));
    result = stored > 0 ? stored : VDISK_ENOSPC;
    return Status::ok();
  });
}

int vdisk_stat(VDISK_HANDLE* disk, const char* name, struct vdisk_stat* st) {
  if (const int refused = check_name(name, false); refused != 0) {
    return refused;
  }
  if (st == nullptr) {
    return VDISK_EINVAL;
  }
  return static_cast<int>(run(disk, false, [&](Opening& opening, long& result) {
    int index;
    VDISK_TRY(find(opening.image(), name, index, result));
    if (index < 0) {
      return Status::ok();
    }
    long size;
    VDISK_TRY(size_of(opening.image(), index, size));
    *st = {size, static_cast<int>(size / L::kBlockSize), index, L::entry_ufid(index)};
    return Status::ok();
  }));
}

int vdisk_list(VDISK_HANDLE* disk, struct vdisk_entry* entries, int capacity) {
  if (capacity < 0 || (entries == nullptr && capacity > 0)) {
    return VDISK_EINVAL;
  }
  return static_cast<int>(run(disk, false, [&](Opening& opening, long& result) {
    std::array<vdisk::Entry, L::kEntryCount> table;
    VDISK_TRY(vdisk::read_table(opening.image(), table));
    for (int i = 0; i < L::kEntryCount; ++i) {
      const vdisk::Entry& entry = table[static_cast<std::size_t>(i)];
      if (!entry.in_use()) {
        continue;
      }
      if (result < capacity) {
        vdisk_entry& out = entries[result];
        std::memset(out.name, 0, sizeof out.name);
        std::memcpy(out.name, entry.name.data(), entry.name_length());
        out.entry = i;
        out.ufid = entry.ufid;
        out.open = entry.open_flag == 1 ? 1 : 0;
        VDISK_TRY(size_of(opening.image(), i, out.size));
      }
      ++result;
    }
    return Status::ok();
  }));
}

int vdisk_space(VDISK_HANDLE* disk, struct vdisk_space* space) {
  if (space == nullptr) {
    return VDISK_EINVAL;
  }
  return static_cast<int>(run(disk, false, [&](Opening& opening, long&) {
    vdisk::SpaceReport report;
    VDISK_TRY(vdisk::space_report(opening.image(), report));
    *space = {L::kStatedBlockCount,    report.free_blocks,
              report.free_slot_blocks, static_cast<long>(report.free_slot_blocks) * L::kBlockSize,
              report.free_entries,     report.free_further_inodes};
    return Status::ok();
  }));
}

int vdisk_check(VDISK_HANDLE* disk, int repair,
                void (*problem)(const struct vdisk_problem* problem, void* context),
                void* context) {
  if (repair != VDISK_CHECK_ONLY && repair != VDISK_REPAIR_SAFE && repair != VDISK_REPAIR_ALL) {
    return VDISK_EINVAL;
  }
  auto* room = static_cast<CheckRoom*>(malloc(sizeof(CheckRoom)));
  if (room == nullptr) {
    return static_cast<int>(io_failure(Status::system(ENOMEM)));
  }
  const bool repairs = repair != VDISK_CHECK_ONLY;
  const long left = run(disk, repairs, [&](Opening& opening, long& result) {
    room->old.fill(0);
    VDISK_TRY(opening.file().read(0, std::span(room->old).first(L::kUsedSize)));
    Reporter reporter(problem, context);
    if (!repairs) {
      result = vdisk::check::check_image(room->old, &reporter).problems;
      return Status::ok();
    }
    room->repaired = room->old;
    result =
        vdisk::check::repair_image(room->repaired, repair == VDISK_REPAIR_SAFE, &reporter).problems;
    const std::size_t count = vdisk::check::repair_runs(room->old, room->repaired, room->runs);
    return opening.apply(std::span(room->runs).first(count));
  });
  free(room);
  return static_cast<int>(left);
}

int vdisk_make(const char* path, const struct vdisk_file* files, int count, int replace,
               void (*problem)(const char* name, const char* reason, void* context),
               void* context) {
  if (count < 0 || (files == nullptr && count > 0)) {
    return VDISK_EINVAL;
  }
  for (int i = 0; i < count; ++i) {
    const vdisk_file& file = files[i];
    if (file.name == nullptr || file.size < 0 || (file.bytes == nullptr && file.size > 0)) {
      return VDISK_EINVAL;
    }
  }
  auto* const put = static_cast<vdisk::FileToPut*>(
      malloc(sizeof(vdisk::FileToPut) * static_cast<std::size_t>(std::max(count, 1))));
  if (put == nullptr) {
    return static_cast<int>(io_failure(Status::system(ENOMEM)));
  }
  for (int i = 0; i < count; ++i) {
    // A file past the largest is only checked, never read: its first byte
    // past 4,032 is enough to refuse it.
    const long kept = std::min<long>(files[i].size, L::kLargestFileSize + 1);
    put[i] = {files[i].name,
              {static_cast<const unsigned char*>(files[i].bytes), static_cast<std::size_t>(kept)}};
  }
  const std::span<const vdisk::FileToPut> all(put, static_cast<std::size_t>(count));
  // Each problem to the caller's callback.
  class Told final : public vdisk::FileProblems {
   public:
    Told(void (*problem)(const char*, const char*, void*), void* context)
        : problem_(problem), context_(context) {}
    ~Told() = default;
    void problem(const char* name, const char* reason) override {
      if (problem_ != nullptr) {
        problem_(name, reason, context_);
      }
    }

   private:
    void (*problem_)(const char*, const char*, void*);
    void* context_;
  } told(problem, context);
  // Told nothing: the caller asked for the replacing.
  class Quietly final : public vdisk::ReplaceNotice {
   public:
    ~Quietly() = default;
    void replacing_image(int) override {}
    void replacing_non_image() override {}
  } quietly;
  int result = VDISK_EINVAL;
  if (vdisk::check_files(all, told)) {
    result = 0;
  }
  if (result == 0 && path != nullptr) {
    const Status made = vdisk::make_image_of(all, replace != 0, quietly, nullptr, path);
    const bool taken = made.code() == Status::Code::kSystem && made.error() == EEXIST;
    result = made.is_ok() ? 0 : taken ? VDISK_EEXIST : static_cast<int>(io_failure(made));
  }
  free(put);
  return result;
}

int vdisk_host_name(const char* name, char* out, long size) {
  if (name == nullptr || out == nullptr) {
    return VDISK_EINVAL;
  }
  const int checked = check_name(name, false);
  if (checked != 0) {
    return checked;
  }
  std::array<char, vdisk::kHostNameSize> host;
  const bool escaped =
      vdisk::host_name(std::span(reinterpret_cast<const unsigned char*>(name), strlen(name)), host);
  const std::size_t length = strlen(host.data());
  if (size <= 0 || length >= static_cast<std::size_t>(size)) {
    return VDISK_EINVAL;
  }
  std::memcpy(out, host.data(), length + 1);
  return escaped ? 1 : 0;
}

const char* vdisk_strerror(int code) {
  switch (code) {
    case 0:
      return "no error";
    case VDISK_ENOENT:
      return "no file of that name";
    case VDISK_EEXIST:
      return "a file of that name is there already";
    case VDISK_ENOSPC:
      return "no room on the disk";
    case VDISK_EFBIG:
      return "past the end of the largest file, 4032 bytes";
    case VDISK_ENAMETOOLONG:
      return "a name holds at most 12 bytes";
    case VDISK_EDAMAGED:
      return "the file's entry or chain is damaged";
    case VDISK_EIO:
      return last_reason[0] != '\0' ? last_reason.data() : "the image cannot be used";
    case VDISK_EINVAL:
      return "an argument no call takes";
    case VDISK_EROFS:
      return "the image is open only to read";
    default:
      return "unknown error";
  }
}

}  // extern "C"
