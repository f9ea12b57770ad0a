// The file commands: the file-table and contents operations one for one,
// and put and cat, which run several of them on a host file's bytes.
#include <errno.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "contents.h"
#include "engine.h"
#include "file_table.h"

namespace diskshell {

using vdisk::Access;
using vdisk::DiskImage;
using vdisk::Status;

bool Shell::do_create(const Args& args) {
  int r = -1;
  return with_image(
             Access::kReadWrite,
             [&](DiskImage& image) { return vdisk::create_file(image, args[0].c_str(), r); }) &&
         result(r, r == 0);
}

bool Shell::do_delete(const Args& args) {
  int r = -1;
  return with_image(
             Access::kReadWrite,
             [&](DiskImage& image) { return vdisk::delete_file(image, args[0].c_str(), r); }) &&
         result(r, r == 0);
}

bool Shell::do_ls(const Args&) {
  int count = -1;
  return with_image(Access::kRead,
                    [&](DiskImage& image) { return vdisk::list_files(image, count); }) &&
         result(count, true);
}

bool Shell::do_open(const Args& args) {
  int ufid = 0;
  return with_image(
             Access::kReadWrite,
             [&](DiskImage& image) { return vdisk::open_file(image, args[0].c_str(), ufid); }) &&
         result(ufid, ufid != 0);
}

bool Shell::do_close(const Args& args) {
  int ufid;
  int r = -1;
  return number(args[0], ufid) &&
         with_image(Access::kReadWrite,
                    [&](DiskImage& image) { return vdisk::close_file(image, ufid, r); }) &&
         result(r, r == 0);
}

bool Shell::do_size(const Args& args) {
  int ufid;
  int size = -1;
  return number(args[0], ufid) &&
         with_image(Access::kRead,
                    [&](DiskImage& image) { return vdisk::file_size(image, ufid, size); }) &&
         result(size, size != -1);
}

bool Shell::do_write(const Args& args) {
  int ufid;
  int position;
  if (!number(args[0], ufid) || !number(args[1], position)) {
    return false;
  }
  const std::string& text = args[2];
  return with_image(Access::kReadWrite, [&](DiskImage& image) {
    return vdisk::write_file(image, ufid, reinterpret_cast<const unsigned char*>(text.data()),
                             static_cast<int>(text.size()), position);
  });
}

bool Shell::do_read(const Args& args) {
  int ufid;
  int length;
  int position = 0;
  if (!number(args[0], ufid) || !number(args[1], length) ||
      (args.size() > 2 && !number(args[2], position))) {
    return false;
  }
  return with_image(Access::kRead, [&](DiskImage& image) {
    return vdisk::read_file(image, ufid, length, position);
  });
}

// ----------------------------------------------------------- conveniences

bool Shell::read_host_file(const std::string& host, std::string& bytes) {
  std::FILE* file = std::fopen(host.c_str(), "rb");
  if (file == nullptr) {
    return fail("cannot read '" + host + "': " + std::strerror(errno));
  }
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0 && bytes.size() <= INT_MAX) {
    bytes.append(buffer, n);
  }
  const bool read_error = std::ferror(file) != 0;
  std::fclose(file);
  if (read_error) {
    return fail("cannot read '" + host + "'");
  }
  if (bytes.size() > INT_MAX) {
    return fail("'" + host + "' is larger than an int can count");
  }
  return true;
}

bool Shell::create_and_open(const std::string& name, int& ufid) {
  int created = -1;
  if (!with_image(Access::kReadWrite, [&](DiskImage& image) {
        return vdisk::create_file(image, name.c_str(), created);
      })) {
    return false;
  }
  if (created != 0) {
    return fail("create failed with " + std::to_string(created));
  }
  ufid = 0;
  if (!with_image(Access::kReadWrite,
                  [&](DiskImage& image) { return vdisk::open_file(image, name.c_str(), ufid); })) {
    return false;
  }
  return ufid != 0 || fail("open failed with 0");
}

bool Shell::do_put(const Args& args) {
  const std::string& host = args[1];
  std::string bytes;
  int ufid;
  if (!read_host_file(host, bytes) || !create_and_open(args[0], ufid)) {
    return false;
  }
  const int length = static_cast<int>(bytes.size());
  int closed = -1;
  int size = -1;
  const bool ran =
      with_image(Access::kReadWrite,
                 [&](DiskImage& image) {
                   return vdisk::write_file(image, ufid,
                                            reinterpret_cast<const unsigned char*>(bytes.data()),
                                            length, 0);
                 }) &&
      with_image(Access::kReadWrite,
                 [&](DiskImage& image) { return vdisk::close_file(image, ufid, closed); }) &&
      with_image(Access::kRead,
                 [&](DiskImage& image) { return vdisk::file_size(image, ufid, size); });
  if (!ran) {
    return false;
  }
  std::printf("=> %d\n", size);
  if (size < length) {
    return fail("the disk had room for " + std::to_string(std::max(size, 0)) + " of the " +
                std::to_string(length) + " bytes of '" + host + "'");
  }
  return closed == 0 || fail("close failed with " + std::to_string(closed));
}

bool Shell::do_cat(const Args& args) {
  int ufid = 0;
  if (!with_image(Access::kReadWrite, [&](DiskImage& image) {
        return vdisk::open_file(image, args[0].c_str(), ufid);
      })) {
    return false;
  }
  if (ufid == 0) {
    return fail("open failed with 0");
  }
  int size = -1;
  int closed = -1;
  const bool ran =
      with_image(Access::kRead,
                 [&](DiskImage& image) {
                   VDISK_TRY(vdisk::file_size(image, ufid, size));
                   return size > 0 ? vdisk::read_file(image, ufid, size, 0) : Status::ok();
                 }) &&
      with_image(Access::kReadWrite,
                 [&](DiskImage& image) { return vdisk::close_file(image, ufid, closed); });
  if (!ran) {
    return false;
  }
  if (size < 0) {
    return fail("size failed with " + std::to_string(size));
  }
  return closed == 0 || fail("close failed with " + std::to_string(closed));
}

}  // namespace diskshell
