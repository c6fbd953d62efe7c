/*
 * Starts a child program on a new pseudo-terminal and gives several threads locked access to its
 * parts. `spawn_program` turns a name and arguments into a command; `PtySession::spawn` opens the
 * terminal, starts the child and collects the master, writer, reader, killer and child handles.
 * Each later operation locks just the part it uses. Failed operations come back as a `TermError`,
 * while a broken lock is thrown.
 */
#include "term/pty.h"

#include <stdexcept>

#include <fmt/format.h>

#include "term/winprog.h"

namespace vyr::term {

namespace {

// These texts go through `fmt::runtime`, so a bad placeholder is not caught at build time but
// throws when the error is shown. Those with `{}` get one argument.
constexpr std::string_view kOpenText = "failed to open a pty: {}";
constexpr std::string_view kSpawnText = "failed to spawn a child under the pty: {}";
constexpr std::string_view kIoText = "surface i/o failed: {}";
constexpr std::string_view kWriterTakenText = "the surface writer was already taken";
constexpr std::string_view kReaderTakenText = "the surface reader was already taken";

// Scripts need the Windows interpreters, which this platform does not have.
#if defined(_WIN32)
constexpr bool kHasScriptInterpreters = true;
#else
constexpr bool kHasScriptInterpreters = false;
#endif

// Keeps the text of the error but turns its kind into `Other`. Stream set-up and `resize` use it;
// writing and waiting pass their errors on with the kind intact.
TermError layer_io(const IoError& error) {
  return TermError::from_io(IoError::make(ErrorKind::Other, error.text()));
}

}  // namespace

// Both numbers have the same type, so swapped arguments compile unnoticed: `pty_size(24, 80)` is
// 24 rows of 80 columns.
TermSize pty_size(std::uint16_t rows, std::uint16_t cols) {
  return TermSize{.rows = rows, .cols = cols, .pixel_width = 0, .pixel_height = 0};
}

std::string TermError::text() const {
  switch (kind) {
    case TermErrorKind::Open:
      return fmt::format(fmt::runtime(kOpenText), detail);
    case TermErrorKind::Spawn:
      return fmt::format(fmt::runtime(kSpawnText), detail);
    case TermErrorKind::Io:
      return fmt::format(fmt::runtime(kIoText), io.text());
    case TermErrorKind::WriterTaken:
      return std::string(kWriterTakenText);
    case TermErrorKind::ReaderTaken:
      return std::string(kReaderTakenText);
  }
  return std::string(kIoText);
}

// The reader sits in an optional inside its lock, so `take_reader` can empty the slot while the
// lock itself lives on.
PtySession::PtySession(platform::PtyMaster master, SharedWriter writer, platform::PtyChild child,
                       platform::PtyKiller killer, platform::PtyReader reader,
                       std::optional<std::uint32_t> pid)
    : master_(std::make_unique<BreakableLock<platform::PtyMaster>>(std::move(master))),
      writer_(std::move(writer)),
      child_(std::make_unique<BreakableLock<platform::PtyChild>>(std::move(child))),
      killer_(std::make_unique<BreakableLock<platform::PtyKiller>>(std::move(killer))),
      reader_(std::make_unique<BreakableLock<std::optional<platform::PtyReader>>>(
          std::optional<platform::PtyReader>(std::move(reader)))),
      pid_(pid) {}

// A moved-from session has null pointers where its locks were, so it may only be destroyed, not
// used.
PtySession::PtySession(PtySession&&) noexcept = default;
// Members go in reverse order of declaration, so the master is released last of the handles. The
// input stream outlives the session while a copy from `shared_writer` remains.
PtySession::~PtySession() = default;

TermResult<PtySession> PtySession::spawn(const platform::PtyCommand& command, TermSize size) {
  auto pair = platform::open_pty(size);
  if (!pair) return std::unexpected(TermError::open(pair.error().text()));
  platform::PtyMaster master = std::move(pair->master);
  auto child = [&] {
    // The child side goes as soon as the child holds its own copies, so the end of the
    // output comes when the child's last process lets go of the terminal.
    platform::PtySlave slave = std::move(pair->slave);
    return slave.spawn(command);
  }();
  if (!child) return std::unexpected(TermError::spawn(child.error().text()));
  auto reader = master.clone_reader();
  if (!reader) return std::unexpected(layer_io(reader.error()));
  auto writer = master.take_writer();
  if (!writer) return std::unexpected(layer_io(writer.error()));
  // The killer and pid are fetched before the constructor call because the order in which
  // arguments are evaluated is unspecified: within the call, `*child` might already have been
  // moved from.
  platform::PtyKiller killer = child->clone_killer();
  std::optional<std::uint32_t> pid = child->pid();
  return PtySession(std::move(master), SharedWriter(std::move(*writer)), std::move(*child),
                    std::move(killer), std::move(*reader), pid);
}

TermResult<void> PtySession::write_input(std::span<const std::byte> bytes) const {
  auto held = writer_.lock();
  if (!held) throw std::logic_error("pty session writer lock broken");
  // The first star opens the `expected`, the second the guard. `held` lives until the return,
  // which keeps the flush under the same lock as the write.
  platform::PtyWriter& writer = **held;
  if (auto written = writer.write_all(bytes); !written) {
    return std::unexpected(TermError::from_io(written.error()));
  }
  if (auto flushed = writer.flush(); !flushed) {
    return std::unexpected(TermError::from_io(flushed.error()));
  }
  return {};
}

TermResult<void> PtySession::resize(TermSize size) const {
  auto master = lock_or_die(*master_, "pty session master");
  if (auto done = master->resize(size); !done) return std::unexpected(layer_io(done.error()));
  return {};
}

TermResult<platform::PtyReader> PtySession::take_reader() const {
  auto reader = lock_or_die(*reader_, "pty session reader");
  if (!reader->has_value()) return std::unexpected(TermError::reader_taken());
  platform::PtyReader taken = std::move(**reader);
  // Moving the value out leaves the optional engaged. Without this reset a second call would pass
  // the check above and hand out a moved-from reader instead of `ReaderTaken`.
  reader->reset();
  return taken;
}

void PtySession::kill() const {
  auto killer = lock_or_die(*killer_, "pty session killer");
  // A child that already ended, or a failed kill, is no failure of the caller's.
  (void)killer->kill();
}

// `watch_exit` needs the same lock, so a call made during this wait cannot register until the
// child has ended.
TermResult<std::uint32_t> PtySession::wait_exit() const {
  auto child = lock_or_die(*child_, "pty session child");
  auto code = child->wait();
  if (!code) return std::unexpected(TermError::from_io(code.error()));
  return *code;
}

TermResult<platform::ExitWatch> PtySession::watch_exit(platform::ExitCallback on_exit) const {
  auto child = lock_or_die(*child_, "pty session child");
  auto watch = platform::watch_exit(*child, std::move(on_exit));
  if (!watch) return std::unexpected(TermError::from_io(watch.error()));
  return std::move(*watch);
}

TermResult<PtySession> spawn_program(std::string_view program, std::span<const std::string> args,
                                     TermSize size, const std::optional<std::string>& cwd,
                                     std::span<const std::pair<std::string, std::string>> env) {
  // The lookup is given neither `env` nor `cwd`, so a PATH meant for the child does not change
  // which program is found here.
  ProgramKind kind = find_program(program, path_dirs(), pathext_list());
  // Refused before a terminal is opened, with the found path in the message, rather than left to
  // fail at the start of the child.
  if (!kHasScriptInterpreters &&
      (kind.tag == ProgramKind::Tag::Batch || kind.tag == ProgramKind::Tag::PowerShell)) {
    return std::unexpected(TermError::spawn(
        fmt::format("{} is a script for an interpreter this platform does not have", kind.path)));
  }
  ResolvedProgram resolved = to_resolved(program, kind);
  platform::PtyCommand command(std::move(resolved.program));
  // Interpreter arguments must come ahead of the caller's: with prefix `p`, `q` and `args` holding
  // `a`, the order is `p`, `q`, `a`.
  for (auto& arg : resolved.prefix_args) command.arg(std::move(arg));
  for (const auto& arg : args) command.arg(arg);
  if (cwd) command.cwd(*cwd);
  for (const auto& [name, value] : env) command.set_env(name, value);
  return PtySession::spawn(command, size);
}

}  // namespace vyr::term
