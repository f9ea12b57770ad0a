// The trace of the transfers: one line on standard error for each.
#include "trace.h"

#include <cstdio>

#include "program.h"
#include "show.h"
#include "views.h"

namespace diskshell {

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
  if (observer_ != nullptr && status.is_ok()) {
    observer_->transfer(what[0] == 'w', offset, bytes.size());
  }
  if (!on_) {
    return;
  }
  vdisk_program_flush();  // the library's lines so far come first on a terminal
  const vdisk::Description name = vdisk::describe(offset, bytes.size());
  if (traced_ == Traced::kTransfers) {
    std::fprintf(stderr, "transfer: %-5s %5zu %4zu  %s%s%s\n", what, offset, bytes.size(),
                 name.data(),
                 status.is_ok() ? "" : ": failed: ", status.is_ok() ? "" : status.reason());
  } else if (status.is_ok()) {
    std::fprintf(stderr, "trace: %-5s %5zu %2zu  %s: %s\n", what, offset, bytes.size(), name.data(),
                 hex(bytes).c_str());
  } else {
    std::fprintf(stderr, "trace: %-5s %5zu %2zu  %s: failed: %s\n", what, offset, bytes.size(),
                 name.data(), status.reason());
  }
}

}  // namespace diskshell
