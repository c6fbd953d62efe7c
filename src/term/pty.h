// One seat's pseudo-terminal session: the terminal and the child program running on it.
//
// A session is driven from several threads at once (spawn handler, input writer, output
// reader, connection threads, exit watcher). It holds five separate locks, one per part,
// and no operation ever holds two, so they cannot deadlock against each other:
//   master  - only `resize`; owning it keeps the terminal open
//   writer  - one whole write-and-flush at a time (input, and cursor replies a reader
//             writes straight, `replies_through`)
//   child   - `wait_exit` for the whole blocking wait, `watch_exit` for the registration
//   killer  - only `kill`, so a kill never waits behind a blocked `wait_exit`
//   reader  - only `take_reader`
// A lock left broken by a failed holder is fatal to the next thread that takes it (an
// exception), except for the output reader's cursor replies, which are skipped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/breakable_lock.h"
#include "base/io_error.h"
#include "platform/exit_watch.h"
#include "platform/pty.h"

namespace vyr::term {

using TermSize = platform::PtySize;

TermSize pty_size(std::uint16_t rows, std::uint16_t cols);

enum class TermErrorKind { Open, Spawn, Io, WriterTaken, ReaderTaken };

// The error of the terminal layer. `detail` is the layer's text for `Open` and `Spawn`;
// `io` is the I/O error for `Io`.
struct TermError {
  TermErrorKind kind = TermErrorKind::Io;
  std::string detail;
  IoError io;

  static TermError open(std::string detail) { return {TermErrorKind::Open, std::move(detail), {}}; }
  static TermError spawn(std::string detail) {
    return {TermErrorKind::Spawn, std::move(detail), {}};
  }
  static TermError from_io(IoError error) { return {TermErrorKind::Io, {}, std::move(error)}; }
  static TermError writer_taken() { return {TermErrorKind::WriterTaken, {}, {}}; }
  static TermError reader_taken() { return {TermErrorKind::ReaderTaken, {}, {}}; }

  // The display text ("failed to spawn a child under the pty: ...").
  std::string text() const;
};

template <class T>
using TermResult = std::expected<T, TermError>;

// The terminal's input stream behind one lock; every copy reaches the same stream through
// the same lock. Hold the lock from a message's first write to its flush so messages from
// different holders never interleave.
class SharedWriter {
 public:
  using Lock = BreakableLock<platform::PtyWriter>;

  explicit SharedWriter(platform::PtyWriter writer)
      : lock_(std::make_shared<Lock>(std::move(writer))) {}

  std::expected<Lock::Guard, LockBroken> lock() const { return lock_->lock(); }

 private:
  std::shared_ptr<Lock> lock_;
};

class PtySession {
 public:
  // Opens a terminal of `size`, starts `command` on it and takes its streams.
  static TermResult<PtySession> spawn(const platform::PtyCommand& command, TermSize size);

  PtySession(PtySession&&) noexcept;
  PtySession& operator=(PtySession&&) = delete;
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;
  ~PtySession();

  // Writes every byte, then flushes, under the writer lock.
  TermResult<void> write_input(std::span<const std::byte> bytes) const;
  TermResult<void> write_input(std::string_view bytes) const {
    return write_input(std::as_bytes(std::span(bytes)));
  }
  TermResult<void> resize(TermSize size) const;
  std::optional<std::uint32_t> pid() const { return pid_; }
  // The output stream; only the first call gets it.
  TermResult<platform::PtyReader> take_reader() const;
  SharedWriter shared_writer() const { return writer_; }
  // Ends the child; always succeeds, whether or not the child was still running.
  void kill() const;
  // Blocks until the child ends; its exit code (1 after `kill`).
  TermResult<std::uint32_t> wait_exit() const;
  // Hands the child to the exit watcher, which calls `on_exit` once with what `wait_exit`
  // would return, on its own thread (platform/exit_watch.h: the callback must not wait).
  TermResult<platform::ExitWatch> watch_exit(platform::ExitCallback on_exit) const;

 private:
  PtySession(platform::PtyMaster master, SharedWriter writer, platform::PtyChild child,
             platform::PtyKiller killer, platform::PtyReader reader,
             std::optional<std::uint32_t> pid);

  // Behind pointers so the session can move while its locks cannot.
  std::unique_ptr<BreakableLock<platform::PtyMaster>> master_;
  SharedWriter writer_;
  std::unique_ptr<BreakableLock<platform::PtyChild>> child_;
  std::unique_ptr<BreakableLock<platform::PtyKiller>> killer_;
  std::unique_ptr<BreakableLock<std::optional<platform::PtyReader>>> reader_;
  std::optional<std::uint32_t> pid_;
};

// Resolves `program`, builds its command (leading interpreter arguments, then `args`,
// then `cwd` when given, then each environment pair in order) and starts it at `size`.
TermResult<PtySession> spawn_program(std::string_view program, std::span<const std::string> args,
                                     TermSize size, const std::optional<std::string>& cwd,
                                     std::span<const std::pair<std::string, std::string>> env);

}  // namespace vyr::term
