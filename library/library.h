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

/* ======================================================================
 * The library for programs: a handle on an image at any path, and calls
 * that print nothing, ever, and return what they found.
 *
 * Each call opens the image at the handle's path for its own length,
 * under the image's lock (shared for a call that reads, exclusive for one
 * that changes it), and closes it before it returns, so the tools and a
 * mount may use the image beside it and see each change at once. The
 * changes of a call reach the image in the crash order of the library's
 * own operations. A handle holds only its path and its mode, so one
 * handle may serve many calls, from any number of threads at once.
 *
 * Failures are negative codes; vdisk_strerror says each in words. A file
 * is named by the bytes of its name, 1 to 12 of them. A file's size is 64
 * bytes for each of its blocks: a read gives whole blocks, zeros past what
 * was written.
 * ====================================================================== */

#if defined(__cplusplus) && defined(VDISK_INSIDE)
/* vdisk's own C++ sources name the namespace of their layers vdisk: there
 * the handle's type is called vdisk_handle, which is the same to the
 * linker. */
struct vdisk_handle;
#define VDISK_HANDLE vdisk_handle
#else
typedef struct vdisk vdisk;
#define VDISK_HANDLE vdisk
#endif

/* The mode of a handle. */
enum { VDISK_READ = 0, VDISK_WRITE = 1 };

/* The failures. */
enum {
  VDISK_ENOENT = -1,       /* no file of that name */
  VDISK_EEXIST = -2,       /* a file of that name is there already */
  VDISK_ENOSPC = -3,       /* no entry, block or inode left for it */
  VDISK_EFBIG = -4,        /* past byte 4,032, the end of the largest file */
  VDISK_ENAMETOOLONG = -5, /* a name of more than 12 bytes */
  VDISK_EDAMAGED = -6,     /* the file's entry or chain is damaged: see vdisk_check */
  VDISK_EIO = -7,          /* the image cannot be used: errno says why */
  VDISK_EINVAL = -8,       /* an argument no call takes (a null, a negative size) */
  VDISK_EROFS = -9         /* a change through a handle opened VDISK_READ */
};

/* What vdisk_stat finds. */
struct vdisk_stat {
  long size;  /* 64 bytes a block */
  int blocks; /* the blocks its slots list */
  int entry;  /* its entry, 0 .. 9 */
  int ufid;   /* 308 + 18 * entry */
};

/* One file, as vdisk_list gives it. */
struct vdisk_entry {
  char name[13]; /* its name and a NUL */
  int entry;
  int ufid;
  int open; /* its open flag reads 1 */
  long size;
};

/* The space report's figures, and what can still be stored. */
struct vdisk_space {
  int total_blocks;        /* 1024, as spacereport states it */
  int free_blocks;         /* free blocks of 37 .. 1023, as spacereport counts them */
  int free_slot_blocks;    /* free blocks a slot can record, 37 .. 99 */
  long free_bytes;         /* 64 bytes for each of those */
  int free_entries;        /* of 10 */
  int free_further_inodes; /* of 100 */
};

/* One problem of the image, as diskcheck prints it: "CODE TEXT (repair:
 * REPAIR)". The strings live for the length of the callback. */
struct vdisk_problem {
  const char* code;   /* "T01", "B03", ... */
  const char* text;   /* the place and what is wrong */
  const char* repair; /* what a repair changes, or changed */
  int repaired;       /* 1 when the call made the repair */
};

/* What vdisk_check does. */
enum {
  VDISK_CHECK_ONLY = 0,  /* change nothing, as diskcheck -n */
  VDISK_REPAIR_SAFE = 1, /* repair what is safe without a person, as diskcheck -p */
  VDISK_REPAIR_ALL = 2   /* repair every problem, as diskcheck -y */
};

/* Makes `*disk` a handle on the image at `path`, which must be a regular
 * file of at least 65,536 bytes that the mode may use (VDISK_WRITE: read
 * and written): it is opened, locked and checked once now. 0, or
 * VDISK_EIO with errno set (ENOENT for a missing file, EACCES, ...), or
 * VDISK_EINVAL for a null or an unknown mode; `*disk` is then null. */
int vdisk_open(const char* path, int flags, VDISK_HANDLE** disk);
/* Frees the handle; null is allowed. */
void vdisk_close(VDISK_HANDLE* disk);

/* A new, empty, closed file `name`: 0. VDISK_EEXIST when a file bears the
 * name, VDISK_ENOSPC when all ten entries are in use, VDISK_ENAMETOOLONG,
 * VDISK_EINVAL for an empty name. */
int vdisk_create(VDISK_HANDLE* disk, const char* name);
/* Deletes the file and frees its blocks: 0, or VDISK_ENOENT. */
int vdisk_delete(VDISK_HANDLE* disk, const char* name);
/* Gives the file `from` the name `to`: 0. VDISK_ENOENT, VDISK_EEXIST when
 * another file is named `to` (it is never replaced), VDISK_ENAMETOOLONG,
 * VDISK_EINVAL for an empty `to`. */
int vdisk_rename(VDISK_HANDLE* disk, const char* from, const char* to);
/* Gives the file `size` bytes, in whole blocks: a cut frees the blocks
 * wholly past `size` and zeroes the rest of the last one kept; a grow adds
 * zero blocks. 0. VDISK_EFBIG past 4,032 bytes, VDISK_ENOSPC when the disk
 * has not the room for the whole grow (nothing changes), VDISK_EINVAL for
 * a negative size. */
int vdisk_truncate(VDISK_HANDLE* disk, const char* name, long size);
/* Copies up to `length` bytes of the file from byte `position` into
 * `buf`, which must hold `length` bytes: the count, 0 at or past the end
 * of the file. VDISK_EINVAL for a negative length or position, or a null
 * `buf` with a positive length. */
long vdisk_read(VDISK_HANDLE* disk, const char* name, void* buf, long length, long position);
/* Writes `length` bytes of `buf` at byte `position` of the file, taking
 * new blocks and inodes as needed (a gap before `position` becomes
 * zeros); the file need not be open, and its open flag is not touched.
 * The count of bytes written: fewer than `length` when the disk ran out of
 * room part way (the file keeps them). VDISK_ENOSPC when not one byte
 * could be stored (nothing changes), VDISK_EFBIG for a position at or past
 * 4,032, VDISK_EINVAL as for vdisk_read. */
long vdisk_write(VDISK_HANDLE* disk, const char* name, const void* buf, long length, long position);
/* The file's size, blocks, entry and ufid: 0, or VDISK_ENOENT. */
int vdisk_stat(VDISK_HANDLE* disk, const char* name, struct vdisk_stat* st);
/* The files in entry order, as many as `capacity` allows, into `entries`
 * (null with a capacity of 0): the number of files, 0 .. 10, which may
 * exceed `capacity`. */
int vdisk_list(VDISK_HANDLE* disk, struct vdisk_entry* entries, int capacity);
/* The space report's figures: 0. */
int vdisk_space(VDISK_HANDLE* disk, struct vdisk_space* space);
/* Checks the image as diskcheck does, and with VDISK_REPAIR_SAFE or
 * VDISK_REPAIR_ALL repairs it (needs VDISK_WRITE), calling `problem` (when
 * not null) with each problem found or repair made, in diskcheck's order.
 * The number of problems the image still has afterwards, 0 when it is
 * sound; or a failure. */
int vdisk_check(VDISK_HANDLE* disk, int repair,
                void (*problem)(const struct vdisk_problem* problem, void* context), void* context);

/* One file for vdisk_make: its name and its bytes. */
struct vdisk_file {
  const char* name;  /* 1 to 12 bytes and a NUL */
  const void* bytes; /* `size` bytes, or null for none */
  long size;         /* 0 .. 4,032 */
};

/* Makes the file at `path` a new image that holds `files`, put in the
 * order given as diskshell's put puts a file, so the same files give the
 * same bytes: written under a name of its own, flushed and renamed into
 * place, as mkdisk makes an image. Every file is checked first, as mkdisk
 * -d checks a folder's: when they do not fit, `problem` (when not null)
 * is called with each problem, the file's name (null for the files as a
 * whole) and the problem in words, and VDISK_EINVAL comes back with
 * nothing made or changed; a null `path` only checks them. 0; VDISK_EEXIST
 * when `path` is taken and `replace` is 0 (with `replace`, an existing
 * regular file is written in place under the exclusive lock, as mkdisk -f
 * does); VDISK_EIO with errno; VDISK_EINVAL for a negative count, a null
 * `files` with a positive count, or a file with a null name or a negative
 * size or null bytes for a positive size. */
int vdisk_make(const char* path, const struct vdisk_file* files, int count, int replace,
               void (*problem)(const char* name, const char* reason, void* context), void* context);
/* The name the file `name` has as a host file, as the mount shows it and
 * diskshell's unpack writes it: its bytes as they are, but '/', '\' and
 * every byte that is not printable ASCII written \xHH, the empty name
 * \x00, and "." and ".." wholly escaped. Into `out` of `size` bytes (49
 * hold any name), NUL-terminated: 1 when a byte was escaped, 0 when none
 * was; VDISK_EINVAL for a null, or an `out` too small for it;
 * VDISK_ENAMETOOLONG for a name of more than 12 bytes. */
int vdisk_host_name(const char* name, char* out, long size);

/* The code in words, with the reason of the calling thread's last
 * VDISK_EIO. The string lives until the thread's next call. */
const char* vdisk_strerror(int code);

#ifdef __cplusplus
}
#endif

#endif /* VDISK_LIBRARY_H_ */
