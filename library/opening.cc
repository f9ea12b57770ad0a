// Disk seam, the opening: the image file, the write-back over it, and the
// watcher's pass-through between them. It includes no POSIX header.
#include "opening.h"

namespace vdisk {

Opening::Opening(Access access, const OpeningOptions& options)
    : file_(access, options.notice, options.path, options.held),
      watched_(file_, options.watcher),
      back_(options.watcher != nullptr ? static_cast<DiskImage&>(watched_) : file_) {}

Status Opening::apply(std::span<const ByteRun> runs) { return write_runs(back_, runs); }

Status Opening::Watched::read(std::size_t offset, std::span<unsigned char> out) {
  const Status status = below_.read(offset, out);
  watcher_->transferred(false, offset, out, status);
  return status;
}

Status Opening::Watched::write(std::size_t offset, std::span<const unsigned char> data) {
  const Status status = below_.write(offset, data);
  watcher_->transferred(true, offset, data, status);
  return status;
}

}  // namespace vdisk
