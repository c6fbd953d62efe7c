// The parts of the pseudo terminal that only pass the shared terminal around; reading,
// writing and closing it are the backend's.
#include "platform/pty.h"

namespace vyr::platform {

PtyReader::~PtyReader() = default;

PtyWriter::~PtyWriter() = default;

Status PtyWriter::write_all(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    auto n = write(bytes);
    if (!n) return std::unexpected(n.error());
    bytes = bytes.subspan(*n);
  }
  return {};
}

PtyKiller::~PtyKiller() = default;

PtyMaster& PtyMaster::operator=(PtyMaster&& other) noexcept {
  if (this != &other) {
    close();
    file_ = std::move(other.file_);
    writer_taken_ = other.writer_taken_;
  }
  return *this;
}

PtyMaster::~PtyMaster() {
  close();
}

void PtyMaster::close() noexcept {
  if (!file_) return;
  close_terminal();
  file_.reset();
}

Result<PtyReader> PtyMaster::clone_reader() const {
  return PtyReader(file_);
}

Result<PtyWriter> PtyMaster::take_writer() {
  if (writer_taken_) return fail(ErrorKind::Other, "the pty writer was already taken");
  writer_taken_ = true;
  return PtyWriter(file_);
}

}  // namespace vyr::platform
