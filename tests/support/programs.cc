/*
 * Starts programs in child processes and gathers their exit status and output, with small helpers
 * for looking at host files. `run_program` sends the child's outputs to temporary files, waits for
 * it to end and then reads them with `read_all`; `usable_strace` uses it and `find_command` to try
 * a real trace. Because files and not pipes take the output, a child that prints a lot cannot
 * block while the parent waits.
 */
#include "programs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace vdisk::testing {

namespace {

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  // The child shared this offset, so it stands at the end of what the child printed.
  lseek(fd, 0, SEEK_SET);
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

Ran run_program(const std::string& path, const std::vector<std::string>& args,
                const std::optional<std::string>& input, const std::function<void()>& in_child) {
  std::vector<std::string> words{path};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into `words`, so nothing may be added to it once this loop has begun.
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  // execv finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);

  std::FILE* in_file = std::tmpfile();
  std::FILE* out_file = std::tmpfile();
  std::FILE* err_file = std::tmpfile();
  Ran ran;
  if (in_file == nullptr || out_file == nullptr || err_file == nullptr) {
    ADD_FAILURE() << "no temporary file for the outputs";
    return ran;
  }
  if (input) {
    std::fwrite(input->data(), 1, input->size(), in_file);
    std::fflush(in_file);
    // The child inherits the offset along with the descriptor, so the input must be flushed and
    // back at its start before the fork.
    std::rewind(in_file);
  }
  // Text still buffered would be copied into the child, where a flush in `in_child` could print it
  // a second time.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = input ? fileno(in_file) : open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0 || dup2(fileno(out_file), 1) < 0 ||
        dup2(fileno(err_file), 2) < 0) {
      // _exit skips the exit handlers and stdio buffers copied from the parent. Status 126 means
      // the descriptors could not be set up, 127 that execv failed.
      _exit(126);
    }
    if (in_child) {
      in_child();
    }
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  int wait_status = 0;
  // Only a failed fork or wait fails the test here. A child ended by a signal just leaves `status`
  // at -1 for the caller to judge.
  if (pid < 0 || waitpid(pid, &wait_status, 0) != pid) {
    ADD_FAILURE() << "could not run " << path;
  } else if (WIFEXITED(wait_status)) {
    ran.status = WEXITSTATUS(wait_status);
  }
  ran.out = read_all(fileno(out_file));
  ran.err = read_all(fileno(err_file));
  std::fclose(in_file);
  std::fclose(out_file);
  std::fclose(err_file);
  return ran;
}

std::optional<std::string> find_command(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    const std::string candidate = folder + "/" + name;
    // The first match in PATH order wins, and empty elements are skipped.
    if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::string> usable_strace(std::string& why) {
  const std::optional<std::string> strace = find_command("strace");
  if (!strace) {
    why = "strace is not installed";
    return std::nullopt;
  }
  // Being installed is not enough, so a trivial program is traced to see whether this host permits
  // it.
  if (run_program(*strace, {"-o", "/dev/null", "/bin/true"}).status != 0) {
    why = "strace cannot trace here (ptrace not allowed?)";
    return std::nullopt;
  }
  return strace;
}

std::string file_bytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  // A file that cannot be opened gives an empty string, the same as an empty file.
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(file.good());
}

std::vector<std::string> folder_names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(folder)) {
    names.push_back(item.path().filename().string());
  }
  // Directory iteration has no set order; sorting makes the list comparable.
  std::sort(names.begin(), names.end());
  return names;
}

struct stat stat_of(const std::string& path) {
  struct stat info {};
  // A failed stat is recorded but does not stop the test, and the caller then gets the zeroed
  // structure.
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info;
}

}  // namespace vdisk::testing
