/*
 * The library of the file system that lives in `virtualDisk.dat`, the
 * 65,536-byte disk image in the working directory.
 *
 * Every operation opens the image afresh, at most once, and closes it before
 * it returns; nothing is kept between calls. An operation that only reads
 * opens it read-only under a shared lock, any other read-write under an
 * exclusive lock. Operations that refuse their arguments do not open it.
 *
 * The system's own lines go to standard output. When the image is missing,
 * is no regular file, is shorter than 65,536 bytes, or a transfer on it
 * fails, the operation prints one line "PROGRAM: virtualDisk.dat: REASON"
 * on standard error, writes nothing more, and returns its failure value:
 * -1 where the result is a status, a count, a search or an offset, 0 from
 * my_open and my_read_bitmap; operations without a result just return.
 *
 * Block numbers run from 1 to 1023; a number outside that range is refused
 * with the line "This number is not on the range of our disk". The data
 * region is blocks 37 to 1023; a block slot records only 37 to 99.
 */
#ifndef VDISK_LIBRARY_H_
#define VDISK_LIBRARY_H_

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Bitmap: one bit a block, set when allocated ---------------------- */

/* The bitmap byte at `index`, 0 .. 127. Another index prints "This is out
 * of the range of bitmap" and gives 0 without opening the image. */
unsigned char my_read_bitmap(int index);
/* Stores `value` as the bitmap byte at `index`. An index outside 0 .. 127
 * prints "This is out of the range of bitmap" and writes nothing. */
void my_write_bitmap(int index, unsigned char value);
/* Sets or clears the bit of `block` alone. */
void my_allocate_block(int block);
void my_disallocate_block(int block);
/* 1 when `block` is allocated, 0 when free, -1 when out of range. */
int my_check_for_allocation(int block);
/* The lowest free block of 37 .. 1023, or -1. Prints nothing. */
int my_find_free_block(void);
/* The number of free blocks of 37 .. 1023, 0 .. 987. Prints nothing. */
int my_find_number_of_free_blocks(void);

/* ---- Blocks ------------------------------------------------------------ */

/* Writes the 64 bytes at `data` into `block`, then sets its bit. Reads
 * exactly 64 bytes of `data`; a null `data` prints "There are no bytes to
 * write" and writes nothing. */
void my_write_block(int block, const void* data);
/* Prints "read block N" and "string of that block=TEXT", TEXT being the
 * block's bytes up to its first NUL (at most 64); a free block prints
 * "That block is empty". */
void my_read_block(int block);

/* ---- Decimal text ------------------------------------------------------ */

/* Writes the decimal text of `value` and a NUL to `text`; 12 bytes hold
 * any int's. */
void itoa(int value, char* text);
/* Reverses in place the characters of `text` before its first NUL. */
void reverse(char* text);

/* ---- File table -------------------------------------------------------- */

/* Takes the first entry that is free or bears `name` cut to 12 bytes,
 * empties its chain and writes it as a closed file: 0. -1 when all ten
 * entries hold other files, or `name` is null. */
int my_create(const char* name);
/* Deletes the first file named exactly `name`, freeing its blocks: 0.
 * Else prints "There isn't any file with such a name": -1. */
int my_delete(const char* name);
/* Prints the listing and returns the number of files, 0 .. 10. */
int my_files(void);
/* Opens the first file named exactly `name` and returns its ufid. Else
 * prints "There isn't any file with such a name" and returns 0. */
int my_open(const char* name);
/* Closes the file with this ufid: 0. Else prints "There isn't any file
 * with such a ufid": -1. */
int my_close(int ufid);

/* ---- Inode chains ------------------------------------------------------ */

/* 308 + 18 * entry: the ufid of an entry, or -1 when that is no int. The
 * image is not opened. */
int my_get_ufid(int entry);
/* Frees the blocks the chain from `inode` records and blanks its inodes,
 * printing the range line once for each slot outside 1 .. 1023. Does
 * nothing for an offset that is not an inode (0 included). */
void my_clear_inode(int inode);
/* The inode at chain `position` of entry `entry`'s file, or, past the end
 * of the chain, what get_free_ufid gives. -1 for an entry outside 0 .. 9. */
int get_the_ufid(int entry, int position);
/* The first inode whose first slot names a free block, or -1; prints the
 * range line once for each first slot outside 1 .. 1023. */
int get_free_ufid(void);
/* The number in the next-inode link of the inode at `inode`; 0 for an
 * offset whose link would lie outside the disk. */
int my_go_to_next_ufid(int inode);

/* ---- File contents ----------------------------------------------------- */

/* The size in bytes, 64 a block, of the file with this ufid, or -1. */
int my_file_size(int ufid);
/* Writes `length` bytes of `buffer` at byte `position` of the open file
 * `ufid`, taking new blocks and inodes as needed. Reads exactly `length`
 * bytes of `buffer`. Prints "The file that you are trying to write is not
 * opened" for a file that is not open, and one line when the position is
 * negative or the disk has no more room for the file. */
void my_write(int ufid, const void* buffer, int length, int position);
/* Prints every block of the open file `ufid` that holds a byte of
 * `position` .. `position` + `length` - 1. `buffer` is neither read nor
 * written. */
void my_read(int ufid, void* buffer, int length, int position);

#ifdef __cplusplus
}
#endif

#endif /* VDISK_LIBRARY_H_ */
