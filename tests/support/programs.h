// Running the programs as a user runs them, and the host-file helpers that
// the black-box tests share.
#ifndef VDISK_TESTS_SUPPORT_PROGRAMS_H_
#define VDISK_TESTS_SUPPORT_PROGRAMS_H_

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vdisk::testing {

// How a program ended and what it printed.
struct Ran {
  int status = -1;  // the exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs `path` with `args` in the working directory, standard input from
// /dev/null (or `input` when given). Its outputs go to unnamed files
// outside the folder, so they never show up among the files a program
// leaves behind. `in_child`, when given, runs in the new process just
// before the program starts, after its standard descriptors are set: to
// close one, say, or to send one elsewhere.
Ran run_program(const std::string& path, const std::vector<std::string>& args,
                const std::optional<std::string>& input = std::nullopt,
                const std::function<void()>& in_child = {});

// The absolute path of a command found on PATH.
std::optional<std::string> find_command(const std::string& name);
// strace's path when it is installed and may trace a child here, else
// nothing, with `why` saying which of the two is missing.
std::optional<std::string> usable_strace(std::string& why);

std::string file_bytes(const std::string& path);
void write_bytes(const std::string& path, const std::string& bytes);
// The names in a folder, sorted.
std::vector<std::string> folder_names(const std::string& folder);
struct stat stat_of(const std::string& path);

}  // namespace vdisk::testing

#endif  // VDISK_TESTS_SUPPORT_PROGRAMS_H_
