/* A plain C library of the same operations, written as the algorithms read,
 * for the conformance kit's test: every operation opens virtualDisk.dat by
 * name, seeks, moves a few bytes and closes it again, and nothing is
 * mended. A write or a read starts at the first slot of the inode its
 * position selects and moves whole blocks; a block number past 99 leaves
 * the first two digits of its text in the slot, and the -1 of a full disk
 * leaves "-1" there; a file whose last inode is full has no size; a free
 * entry is matched by the ufid 0 like any other; a chain that runs in a
 * circle is cleared until it comes back to an inode already blanked.
 *
 * Where the steps leave the choice open, this library takes the plainest
 * one that harms nothing:
 * - an image that is missing or shorter than 65,536 bytes: one line, the
 *   operation's sentinel, and nothing read or written;
 * - a ufid field that is not its entry's own, or a next-inode link that
 *   names no further inode, ends the chain there, as a zero would;
 * - the -1 of get_the_ufid (no inode left) ends a write or a read;
 * - a walk for the size visits at most the 110 inodes of the disk;
 * - a negative bitmap index is refused like one past 127.
 * The results of the transfers themselves are tested nowhere. */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vdisk/library.h>

/* The path is relative, so the library works on the image in the current directory of the calling
   process. */
#define DISK "virtualDisk.dat"
#define DISK_SIZE 65536
#define BLOCK_SIZE 64
/* Bitmap, file table and inodes fill bytes 0 to 2287, since 308 + 110 * 18 = 2288. Blocks are
   numbered from 1, so block 36 ends at byte 2303 and block 37 is the first that holds no part of
   these tables. */
#define FIRST_DATA_BLOCK 37
#define LAST_BLOCK 1023
#define FILE_TABLE 128
/* An entry is 12 bytes of name, 4 of ufid text and 2 of open flag. Ten entries from byte 128 take
   180 bytes, so the inodes start at 308. */
#define ENTRY_SIZE 18
#define ENTRIES 10
#define INODE_AREA 308
/* An inode is seven block slots of 2 digits each, then a 4-byte link that holds the byte offset of
   the next inode, 0 ending the chain. */
#define INODE_SIZE 18
#define INODES 110
#define SLOTS 7
#define RANGE_LINE "This number is not on the range of our disk"
#define NO_NAME_LINE "There isn't any file with such a name"

/* ---- The disk image and its decimal text fields ------------------------ */

static int disk_ready(void) {
  struct stat st;
  /* A longer image is accepted too; only a shortfall or something other than a regular file is
     refused. */
  if (stat(DISK, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= DISK_SIZE) {
    return 1;
  }
  puts("virtualDisk.dat is missing or shorter than 65536 bytes");
  return 0;
}

/* The number in a field of `width` bytes, read as atoi reads it, never
 * past the field's last byte. */
static int field(const char* bytes, int width) {
  /* Four bytes is the widest field of the image, so width must not exceed 4. The added terminator
     matters because a full field has none of its own: a slot holding "37" is just those two
     digits. An all-zero field reads as 0. */
  char text[5];
  memcpy(text, bytes, (size_t)width);
  text[width] = '\0';
  return atoi(text);
}

/* One of the 100 inodes after the entries' first ones. */
static int further_inode(int offset) {
  /* The accepted offsets run from 488 to 2270 in steps of 18. The first ten inodes, 308 to 470,
     are excluded because each belongs to a file table entry and cannot continue a chain. */
  return offset >= INODE_AREA + ENTRIES * INODE_SIZE &&
         offset <= INODE_AREA + (INODES - 1) * INODE_SIZE &&
         (offset - INODE_AREA) % INODE_SIZE == 0;
}

/* ---- Bitmap ------------------------------------------------------------ */

unsigned char my_read_bitmap(int index) {
  /* Starting from 0 means a read that delivers nothing reports eight free blocks. The index is not
     checked here; the callers below pass (block - 1) / 8, which stays within 0 to 127. */
  unsigned char byte = 0;
  int fd;
  if (!disk_ready()) {
    return 0;
  }
  fd = open(DISK, O_RDONLY);
  lseek(fd, index, SEEK_SET);
  read(fd, &byte, 1);
  close(fd);
  return byte;
}

void my_write_bitmap(int index, unsigned char value) {
  int fd;
  if (index > 127 || index < 0) {
    puts("This is out of the range of bitmap");
    return;
  }
  if (!disk_ready()) {
    return;
  }
  fd = open(DISK, O_WRONLY);
  lseek(fd, index, SEEK_SET);
  write(fd, &value, 1);
  close(fd);
}

void my_allocate_block(int block) {
  unsigned char byte;
  if (block > LAST_BLOCK || block < 1) {
    puts(RANGE_LINE);
    return;
  }
  /* Bits count from the lowest: block 37 gives 36 / 8 = byte 4 and 36 % 8 = bit 4, so 0x10 is set.
     The byte is read first because the write replaces all eight bits, and the other seven belong
     to neighbouring blocks. */
  byte = my_read_bitmap((block - 1) / 8);
  my_write_bitmap((block - 1) / 8, (unsigned char)(byte | (1u << ((block - 1) % 8))));
}

void my_disallocate_block(int block) {
  unsigned char byte;
  /* my_clear_inode passes every slot here, empty ones included. An empty slot reads as 0, so it is
     refused with the range line and the bitmap stays as it was. */
  if (block > LAST_BLOCK || block < 1) {
    puts(RANGE_LINE);
    return;
  }
  byte = my_read_bitmap((block - 1) / 8);
  my_write_bitmap((block - 1) / 8, (unsigned char)(byte & ~(1u << ((block - 1) % 8))));
}

int my_check_for_allocation(int block) {
  if (block > LAST_BLOCK || block < 1) {
    puts(RANGE_LINE);
    return -1;
  }
  /* my_read_bitmap answers 0 for a missing image, which would look like a free block; checking
     here turns that case into -1. */
  if (!disk_ready()) {
    return -1;
  }
  return (my_read_bitmap((block - 1) / 8) & (1u << ((block - 1) % 8))) != 0 ? 1 : 0;
}

/* Finding a block does not reserve it. Its bit is set only by my_write_block or my_allocate_block,
   so two calls in a row return the same number. */
int my_find_free_block(void) {
  int n;
  if (!disk_ready()) {
    return -1;
  }
  for (n = FIRST_DATA_BLOCK; n <= LAST_BLOCK; ++n) {
    if (my_check_for_allocation(n) == 0) {
      return n;
    }
  }
  return -1;
}

/* The count covers blocks 37 to 1023 only, so a disk without data blocks in use gives 987. */
int my_find_number_of_free_blocks(void) {
  int n;
  int count = 0;
  if (!disk_ready()) {
    return -1;
  }
  for (n = FIRST_DATA_BLOCK; n <= LAST_BLOCK; ++n) {
    if (my_check_for_allocation(n) == 0) {
      ++count;
    }
  }
  return count;
}

/* ---- Blocks ------------------------------------------------------------ */

void my_write_block(int block, const void* data) {
  int fd;
  if (block > LAST_BLOCK || block <= 0) {
    puts(RANGE_LINE);
    return;
  }
  if (!disk_ready()) {
    return;
  }
  fd = open(DISK, O_WRONLY);
  lseek(fd, block * BLOCK_SIZE - BLOCK_SIZE, SEEK_SET);
  write(fd, data, BLOCK_SIZE);
  close(fd);
  /* Marking the block after storing it is what makes the next my_find_free_block pass over it. */
  my_allocate_block(block);
}

void my_read_block(int block) {
  char text[BLOCK_SIZE + 1];
  int fd;
  if (block > LAST_BLOCK || block <= 0) {
    puts(RANGE_LINE);
    return;
  }
  /* A free block (0) and a failed check (-1) both end here, so stale bytes of a released block are
     not printed. */
  if (my_check_for_allocation(block) != 1) {
    puts("That block is empty");
    return;
  }
  if (!disk_ready()) {
    return;
  }
  /* Only 64 of the 65 bytes are read into, so the last one stays zero and ends the string for %s.
     A zero byte inside the block ends the printed text earlier. */
  memset(text, 0, sizeof text);
  fd = open(DISK, O_RDONLY);
  lseek(fd, block * BLOCK_SIZE - BLOCK_SIZE, SEEK_SET);
  read(fd, text, BLOCK_SIZE);
  printf("read block %d\nstring of that block=%s\n", block, text);
  close(fd);
}

/* ---- Decimal text ------------------------------------------------------ */

void reverse(char* text) {
  int i = 0;
  /* For an empty text j is -1, so the loop does not run. */
  int j = (int)strlen(text) - 1;
  while (i < j) {
    char c = text[i];
    text[i] = text[j];
    text[j] = c;
    ++i;
    --j;
  }
}

/* The text needs up to 12 bytes: the smallest 32-bit int takes 11 characters and a terminator.
   Digits come out lowest first and the sign last, so -308 is built as "803-" and then reversed. */
void itoa(int value, char* text) {
  int negative = value < 0;
  /* Negating in unsigned arithmetic also works for the smallest int, whose positive value does not
     fit in an int. */
  unsigned magnitude = negative ? 0u - (unsigned)value : (unsigned)value;
  int length = 0;
  do {
    text[length++] = (char)('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude > 0);
  if (negative) {
    text[length++] = '-';
  }
  text[length] = '\0';
  reverse(text);
}

/* ---- File table -------------------------------------------------------- */

/* The caller's name cut to 12 bytes is the entry's name. */
static int twelve_character_test(const char* name, const char* entry_name) {
  /* The limit is needed because a 12-character entry name fills its field with no terminator. A
     longer name matches on its first 12 characters. */
  return strncmp(name, entry_name, 12) == 0;
}

/* The caller's whole name is the entry's name. */
static int whole_name_test(const char* name, const char* entry_name) {
  /* The thirteenth byte supplies the terminator a full name field lacks. A name longer than 12
     characters never matches here, so a file created with one is opened or deleted by its first 12
     characters. */
  char stored[13];
  memcpy(stored, entry_name, 12);
  stored[12] = '\0';
  return strcmp(name, stored) == 0;
}

/* Takes the first entry that is free or already carries the name, and releases the blocks of its
   old chain, so creating an existing file empties it. The file starts closed and needs my_open
   before a transfer. The result is -1 when no entry qualifies. */
int my_create(const char* name) {
  char entry_name[12] = {0};
  char ufid_field[4] = {0};
  char open_flag[2] = {0};
  char text[12];
  int taken = 0;
  int fd;
  int i;
  if (!disk_ready()) {
    return -1;
  }
  fd = open(DISK, O_RDWR);
  lseek(fd, FILE_TABLE, SEEK_SET);
  for (i = 0; i < ENTRIES; ++i) {
    read(fd, entry_name, 12);
    read(fd, ufid_field, 4);
    read(fd, open_flag, 2);
    if (field(ufid_field, 4) == 0 || twelve_character_test(name, entry_name)) {
      char new_name[12] = {0};
      int k;
      /* The chain is cleared through a descriptor of its own, so the position of fd stays just
         past this entry and the seek back by 18 bytes reaches the entry's start. */
      my_clear_inode(my_get_ufid(i));
      lseek(fd, -ENTRY_SIZE, SEEK_CUR);
      for (k = 0; k < 12 && name[k] != '\0'; ++k) {
        new_name[k] = name[k];
      }
      /* All 12 bytes are written, zeros included, so a shorter name leaves no tail of a longer one
         before it. */
      write(fd, new_name, 12);
      /* The ufids of the ten entries run from 308 to 470, so three digits and the terminator fill
         the 4-byte field exactly. */
      itoa(my_get_ufid(i), text);
      write(fd, text, 4);
      itoa(0, text);
      write(fd, text, 2);
      taken = 1;
      break;
    }
  }
  close(fd);
  return taken ? 0 : -1;
}

int my_delete(const char* name) {
  char entry_name[12] = {0};
  char ufid_field[4] = {0};
  char open_flag[2] = {0};
  char text[12];
  int deleted = 0;
  int fd;
  int i;
  if (!disk_ready()) {
    return -1;
  }
  fd = open(DISK, O_RDWR);
  lseek(fd, FILE_TABLE, SEEK_SET);
  for (i = 0; i < ENTRIES; ++i) {
    read(fd, entry_name, 12);
    read(fd, ufid_field, 4);
    read(fd, open_flag, 2);
    /* Free entries have ufid 0 and are skipped, so an empty name does not match their blank name
       field. */
    if (field(ufid_field, 4) != 0 && whole_name_test(name, entry_name)) {
      char zeros[12] = {0};
      my_clear_inode(my_get_ufid(i));
      lseek(fd, -ENTRY_SIZE, SEEK_CUR);
      write(fd, zeros, 12);
      /* itoa sets only the "0" and its terminator, but four bytes go into the ufid field; clearing
         text first makes the other two zero. */
      memset(text, 0, sizeof text);
      itoa(0, text);
      write(fd, text, 4);
      write(fd, text, 2);
      deleted = 1;
      break;
    }
  }
  close(fd);
  if (deleted) {
    return 0;
  }
  puts(NO_NAME_LINE);
  return -1;
}

int my_files(void) {
  /* The thirteenth byte is never read into and stays zero, which ends a full 12-character name for
     %s. */
  char entry_name[13] = {0};
  char ufid_field[4] = {0};
  char open_flag[2] = {0};
  int count = 0;
  int fd;
  int i;
  if (!disk_ready()) {
    return -1;
  }
  fd = open(DISK, O_RDONLY);
  lseek(fd, FILE_TABLE, SEEK_SET);
  puts("------------------------------------------------");
  for (i = 0; i < ENTRIES; ++i) {
    read(fd, entry_name, 12);
    read(fd, ufid_field, 4);
    read(fd, open_flag, 2);
    if (field(ufid_field, 4) != 0) {
      ++count;
      /* The number shown is the running count of files, not the table index, so free entries leave
         no gaps. */
      printf("%d) %s\n", count, entry_name);
    }
  }
  close(fd);
  printf("--------------There was %d files-----------------\n", count);
  return count;
}

/* The ufid returned is also the byte offset of the file's first inode. A result of 0 means
   failure. Opening an open file succeeds again and nothing is counted, so one my_close closes it. */
int my_open(const char* name) {
  char entry_name[12] = {0};
  char ufid_field[4] = {0};
  char open_flag[2] = {0};
  char text[12];
  int ufid = 0;
  int fd;
  int i;
  if (!disk_ready()) {
    return 0;
  }
  fd = open(DISK, O_RDWR);
  lseek(fd, FILE_TABLE, SEEK_SET);
  for (i = 0; i < ENTRIES; ++i) {
    read(fd, entry_name, 12);
    read(fd, ufid_field, 4);
    read(fd, open_flag, 2);
    if (field(ufid_field, 4) != 0 && whole_name_test(name, entry_name)) {
      /* The three reads end just past the entry, so two bytes back is its open flag. */
      lseek(fd, -2, SEEK_CUR);
      itoa(1, text);
      write(fd, text, 2);
      ufid = field(ufid_field, 4);
      break;
    }
  }
  close(fd);
  if (ufid != 0) {
    return ufid;
  }
  puts(NO_NAME_LINE);
  return 0;
}

int my_close(int ufid) {
  char entry_name[12] = {0};
  char ufid_field[4] = {0};
  char open_flag[2] = {0};
  char text[12];
  int closed = 0;
  int fd;
  int i;
  if (!disk_ready()) {
    return -1;
  }
  fd = open(DISK, O_RDWR);
  lseek(fd, FILE_TABLE, SEEK_SET);
  for (i = 0; i < ENTRIES; ++i) {
    read(fd, entry_name, 12);
    read(fd, ufid_field, 4);
    read(fd, open_flag, 2);
    /* The test against 0 keeps a failed my_open's result from matching a free entry. The flag is
       not examined, so closing a file that is already closed also returns 0. */
    if (field(ufid_field, 4) != 0 && field(ufid_field, 4) == ufid) {
      lseek(fd, -2, SEEK_CUR);
      itoa(0, text);
      write(fd, text, 2);
      closed = 1;
      break;
    }
  }
  close(fd);
  if (closed) {
    return 0;
  }
  puts("There isn't any file with such a ufid");
  return -1;
}

/* ---- Inode chains ------------------------------------------------------ */

int my_get_ufid(int entry) { return INODE_AREA + INODE_SIZE * entry; }

/* Frees the blocks of the slots, blanks the inode and then follows its link. The order matters:
   the slots must be read before they are zeroed, or their blocks would stay marked as used, and
   the link must be saved before it is blanked. */
void my_clear_inode(int inode) {
  char slot[2] = {0};
  char link[4] = {0};
  char zeros[14] = {0};
  int next;
  int fd;
  int k;
  if (inode == 0) {
    return;
  }
  if (!disk_ready()) {
    return;
  }
  fd = open(DISK, O_RDWR);
  lseek(fd, inode, SEEK_SET);
  for (k = 0; k < SLOTS; ++k) {
    read(fd, slot, 2);
    my_disallocate_block(field(slot, 2));
  }
  lseek(fd, -14, SEEK_CUR);
  write(fd, zeros, 14);
  read(fd, link, 4);
  lseek(fd, -4, SEEK_CUR);
  write(fd, zeros, 4);
  /* Closing before the recursive call keeps descriptors from piling up along a long chain. */
  close(fd);
  next = field(link, 4);
  if (further_inode(next)) {
    my_clear_inode(next);
  }
}

/* Positions count from 1: position 1 is the entry's own inode and position 3 is reached by
   following two links. When the chain ends sooner, the answer comes from get_free_ufid and may be
   -1. */
int get_the_ufid(int entry, int position) {
  char ufid_field[4] = {0};
  int followed = 0;
  int offset;
  int fd;
  if (!disk_ready()) {
    return -1;
  }
  fd = open(DISK, O_RDONLY);
  lseek(fd, FILE_TABLE + ENTRY_SIZE * entry, SEEK_SET);
  lseek(fd, 12, SEEK_CUR);
  read(fd, ufid_field, 4);
  close(fd);
  offset = field(ufid_field, 4);
  if (offset != my_get_ufid(entry)) {
    offset = 0;
  }
  while (followed < position - 1 && offset != 0) {
    offset = my_go_to_next_ufid(offset);
    if (!further_inode(offset)) {
      offset = 0;
    }
    ++followed;
  }
  if (offset != 0) {
    return offset;
  }
  return get_free_ufid();
}

int get_free_ufid(void) {
  char slot[2] = {0};
  int found = -1;
  int fd;
  int k;
  if (!disk_ready()) {
    return -1;
  }
  fd = open(DISK, O_RDONLY);
  lseek(fd, INODE_AREA, SEEK_SET);
  for (k = 0; k < INODES; ++k) {
    read(fd, slot, 2);
    if (my_check_for_allocation(field(slot, 2)) == 0) {
      found = INODE_AREA + INODE_SIZE * k;
      break;
    }
    /* Two bytes of the inode are already read, so 16 more complete the 18-byte step to the next
       first slot. */
    lseek(fd, 16, SEEK_CUR);
  }
  close(fd);
  return found;
}

int my_go_to_next_ufid(int inode) {
  char link[4] = {0};
  int fd;
  if (!disk_ready()) {
    return 0;
  }
  fd = open(DISK, O_RDONLY);
  /* The link follows seven 2-byte slots, so for inode 308 it is read from byte 322. Its value is
     returned unchecked; get_the_ufid filters it with further_inode. */
  lseek(fd, inode + 14, SEEK_SET);
  read(fd, link, 4);
  close(fd);
  return field(link, 4);
}

/* ---- File contents ----------------------------------------------------- */

int my_file_size(int ufid) {
  char entry_name[12] = {0};
  char ufid_field[4] = {0};
  char open_flag[2] = {0};
  int count = 0;
  int end = 0;
  int fd;
  int i;
  if (!disk_ready()) {
    return -1;
  }
  for (i = 0; i < ENTRIES; ++i) {
    int inode;
    int visited = 0;
    fd = open(DISK, O_RDONLY);
    lseek(fd, FILE_TABLE + ENTRY_SIZE * i, SEEK_SET);
    read(fd, entry_name, 12);
    read(fd, ufid_field, 4);
    read(fd, open_flag, 2);
    close(fd);
    inode = field(ufid_field, 4);
    if (inode == 0 || inode != ufid) {
      continue;
    }
    if (inode != my_get_ufid(i)) {
      inode = 0;
    }
    while (inode != 0 && !end && visited < INODES) {
      char slot[2] = {0};
      char link[4] = {0};
      int k;
      fd = open(DISK, O_RDWR);
      lseek(fd, inode, SEEK_SET);
      for (k = 0; k < SLOTS; ++k) {
        read(fd, slot, 2);
        if (field(slot, 2) == 0) {
          end = 1;
          break;
        }
        ++count;
      }
      if (!end) {
        read(fd, link, 4);
      }
      close(fd);
      /* When an empty slot ended the count, the link was not read and is still zero, so the walk
         stops here as well. */
      inode = further_inode(field(link, 4)) ? field(link, 4) : 0;
      ++visited;
    }
  }
  return end ? BLOCK_SIZE * count : -1;
}

void my_write(int ufid, const void* buffer, int length, int position) {
  const char* bytes = buffer;
  char entry_name[12] = {0};
  char ufid_field[4] = {0};
  char open_flag[2] = {0};
  int fd;
  int i;
  if (!disk_ready()) {
    return;
  }
  for (i = 0; i < ENTRIES; ++i) {
    int chain_position;
    int remaining;
    int inode;
    fd = open(DISK, O_RDWR);
    lseek(fd, FILE_TABLE + ENTRY_SIZE * i, SEEK_SET);
    read(fd, entry_name, 12);
    read(fd, ufid_field, 4);
    read(fd, open_flag, 2);
    close(fd);
    /* Every entry is looked at until one has this ufid. An entry whose file is closed prints its
       line and is passed over, so nothing is written to it. */
    if (field(ufid_field, 4) != ufid) {
      continue;
    }
    if (field(open_flag, 2) != 1) {
      puts("The file that you are trying to write is not opened");
      continue;
    }
    chain_position = (position / BLOCK_SIZE + 1) / SLOTS + 1;
    inode = get_the_ufid(i, chain_position);
    remaining = length;
    while (remaining > 0 && inode != -1) {
      int k;
      /* This descriptor stays on the inode while my_write_block moves the data through another, so
         the slot position is not disturbed. */
      fd = open(DISK, O_RDWR);
      lseek(fd, inode, SEEK_SET);
      for (k = 0; k < SLOTS && remaining > 0; ++k) {
        char slot[2] = {0};
        int block;
        read(fd, slot, 2);
        block = field(slot, 2);
        /* A slot already in use keeps its block and the contents are overwritten in place; only an
           empty slot takes a new block. */
        if (block != 0) {
          my_write_block(block, bytes + (length - remaining));
        } else {
          char text[12];
          block = my_find_free_block();
          my_write_block(block, bytes + (length - remaining));
          /* Reading the slot moved the position past it, so it steps back two bytes to store the
             block number there. */
          lseek(fd, -2, SEEK_CUR);
          itoa(block, text);
          write(fd, text, 2);
        }
        /* The remainder may go below zero, which ends both loops. A length of 100 goes to 36 and
           then -28, so two blocks are written, from buffer offsets 0 and 64. */
        remaining -= BLOCK_SIZE;
      }
      close(fd);
      if (remaining > 0) {
        ++chain_position;
        inode = get_the_ufid(i, chain_position);
      }
    }
    break;
  }
}

/* The contents go to standard output through my_read_block, a whole block at a time, and buffer is
   left untouched. A length of 11 therefore prints one block of up to 64 characters. */
void my_read(int ufid, void* buffer, int length, int position) {
  char entry_name[12] = {0};
  char ufid_field[4] = {0};
  char open_flag[2] = {0};
  int fd;
  int i;
  (void)buffer;
  if (!disk_ready()) {
    return;
  }
  for (i = 0; i < ENTRIES; ++i) {
    int chain_position;
    int remaining;
    int end = 0;
    int inode;
    fd = open(DISK, O_RDWR);
    lseek(fd, FILE_TABLE + ENTRY_SIZE * i, SEEK_SET);
    read(fd, entry_name, 12);
    read(fd, ufid_field, 4);
    read(fd, open_flag, 2);
    close(fd);
    if (field(ufid_field, 4) != ufid) {
      continue;
    }
    if (field(open_flag, 2) != 1) {
      puts("This file is not open for reading");
      continue;
    }
    chain_position = (position / BLOCK_SIZE + 1) / SLOTS + 1;
    inode = get_the_ufid(i, chain_position);
    remaining = length;
    while (remaining > 0 && !end && inode != -1) {
      int k;
      fd = open(DISK, O_RDWR);
      lseek(fd, inode, SEEK_SET);
      for (k = 0; k < SLOTS && remaining > 0 && !end; ++k) {
        char slot[2] = {0};
        int block;
        read(fd, slot, 2);
        block = field(slot, 2);
        if (block != 0) {
          my_read_block(block);
        } else {
          /* The first empty slot marks the end of the contents, so the read stops there even when
             length asks for more. */
          end = 1;
        }
        remaining -= BLOCK_SIZE;
      }
      close(fd);
      if (remaining > 0 && !end) {
        ++chain_position;
        inode = get_the_ufid(i, chain_position);
      }
    }
    break;
  }
}
