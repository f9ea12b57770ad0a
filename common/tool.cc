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
  void waiting() override {
    std::fprintf(stderr, "%s: waiting for %s, locked by another process\n", name_,
                 layout::kImageName);
  }

 private:
  const char* name_ = "";
};

// Initialised before the program starts: no guard of the C++ runtime.
TerminalNotice notice_at_terminal;

}  // namespace

LockWaitNotice* lock_notice(const char* name) {
  if (isatty(STDERR_FILENO) == 0) {
    return nullptr;
  }
  notice_at_terminal.name(name);
  return &notice_at_terminal;
}

}  // namespace vdisk::tool
