/* library.h is a C header: this C program includes it and calls every
 * operation once, the system's own and the calls for programs, on an image
 * of its own in a fresh temporary folder. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "library.h"

/* The program runs one fixed sequence on a blank image it makes itself, and each check adds a
   failure here instead of stopping, so one run reports every mismatch. The steps are not
   independent: blocks and entries left by one call set the numbers that later checks expect, first
   through the calls that take no handle, then through a handle on the same image. Moving or adding
   a call can therefore change expected values further down. */
static int failures = 0;

#define CHECK(condition)                                                      \
  do {                                                                        \
    if (!(condition)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                             \
    }                                                                         \
  } while (0)

static int make_empty_image(void) {
  /* Static storage starts as all zeros: 65536 bytes are 1024 blocks of 64. */
  static const unsigned char zeros[65536];
  FILE* file = fopen("virtualDisk.dat", "wb");
  if (file == NULL) {
    return 0;
  }
  const int written = fwrite(zeros, 1, sizeof zeros, file) == sizeof zeros;
  /* fclose comes first in the condition so that the file is closed even after a short write. */
  return fclose(file) == 0 && written;
}

int main(void) {
  char folder[] = "/tmp/vdisk-c-XXXXXX";
  /* The image is named by relative paths, so the working folder must change before it is made. */
  if (mkdtemp(folder) == NULL || chdir(folder) != 0) {
    perror("c_interface_test: scratch folder");
    return 1;
  }
  if (!make_empty_image()) {
    perror("c_interface_test: virtualDisk.dat");
    return 1;
  }

  /* Bitmap. */
  CHECK(my_find_free_block() == 37);
  /* Blocks 37 to 1023 can hold data: 1023 - 37 + 1 = 987. */
  CHECK(my_find_number_of_free_blocks() == 987);
  /* Byte 127 covers blocks from 1017, lowest bit first, so mask 0x40 is block 1023. */
  my_write_bitmap(127, 0x40);
  CHECK(my_read_bitmap(127) == 0x40);
  CHECK(my_check_for_allocation(1023) == 1);
  my_disallocate_block(1023);
  CHECK(my_check_for_allocation(1023) == 0);
  my_allocate_block(40);
  CHECK(my_check_for_allocation(40) == 1);

  /* Blocks. */
  unsigned char data[64];
  memset(data, 0, sizeof data);
  memcpy(data, "hello", 5);
  my_write_block(41, data);
  my_read_block(41);
  /* 987 less blocks 40 and 41; block 1023 was freed again. */
  CHECK(my_find_number_of_free_blocks() == 985);

  /* Decimal text. */
  char text[12];
  itoa(-470, text);
  CHECK(strcmp(text, "-470") == 0);
  char letters[] = "abc";
  reverse(letters);
  CHECK(strcmp(letters, "cba") == 0);

  /* File table and inode chains. */
  CHECK(my_create("c") == 0);
  CHECK(my_open("c") == 308);
  /* First inodes lie 18 bytes apart from 308: 308 + 9 * 18 = 470. */
  CHECK(my_get_ufid(9) == 470);
  CHECK(get_the_ufid(0, 1) == 308);
  CHECK(my_go_to_next_ufid(308) == 0);

  /* Contents. */
  memset(data, 'x', sizeof data);
  my_write(308, data, 64, 0);
  CHECK(my_file_size(308) == 64);
  CHECK(my_check_for_allocation(37) == 1);
  char buffer[64];
  my_read(308, buffer, 64, 0);
  CHECK(my_files() == 1);
  CHECK(get_free_ufid() != 308);
  CHECK(my_close(308) == 0);
  /* 326 is the first inode of entry 1, so the file at 308 is untouched. */
  my_clear_inode(326);
  CHECK(my_delete("c") == 0);
  CHECK(my_files() == 0);
  CHECK(my_check_for_allocation(37) == 0);

  /* The calls for programs, on the same image through a handle. */
  vdisk* disk = NULL;
  CHECK(vdisk_open("virtualDisk.dat", VDISK_WRITE, &disk) == 0);
  CHECK(vdisk_create(disk, "notes") == 0);
  CHECK(vdisk_create(disk, "notes") == VDISK_EEXIST);
  CHECK(vdisk_write(disk, "notes", "hello", 5, 0) == 5);
  char back[64];
  /* Sizes count whole blocks, so five bytes written read back as 64, the rest zero. */
  CHECK(vdisk_read(disk, "notes", back, sizeof back, 0) == 64);
  CHECK(memcmp(back, "hello", 5) == 0 && back[5] == 0);
  struct vdisk_stat st;
  CHECK(vdisk_stat(disk, "notes", &st) == 0 && st.size == 64 && st.ufid == 308);
  CHECK(vdisk_truncate(disk, "notes", 0) == 0);
  CHECK(vdisk_rename(disk, "notes", "n") == 0);
  struct vdisk_entry entries[10];
  CHECK(vdisk_list(disk, entries, 10) == 1 && strcmp(entries[0].name, "n") == 0);
  /* Slots can name blocks 37 to 99, which is 63; two are taken and the truncated file holds none,
     leaving 61. */
  struct vdisk_space space;
  /* Blocks 40 and 41, set above, are allocated and listed by no file. */
  CHECK(vdisk_space(disk, &space) == 0 && space.free_slot_blocks == 61);
  /* One problem each for blocks 40 and 41. */
  CHECK(vdisk_check(disk, VDISK_CHECK_ONLY, NULL, NULL) == 2);
  CHECK(vdisk_delete(disk, "n") == 0);
  CHECK(vdisk_delete(disk, "n") == VDISK_ENOENT);
  CHECK(strcmp(vdisk_strerror(VDISK_ENOENT), "no file of that name") == 0);
  vdisk_close(disk);

  /* A new image of given files, in place of the old, and a host name. */
  const struct vdisk_file files[] = {{"a/b", "slash", 5}, {"empty", NULL, 0}};
  /* The fourth argument decides whether an existing image may be replaced: 0 refuses, 1 replaces. */
  CHECK(vdisk_make("virtualDisk.dat", files, 2, 0, NULL, NULL) == VDISK_EEXIST);
  CHECK(vdisk_make("virtualDisk.dat", files, 2, 1, NULL, NULL) == 0);
  CHECK(vdisk_open("virtualDisk.dat", VDISK_READ, &disk) == 0);
  CHECK(vdisk_list(disk, entries, 10) == 2 && strcmp(entries[0].name, "a/b") == 0);
  vdisk_close(disk);
  char host[49];
  /* The entries are the caller's own array, still usable after the close. The slash, byte 0x2f,
     becomes four characters. */
  CHECK(vdisk_host_name(entries[0].name, host, sizeof host) == 1 && strcmp(host, "a\\x2fb") == 0);

  /* rmdir needs an empty folder, so the image goes first. */
  if (unlink("virtualDisk.dat") != 0 || chdir("/") != 0 || rmdir(folder) != 0) {
    perror("c_interface_test: removing the scratch folder");
    ++failures;
  }
  if (failures != 0) {
    fprintf(stderr, "c_interface_test: %d checks failed\n", failures);
    return 1;
  }
  return 0;
}
