// The parts of the pseudo terminal that do not touch the system: the command's check and
// handing the shared terminal around; reading, writing and closing it are the backend's.
#include "platform/pty.h"

#include <fmt/format.h>

namespace vyr::platform {

namespace {

bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

}  // namespace

// Bad environment names return at once inside the loop, while NUL bytes are only noted in `nul`
// and reported after it, so a command with both faults gets the name's error.
Status detail::check_command(const PtyCommand& command) {
  if (command.program().empty()) return fail(ErrorKind::InvalidInput, "empty program name");
  bool nul = holds_nul(command.program()) || (command.cwd() && holds_nul(*command.cwd()));
  for (const auto& arg : command.args()) nul = nul || holds_nul(arg);
  for (const auto& [name, value] : command.env()) {
    if (name.empty() || name.find('=') != std::string::npos) {
      return fail(ErrorKind::InvalidInput,
                  fmt::format("invalid environment variable name \"{}\"", name));
    }
    nul = nul || holds_nul(name) || holds_nul(value);
  }
  if (nul) {
    return fail(ErrorKind::InvalidInput,
                "a NUL byte in the program, an argument or the environment");
  }
  return {};
}

PtyReader::~PtyReader() = default;

PtyWriter::~PtyWriter() = default;

// One `write` may take only part of the span: 10 bytes of which 4 are taken leave 6 for the next
// round. When a write fails, the bytes before it have already gone out, and the error does not say
// how many.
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
    // Replacing `file_` alone would leave the old terminal open for as long as a reader or writer
    // shares it.
    close();
    file_ = std::move(other.file_);
    // The flag belongs to the terminal, so it moves along; otherwise a second writer could be
    // taken after the move.
    writer_taken_ = other.writer_taken_;
  }
  return *this;
}

PtyMaster::~PtyMaster() {
  close();
}

void PtyMaster::close() noexcept {
  // A moved-from master holds no file, which makes its destructor do nothing.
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
