// C interface: the public operations of library.h. Each forwarder makes
// the operation's one Opening, calls the layer that does the work, and
// turns a failed Status into the one error line (error_line.h) and the
// sentinel.
#include <errno.h>

#include "bitmap.h"
#include "blocks.h"
#include "contents.h"
#include "disk_image.h"
#include "error_line.h"
#include "file_table.h"
#include "inodes.h"
#include "library.h"
#include "opening.h"
#include "text_field.h"

namespace {

using vdisk::Access;
using vdisk::DiskImage;

// The program's name comes from the C library's program_invocation_short_name, so the same failure
// reads differently in each program that calls in.
void report(const vdisk::Status& status) {
  vdisk::print_error_line(program_invocation_short_name, vdisk::layout::kImageName,
                          status.reason());
}

// Runs `work` on a new opening of the given access, which sends what it
// changed. False after a failure, which has been reported.
template <typename Work>
bool run(Access access, Work work) {
  // The empty options set no path here, while the handle calls fill in options.path from their
  // handle. Every call gets a fresh opening, so no state passes from one C call to the next.
  const vdisk::Status status = vdisk::with_opening(access, {}, work);
  if (!status.is_ok()) {
    report(status);
    return false;
  }
  return true;
}

// For operations with a result: `value` on success, `failure` otherwise.
template <typename Work>
int run_for(Access access, int failure, Work work) {
  // Starting at `failure` covers work that succeeds without setting a result: the caller then gets
  // the sentinel, not an indeterminate int.
  int value = failure;
  // A value set before a later step fails is dropped: if `work` stores 5 and the opening then
  // fails to send its changes, the caller gets `failure`, not 5.
  return run(access, [&](DiskImage& image) { return work(image, value); }) ? value : failure;
}

}  // namespace

extern "C" {

// A failure returns 0, which is also what a byte with no bit set returns; only the printed error
// line tells them apart.
unsigned char my_read_bitmap(int index) {
  unsigned char value = 0;
  const bool ok =
      run(Access::kRead, [&](DiskImage& image) { return vdisk::read_bitmap(image, index, value); });
  return ok ? value : 0;
}

void my_write_bitmap(int index, unsigned char value) {
  // The bool is dropped because a void call has no sentinel to return; a failure shows only as the
  // error line.
  run(Access::kReadWrite,
      [&](DiskImage& image) { return vdisk::write_bitmap(image, index, value); });
}

void my_allocate_block(int block) {
  run(Access::kReadWrite, [&](DiskImage& image) { return vdisk::allocate_block(image, block); });
}

void my_disallocate_block(int block) {
  run(Access::kReadWrite, [&](DiskImage& image) { return vdisk::disallocate_block(image, block); });
}

int my_check_for_allocation(int block) {
  return run_for(Access::kRead, -1, [&](DiskImage& image, int& state) {
    return vdisk::check_for_allocation(image, block, state);
  });
}

// The block is not reserved. This opening ends before my_allocate_block makes its own, so another
// process can take the block between the two calls.
int my_find_free_block(void) {
  return run_for(Access::kRead, -1,
                 [](DiskImage& image, int& block) { return vdisk::find_free_block(image, block); });
}

int my_find_number_of_free_blocks(void) {
  // The sentinel is -1 because 0 is a real answer, that of a full disk.
  return run_for(Access::kRead, -1, [](DiskImage& image, int& count) {
    return vdisk::find_number_of_free_blocks(image, count);
  });
}

void my_write_block(int block, const void* data) {
  // `refused` stays null, so a bad block number or null data shows only as the printed line. One
  // opening covers both the contents and the bit.
  run(Access::kReadWrite, [&](DiskImage& image) {
    return vdisk::write_block(image, block, static_cast<const unsigned char*>(data));
  });
}

void my_read_block(int block) {
  run(Access::kRead, [&](DiskImage& image) { return vdisk::read_block(image, block); });
}

int my_create(const char* name) {
  return run_for(Access::kReadWrite, -1, [&](DiskImage& image, int& result) {
    return vdisk::create_file(image, name, result);
  });
}

int my_delete(const char* name) {
  return run_for(Access::kReadWrite, -1, [&](DiskImage& image, int& result) {
    return vdisk::delete_file(image, name, result);
  });
}

int my_files(void) {
  return run_for(Access::kRead, -1,
                 [](DiskImage& image, int& count) { return vdisk::list_files(image, count); });
}

int my_open(const char* name) {
  // The sentinel is 0 here, not -1: a ufid field of 0 marks a free entry, so no file in use has
  // it. The open flag is stored in the image's table, hence the write access.
  return run_for(Access::kReadWrite, 0,
                 [&](DiskImage& image, int& ufid) { return vdisk::open_file(image, name, ufid); });
}

int my_close(int ufid) {
  return run_for(Access::kReadWrite, -1, [&](DiskImage& image, int& result) {
    return vdisk::close_file(image, ufid, result);
  });
}

// The ufid follows from the entry number alone, so this makes no opening and cannot print an error
// line.
int my_get_ufid(int entry) { return vdisk::get_ufid(entry); }

void my_clear_inode(int inode) {
  run(Access::kReadWrite, [&](DiskImage& image) { return vdisk::clear_inode(image, inode); });
}

int get_the_ufid(int entry, int position) {
  return run_for(Access::kRead, -1, [&](DiskImage& image, int& inode) {
    return vdisk::get_the_ufid(image, entry, position, inode);
  });
}

int get_free_ufid(void) {
  return run_for(Access::kRead, -1,
                 [](DiskImage& image, int& inode) { return vdisk::get_free_ufid(image, inode); });
}

int my_go_to_next_ufid(int inode) {
  return run_for(Access::kRead, -1, [&](DiskImage& image, int& next) {
    return vdisk::go_to_next_ufid(image, inode, next);
  });
}

int my_file_size(int ufid) {
  return run_for(Access::kRead, -1,
                 [&](DiskImage& image, int& size) { return vdisk::file_size(image, ufid, size); });
}

// Nothing tells the caller how many bytes were stored; vdisk_write is the call that returns a
// count.
void my_write(int ufid, const void* buffer, int length, int position) {
  run(Access::kReadWrite, [&](DiskImage& image) {
    return vdisk::write_file(image, ufid, static_cast<const unsigned char*>(buffer), length,
                             position);
  });
}

// As `buffer` is never touched, it may be null or smaller than `length`.
void my_read(int ufid, void* buffer, int length, int position) {
  (void)buffer;  // the contents are printed, never copied to the caller
  run(Access::kRead,
      [&](DiskImage& image) { return vdisk::read_file(image, ufid, length, position); });
}

}  // extern "C"
