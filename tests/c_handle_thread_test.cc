// The calls for programs from several threads at once, sharing one handle,
// under ThreadSanitizer: each thread keeps a file of its own, writes it,
// reads it back and lists the table, while another thread checks the image
// and a third reads the space report. Every thread's bytes must come back
// as it wrote them, the image must be sound at the end, and ThreadSanitizer
// must see no race. A program of its own, without GoogleTest, so that all
// of it is built with the sanitizer.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "library.h"

namespace {

constexpr int kWriters = 4;
constexpr int kRounds = 40;

std::atomic<int> failures{0};

void fail(const std::string& what) {
  fprintf(stderr, "c_handle_thread_test: %s\n", what.c_str());
  ++failures;
}

void writer(VDISK_HANDLE* disk, int number) {
  const std::string name = "t" + std::to_string(number);
  if (vdisk_create(disk, name.c_str()) != 0) {
    fail("create " + name);
    return;
  }
  for (int round = 0; round < kRounds; ++round) {
    std::string bytes(64 * (1 + round % 3), static_cast<char>('a' + number));
    bytes[0] = static_cast<char>('0' + round % 10);
    const long written =
        vdisk_write(disk, name.c_str(), bytes.data(), static_cast<long>(bytes.size()), 0);
    if (written != static_cast<long>(bytes.size())) {
      fail(name + ": wrote " + std::to_string(written));
      return;
    }
    std::string back(bytes.size(), '\0');
    if (vdisk_read(disk, name.c_str(), back.data(), static_cast<long>(back.size()), 0) !=
            static_cast<long>(back.size()) ||
        back != bytes) {
      fail(name + ": read back other bytes in round " + std::to_string(round));
      return;
    }
    if (vdisk_truncate(disk, name.c_str(), 64) != 0) {
      fail(name + ": truncate");
      return;
    }
    struct vdisk_entry entries[10];
    const int files = vdisk_list(disk, entries, 10);
    if (files < 1 || files > kWriters) {
      fail(name + ": listed " + std::to_string(files) + " files");
    }
  }
}

}  // namespace

int main() {
  char folder[] = "/tmp/vdisk-threads-XXXXXX";
  if (mkdtemp(folder) == nullptr || chdir(folder) != 0) {
    perror("c_handle_thread_test: scratch folder");
    return 1;
  }
  FILE* image = fopen("disk.dat", "wb");
  static const char zeros[65536] = {};
  if (image == nullptr || fwrite(zeros, 1, sizeof zeros, image) != sizeof zeros ||
      fclose(image) != 0) {
    perror("c_handle_thread_test: disk.dat");
    return 1;
  }
  VDISK_HANDLE* disk = nullptr;
  if (vdisk_open("disk.dat", VDISK_WRITE, &disk) != 0) {
    fprintf(stderr, "c_handle_thread_test: open: %s\n", vdisk_strerror(VDISK_EIO));
    return 1;
  }
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back(writer, disk, i);
  }
  std::thread checker([&] {
    while (!done) {
      // A write between two of its transfers is never seen: the lock.
      if (vdisk_check(disk, VDISK_CHECK_ONLY, nullptr, nullptr) != 0) {
        fail("the check saw a problem while the writers worked");
      }
    }
  });
  std::thread reporter([&] {
    while (!done) {
      struct vdisk_space space;
      if (vdisk_space(disk, &space) != 0 || space.free_entries < 10 - kWriters) {
        fail("space");
      }
    }
  });
  for (std::thread& thread : threads) {
    thread.join();
  }
  done = true;
  checker.join();
  reporter.join();
  if (vdisk_check(disk, VDISK_CHECK_ONLY, nullptr, nullptr) != 0) {
    fail("the image is not sound at the end");
  }
  vdisk_close(disk);
  unlink("disk.dat");
  if (chdir("/") != 0 || rmdir(folder) != 0) {
    perror("c_handle_thread_test: removing the scratch folder");
  }
  return failures == 0 ? 0 : 1;
}
