// A program of a library user, in C++: the header's C interface from C++,
// with the standard library around it. It writes a greeting into a second
// file, prints its block and the listing, then deletes the file again.
#include <vdisk/library.h>

#include <array>
#include <cstdio>
#include <string_view>

int main() {
  constexpr std::string_view kGreeting = "hello from C++";
  std::array<char, 64> block{};
  kGreeting.copy(block.data(), kGreeting.size());
  if (my_create("greeting") != 0) {
    return 1;
  }
  const int ufid = my_open("greeting");
  my_write(ufid, block.data(), static_cast<int>(block.size()), 0);
  my_read(ufid, nullptr, static_cast<int>(kGreeting.size()), 0);
  const int files = my_files();
  my_close(ufid);
  if (my_delete("greeting") != 0) {
    return 1;
  }
  std::printf("files %d, free blocks %d\n", files, my_find_number_of_free_blocks());
  return 0;
}
