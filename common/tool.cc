/*
 * Prints the shared answers of command-line tools and tells a user at a terminal that a lock is
 * being waited for. The usage answer goes to standard error and the version to standard output.
 * lock_notice fills in one static notice and hands out its address, so a second call also changes
 * what an earlier caller's notice prints and which stop flag it reads.
 */
#include "tool.h"

#include <unistd.h>

#include <cstdio>

#include "layout.h"

namespace vdisk::tool {

int usage_error(const char* name, int status, const char* message, const char* word) {
  if (message != nullptr && word != nullptr) {
    std::fprintf(stderr, "%s: %s '%s'\n", name, message, word);
  } else if (message != nullptr) {
    std::fprintf(stderr, "%s: %s\n", name, message);
  }
  std::fprintf(stderr, "Try '%s --help' for more information.\n", name);
  return status;
}

void print_version(const char* name) {
  std::printf(
      "%s (vdisk) %s\n"
      "Copyright (c) 2026 the vdisk developers\n"
      "License MIT: <https://opensource.org/license/mit>\n"
      "This is free software: you are free to change and redistribute it.\n"
      "There is NO WARRANTY, to the extent permitted by law.\n",
      name, VDISK_VERSION);
}

namespace {

class TerminalNotice final : public LockWaitNotice {
 public:
  constexpr TerminalNotice() = default;
  ~TerminalNotice() = default;

  void name(const char* name) { name_ = name; }
  void image(const char* image) { image_ = image; }
  void stop(const volatile std::sig_atomic_t* stop) { stop_ = stop; }
  // Without a stop flag the wait is never given up. With one, each call reads the flag afresh, so
  // a value that a signal handler sets during the wait is seen.
  bool give_up() const override { return stop_ != nullptr && *stop_ != 0; }
  void waiting() override {
    std::fprintf(stderr, "%s: waiting for %s, locked by another process\n", name_, image_);
  }

 private:
  const char* name_ = "";
  const char* image_ = layout::kImageName;
  const volatile std::sig_atomic_t* stop_ = nullptr;
};

// Initialised before the program starts: no guard of the C++ runtime.
TerminalNotice notice_at_terminal;

}  // namespace

LockWaitNotice* lock_notice(const char* name, const volatile std::sig_atomic_t* stop,
                            const char* image) {
  if (isatty(STDERR_FILENO) == 0) {
    return nullptr;
  }
  notice_at_terminal.name(name);
  notice_at_terminal.image(image);
  notice_at_terminal.stop(stop);
  return &notice_at_terminal;
}

}  // namespace vdisk::tool
