// mkdisk -d: reading a folder's files for a new image. The checks are of
// the format's limits (layout.h); the image is made by the library.
#include "from_folder.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "error_line.h"

namespace mkdisk {

namespace L = vdisk::layout;

namespace {

// Byte order, whatever the locale says.
int by_bytes(const void* a, const void* b) {
  return strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
}

// The names of the open folder `dir_fd` but . and .., each from malloc, in
// byte order, into `*names` (from malloc): their number, or -1 with errno.
// The folder's descriptor stays open.
int folder_names(int dir_fd, char*** names) {
  *names = nullptr;
  const int own = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  DIR* const folder = own < 0 ? nullptr : fdopendir(own);
  if (folder == nullptr) {
    if (own >= 0) {
      close(own);
    }
    return -1;
  }
  int count = 0;
  int room = 0;
  int error = 0;
  while (true) {
    errno = 0;  // readdir's end and its failure differ only by errno
    const dirent* const entry = readdir(folder);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
      continue;
    }
    if (count == room) {
      room = room == 0 ? 16 : room * 2;
      auto* const more =
          static_cast<char**>(realloc(*names, sizeof(char*) * static_cast<std::size_t>(room)));
      if (more == nullptr) {
        error = ENOMEM;
        break;
      }
      *names = more;
    }
    char* const name = strdup(entry->d_name);
    if (name == nullptr) {
      error = ENOMEM;
      break;
    }
    (*names)[count++] = name;
  }
  closedir(folder);
  if (error != 0) {
    for (int i = 0; i < count; ++i) {
      free((*names)[i]);
    }
    free(*names);
    *names = nullptr;
    errno = error;
    return -1;
  }
  if (count > 0) {
    qsort(*names, static_cast<std::size_t>(count), sizeof(char*), by_bytes);
  }
  return count;
}

// "DIR/NAME" for the lines.
void path_of(const char* dir, const char* name, char (&path)[PATH_MAX + NAME_MAX + 2]) {
  std::snprintf(path, sizeof path, "%s/%s", dir, name);
}

// Reads the regular file `name` of the open folder `dir_fd` into `bytes`:
// its length, or -1 (with errno) when it cannot be read, or kTooLarge.
constexpr long kTooLarge = -2;
long read_file(int dir_fd, const char* name,
               std::array<unsigned char, L::kLargestFileSize>& bytes) {
  const int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return -1;
  }
  long length = 0;
  unsigned char extra;
  while (true) {
    // One byte past the largest file is enough to refuse it.
    const ssize_t n = length < L::kLargestFileSize
                          ? read(fd, bytes.data() + length,
                                 static_cast<std::size_t>(L::kLargestFileSize - length))
                          : read(fd, &extra, 1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      const int error = errno;
      close(fd);
      errno = error;
      return -1;
    }
    if (n == 0) {
      break;
    }
    if (length == L::kLargestFileSize) {
      close(fd);
      return kTooLarge;
    }
    length += n;
  }
  close(fd);
  return length;
}

}  // namespace

bool read_folder(const char* program, const char* dir, Folder& folder) {
  const int dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  char** entries = nullptr;
  const int count = dir_fd < 0 ? -1 : folder_names(dir_fd, &entries);
  if (count < 0) {
    vdisk::print_error_line(program, dir, strerror(errno));
    if (dir_fd >= 0) {
      close(dir_fd);
    }
    return false;
  }
  bool fits = true;
  int blocks = 0;
  folder.count = 0;
  char path[PATH_MAX + NAME_MAX + 2];
  for (int i = 0; i < count; ++i) {
    const char* name = entries[i];
    path_of(dir, name, path);
    struct stat info;
    const char* problem = nullptr;
    if (fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      problem = strerror(errno);
    } else if (S_ISDIR(info.st_mode)) {
      problem = "a folder, not a regular file";
    } else if (S_ISLNK(info.st_mode)) {
      problem = "a symbolic link, not a regular file";
    } else if (!S_ISREG(info.st_mode)) {
      problem = "not a regular file";
    } else {
      problem = vdisk::file_problem(name, 0);
    }
    long length = 0;
    if (problem == nullptr) {
      // Read now, into the place it would take, so that a file that cannot
      // be read is a problem like the others. Past ten files there is no
      // place: the eleventh and later are read into the last to be checked.
      const int place = folder.count < L::kEntryCount ? folder.count : L::kEntryCount - 1;
      length = read_file(dir_fd, name, folder.bytes[static_cast<std::size_t>(place)]);
      if (length == kTooLarge) {
        problem = vdisk::file_problem(name, L::kLargestFileSize + 1);
      } else if (length < 0) {
        problem = strerror(errno);
      }
    }
    if (problem != nullptr) {
      vdisk::print_error_line(program, path, problem);
      fits = false;
      continue;
    }
    blocks += L::blocks_for(length);
    if (folder.count < L::kEntryCount) {
      auto& kept = folder.names[static_cast<std::size_t>(folder.count)];
      memcpy(kept.data(), name, strlen(name) + 1);
      folder.files[static_cast<std::size_t>(folder.count)] = {
          kept.data(), std::span(folder.bytes[static_cast<std::size_t>(folder.count)])
                           .first(static_cast<std::size_t>(length))};
    }
    ++folder.count;
  }
  for (int i = 0; i < count; ++i) {
    free(entries[i]);
  }
  free(entries);
  close(dir_fd);
  // The set's problems as lines about the folder.
  class AboutTheFolder final : public vdisk::FileProblems {
   public:
    AboutTheFolder(const char* program, const char* dir) : program_(program), dir_(dir) {}
    ~AboutTheFolder() = default;
    void problem(const char*, const char* reason) override {
      vdisk::print_error_line(program_, dir_, reason);
    }

   private:
    const char* program_;
    const char* dir_;
  } about_the_folder(program, dir);
  if (vdisk::set_problems(folder.count, blocks, about_the_folder)) {
    fits = false;
  }
  return fits;
}

}  // namespace mkdisk
