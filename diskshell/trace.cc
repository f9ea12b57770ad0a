// The trace of the transfers: one line on standard error for each.
#include "trace.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "program.h"
#include "show.h"
#include "views.h"

namespace diskshell {

// The image below is called first, because `out` holds the bytes to show only once that read has
// returned. Its status goes back unchanged.
vdisk::Status TracingImage::read(std::size_t offset, std::span<unsigned char> out) {
  const vdisk::Status status = below_.read(offset, out);
  show("read", offset, out, status);
  return status;
}

vdisk::Status TracingImage::write(std::size_t offset, std::span<const unsigned char> data) {
  const vdisk::Status status = below_.write(offset, data);
  show("write", offset, data, status);
  return status;
}

void TracingImage::show(const char* what, std::size_t offset, std::span<const unsigned char> bytes,
                        const vdisk::Status& status) const {
  // Successful transfers reach the observer even while the trace is off, so this test must stay
  // ahead of the return below.
  if (observer_ != nullptr && status.is_ok()) {
    observer_->transfer(what[0] == 'w', offset, bytes.size());
  }
  if (!on_) {
    return;
  }
  vdisk_program_flush();  // the library's lines so far come first on a terminal
  const vdisk::Description name = vdisk::describe(offset, bytes.size());
  char head[160];
  // A head longer than 159 characters is cut short here, not written past the array.
  std::snprintf(head, sizeof head, "trace: %-5s %5zu %2zu  %s", what, offset, bytes.size(),
                name.data());
  // After a failure the reason stands in place of the bytes, which a failed read may not have
  // filled.
  if (!status.is_ok()) {
    std::fprintf(stderr, "%s\n",
                 folded(std::string(head) + ": failed: " + status.reason()).c_str());
  } else if (const std::string bytes_shown = hex(bytes);
             std::strlen(head) + 2 + bytes_shown.size() <= 80) {
    // Four bytes make 11 characters of hex, so with ": " the head may take 67 of the 80 columns.
    // Longer hex goes below, up to 25 bytes a line behind a margin of 4.
    std::fprintf(stderr, "%s: %s\n", head, bytes_shown.c_str());
  } else {
    // The bytes on lines of their own below the field's name.
    std::fprintf(stderr, "%s:\n%s\n", head, folded("    " + bytes_shown, 0).c_str());
  }
}

// Unlike show(), this tests no switch and leaves the bytes out, giving just their place and
// number.
void TransferTrace::transferred(bool write, std::size_t offset,
                                std::span<const unsigned char> bytes, const vdisk::Status& status) {
  vdisk_program_flush();
  const vdisk::Description name = vdisk::describe(offset, bytes.size());
  char head[160];
  std::snprintf(head, sizeof head, "transfer: %-5s %5zu %4zu  %s", write ? "write" : "read", offset,
                bytes.size(), name.data());
  std::fprintf(stderr, "%s\n",
               folded(status.is_ok() ? std::string(head)
                                     : std::string(head) + ": failed: " + status.reason())
                   .c_str());
}

}  // namespace diskshell
