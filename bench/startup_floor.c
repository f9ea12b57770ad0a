/* The floor of spacereport's start-up: the system calls its report needs,
 * made by hand in C (open, lock, one read of the 128-byte bitmap, four
 * lines on standard output), and nothing else. startup.sh times the
 * programs against it. */
#define _DEFAULT_SOURCE /* pread, O_CLOEXEC and flock in strict C11 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

int main(void) {
  unsigned char bitmap[128];
  const int fd = open("virtualDisk.dat", O_RDONLY | O_CLOEXEC);
  if (fd < 0 || flock(fd, LOCK_SH) != 0 ||
      pread(fd, bitmap, sizeof bitmap, 0) != (ssize_t)sizeof bitmap) {
    perror("startup_floor: virtualDisk.dat");
    return 1;
  }
  close(fd);
  int free_blocks = 0;
  for (int block = 37; block <= 1023; ++block) {
    free_blocks += (bitmap[(block - 1) / 8] >> ((block - 1) % 8) & 1) == 0;
  }
  puts("------------------------------------------------------");
  printf("--> The total number of blocks of our system is %d\n", 1024);
  printf("    from which the %d are free\n", free_blocks);
  puts("------------------------------------------------------");
  return 0;
}
