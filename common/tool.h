// What the tools (mkdisk, diskshell, diskcheck) share beside the library:
// the answers of their command lines and the notice of a long wait for the
// image's lock.
#ifndef VDISK_COMMON_TOOL_H_
#define VDISK_COMMON_TOOL_H_

#include <csignal>

#include "layout.h"
#include "lock.h"

namespace vdisk::tool {

// Prints "NAME: MESSAGE" (when `message` is not null), or "NAME: MESSAGE
// 'WORD'" with a `word`, and then "Try 'NAME --help' for more
// information." on standard error, as GNU tools answer a wrong command
// line. Returns `status`, the tool's usage status.
int usage_error(const char* name, int status, const char* message = nullptr,
                const char* word = nullptr);

// Prints the answer to --version on standard output: "NAME (vdisk)
// VERSION", then the copyright and licence lines.
void print_version(const char* name);

// A notice that prints "NAME: waiting for IMAGE, locked by another
// process" on standard error when standard error is a terminal; null
// otherwise, so that scripts and logs never get the line. IMAGE is `image`
// (virtualDisk.dat unless given), which must live as long as the program.
// It gives up an interrupted wait when `stop` is given and set (by
// Ctrl-C). The notice lives as long as the program.
LockWaitNotice* lock_notice(const char* name, const volatile std::sig_atomic_t* stop = nullptr,
                            const char* image = layout::kImageName);

}  // namespace vdisk::tool

#endif  // VDISK_COMMON_TOOL_H_
