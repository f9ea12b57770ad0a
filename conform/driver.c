/* The driver of vdisk-conform: one call of the library's own operations a
 * run, in the working folder, on the image there.
 *
 *   driver OPERATION ARGUMENT...
 *
 * The operation is a function of library.h (my_create, itoa, ...); numbers
 * are decimal, bytes (names, data, texts) are hexadecimal. What the call
 * prints goes to standard output, unbuffered, so that a call that crashes
 * keeps the lines it printed; what it returns goes to descriptor 3, one
 * line: "result N", "text HEX" for itoa and reverse, "done" for a call
 * without a result, then "buffer changed" when the call wrote into a buffer
 * it must only read. An operation the implementation does not define is
 * "missing NAME" and is not called.
 *
 * vdisk-conform builds this file with each implementation; compiled with
 * VDISK_CONFORM_REFERENCE it is the same driver inside vdisk-conform, over
 * vdisk's own library.
 */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <vdisk/library.h>

#ifdef VDISK_CONFORM_REFERENCE
int vdisk_conform_driver(int argc, char** argv);
#define DRIVER_ENTRY vdisk_conform_driver
#else
/* An implementation may lack operations: their addresses are then null. */
#pragma weak my_read_bitmap
#pragma weak my_write_bitmap
#pragma weak my_allocate_block
#pragma weak my_disallocate_block
#pragma weak my_check_for_allocation
#pragma weak my_find_free_block
#pragma weak my_find_number_of_free_blocks
#pragma weak my_write_block
#pragma weak my_read_block
#pragma weak itoa
#pragma weak reverse
#pragma weak my_create
#pragma weak my_delete
#pragma weak my_files
#pragma weak my_open
#pragma weak my_close
#pragma weak my_get_ufid
#pragma weak my_clear_inode
#pragma weak get_the_ufid
#pragma weak get_free_ufid
#pragma weak my_go_to_next_ufid
#pragma weak my_file_size
#pragma weak my_write
#pragma weak my_read
#define DRIVER_ENTRY main
#endif

/* Room for any call's bytes: a write of a whole file and more. */
enum { kMaxBytes = 8192, kGuard = 0x7e };

static void answer(const char* line) { dprintf(3, "%s\n", line); }

static int number(const char* text) { return (int)strtol(text, NULL, 10); }

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

/* The bytes of `text`, two hex digits each, into `out`: their count. */
static size_t bytes_of(const char* text, unsigned char* out) {
  size_t n = 0;
  while (text[0] != '\0' && text[1] != '\0' && n < kMaxBytes) {
    out[n++] = (unsigned char)(hex_digit(text[0]) * 16 + hex_digit(text[1]));
    text += 2;
  }
  return n;
}

static void answer_text(const unsigned char* bytes, size_t count) {
  char line[2 * 64 + 8] = "text ";
  size_t i;
  for (i = 0; i < count && i < 64; ++i) {
    sprintf(line + 5 + 2 * i, "%02x", bytes[i]);
  }
  answer(line);
}

#ifdef VDISK_CONFORM_REFERENCE
#define NEEDS(function) ((void)0)
#else
#define NEEDS(function)             \
  do {                              \
    if (!(function)) {              \
      answer("missing " #function); \
      return 0;                     \
    }                               \
  } while (0)
#endif

static int result(int value) {
  dprintf(3, "result %d\n", value);
  return 0;
}

static int call(const char* op, int argc, char** arg) {
  static unsigned char data[kMaxBytes + 128];
  static unsigned char copy[kMaxBytes + 128];
#define ARG(i) ((i) < argc ? arg[(i)] : "0")
  if (strcmp(op, "my_read_bitmap") == 0) {
    NEEDS(my_read_bitmap);
    return result(my_read_bitmap(number(ARG(0))));
  }
  if (strcmp(op, "my_write_bitmap") == 0) {
    NEEDS(my_write_bitmap);
    my_write_bitmap(number(ARG(0)), (unsigned char)number(ARG(1)));
  } else if (strcmp(op, "my_allocate_block") == 0) {
    NEEDS(my_allocate_block);
    my_allocate_block(number(ARG(0)));
  } else if (strcmp(op, "my_disallocate_block") == 0) {
    NEEDS(my_disallocate_block);
    my_disallocate_block(number(ARG(0)));
  } else if (strcmp(op, "my_check_for_allocation") == 0) {
    NEEDS(my_check_for_allocation);
    return result(my_check_for_allocation(number(ARG(0))));
  } else if (strcmp(op, "my_find_free_block") == 0) {
    NEEDS(my_find_free_block);
    return result(my_find_free_block());
  } else if (strcmp(op, "my_find_number_of_free_blocks") == 0) {
    NEEDS(my_find_number_of_free_blocks);
    return result(my_find_number_of_free_blocks());
  } else if (strcmp(op, "my_write_block") == 0) {
    NEEDS(my_write_block);
    memset(data, 0, sizeof data);
    (void)bytes_of(ARG(1), data);
    memcpy(copy, data, sizeof data);
    my_write_block(number(ARG(0)), data);
    answer("done");
    if (memcmp(copy, data, sizeof data) != 0) answer("buffer changed");
    return 0;
  } else if (strcmp(op, "my_read_block") == 0) {
    NEEDS(my_read_block);
    my_read_block(number(ARG(0)));
  } else if (strcmp(op, "itoa") == 0) {
    NEEDS(itoa);
    memset(data, kGuard, 24);
    itoa(number(ARG(0)), (char*)data);
    answer_text(data, 24);
    return 0;
  } else if (strcmp(op, "reverse") == 0) {
    size_t length;
    NEEDS(reverse);
    memset(data, kGuard, 64);
    length = bytes_of(ARG(0), data);
    if (length > 56) length = 56;
    data[length] = '\0';
    reverse((char*)data);
    answer_text(data, length + 5);
    return 0;
  } else if (strcmp(op, "my_create") == 0 || strcmp(op, "my_delete") == 0 ||
             strcmp(op, "my_open") == 0) {
    memset(data, 0, 64);
    (void)bytes_of(ARG(0), data);
    if (op[3] == 'c') {
      NEEDS(my_create);
      return result(my_create((const char*)data));
    }
    if (op[3] == 'd') {
      NEEDS(my_delete);
      return result(my_delete((const char*)data));
    }
    NEEDS(my_open);
    return result(my_open((const char*)data));
  } else if (strcmp(op, "my_files") == 0) {
    NEEDS(my_files);
    return result(my_files());
  } else if (strcmp(op, "my_close") == 0) {
    NEEDS(my_close);
    return result(my_close(number(ARG(0))));
  } else if (strcmp(op, "my_get_ufid") == 0) {
    NEEDS(my_get_ufid);
    return result(my_get_ufid(number(ARG(0))));
  } else if (strcmp(op, "my_clear_inode") == 0) {
    NEEDS(my_clear_inode);
    my_clear_inode(number(ARG(0)));
  } else if (strcmp(op, "get_the_ufid") == 0) {
    NEEDS(get_the_ufid);
    return result(get_the_ufid(number(ARG(0)), number(ARG(1))));
  } else if (strcmp(op, "get_free_ufid") == 0) {
    NEEDS(get_free_ufid);
    return result(get_free_ufid());
  } else if (strcmp(op, "my_go_to_next_ufid") == 0) {
    NEEDS(my_go_to_next_ufid);
    return result(my_go_to_next_ufid(number(ARG(0))));
  } else if (strcmp(op, "my_file_size") == 0) {
    NEEDS(my_file_size);
    return result(my_file_size(number(ARG(0))));
  } else if (strcmp(op, "my_write") == 0) {
    /* The caller's bytes, then zeros: the buffer holds whole blocks, and
     * 64 bytes more, for an implementation that reads 64 bytes a block. */
    int length;
    NEEDS(my_write);
    memset(data, 0, sizeof data);
    length = (int)bytes_of(ARG(1), data);
    memcpy(copy, data, sizeof data);
    my_write(number(ARG(0)), data, length, number(ARG(2)));
    answer("done");
    if (memcmp(copy, data, sizeof data) != 0) answer("buffer changed");
    return 0;
  } else if (strcmp(op, "my_read") == 0) {
    NEEDS(my_read);
    memset(data, kGuard, sizeof data);
    my_read(number(ARG(0)), data, number(ARG(1)), number(ARG(2)));
    answer("done");
    memset(copy, kGuard, sizeof copy);
    if (memcmp(copy, data, sizeof data) != 0) answer("buffer changed");
    return 0;
  } else {
    fprintf(stderr, "driver: no operation %s\n", op);
    return 2;
  }
  answer("done");
  return 0;
#undef ARG
}

int DRIVER_ENTRY(int argc, char** argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  if (argc < 2) {
    fprintf(stderr, "usage: driver OPERATION ARGUMENT...\n");
    return 2;
  }
  return call(argv[1], argc - 2, argv + 2);
}
