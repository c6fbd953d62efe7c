// The pseudo terminal: a controlling side and a child side of a given size, and a child
// program started on the child side with the terminal as its standard streams.
//
// Ownership and wake-up rules:
// - `PtyMaster` is the one owner of the controlling side. Readers and the writer made from
//   it share its descriptor, so the terminal stays open until the last of them is gone;
//   destroying the `PtyMaster` closes the terminal at once for all of them: a blocked
//   `PtyReader::read` wakes and reports the end, and a blocked or later write fails.
//   Nothing waits on a descendant that still holds the child side. When the last holder
//   lets go (a woken reader does at once), the system hangs the terminal up: the child's
//   session leader and its foreground process group get SIGHUP.
// - The parent's copy of the child side is closed right after the start, so the reader
//   sees the end of the output as soon as the last process holding the terminal goes.
// - `PtyChild` and every `PtyKiller` cloned from it reach the process through a process
//   handle (a pidfd here), never through its number, so a kill can never reach a process
//   that reused the number after the child was reaped.
//
// Every type is a move-only owner; every descriptor is close-on-exec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/io_error.h"
#include "platform/os_handle.h"

namespace vyr::platform {

struct PtySize {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::uint16_t pixel_width = 0;
  std::uint16_t pixel_height = 0;
};

// What to start on a terminal's child side: a program, its arguments, an optional working
// directory and an environment. The environment starts as a copy of this process's own at
// the moment `PtyCommand` is made; `set_env` adds or replaces one variable.
//
// Where the child runs: the working directory when one was set, else `HOME` of the
// command's environment when it is set and not empty, else this process's own working
// directory. A program name with no "/" is looked up on `PATH` of the command's environment
// (`find_program_file`); when no entry holds it the spawn fails with kind not found.
//
// On Windows the terminal is a pseudo console, and the command follows that system's
// rules: the environment starts as this process's merged with the machine's and the
// user's registry environment, names compare without regard to case, the child runs in
// `USERPROFILE` when no directory was set, and the program is looked up on `PATH` with
// the extensions of `PATHEXT`, the name itself started when nothing is found.
class PtyCommand {
 public:
  explicit PtyCommand(std::string program);

  void arg(std::string value) { args_.push_back(std::move(value)); }
  void cwd(std::string dir) { cwd_ = std::move(dir); }
  // Names compare exactly here; a later value replaces an earlier one of the same name.
  void set_env(std::string_view name, std::string_view value);

  const std::string& program() const { return program_; }
  const std::vector<std::string>& args() const { return args_; }
  const std::optional<std::string>& cwd() const { return cwd_; }
  // Name and value pairs in the order names were first set.
  const std::vector<std::pair<std::string, std::string>>& env() const { return env_; }
  std::optional<std::string_view> env_value(std::string_view name) const;

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::optional<std::string> cwd_;
  std::vector<std::pair<std::string, std::string>> env_;
};

namespace detail {
class MasterFile;
class ProcessHandle;
// Refuses a command that cannot be passed on whole (see `PtySlave::spawn`); each backend's
// spawn starts with it.
Status check_command(const PtyCommand& command);
}  // namespace detail

class ExitWatch;
class OutputHandler;

// The output of the terminal: everything the child side writes.
class PtyReader {
 public:
  PtyReader(PtyReader&&) noexcept = default;
  PtyReader& operator=(PtyReader&&) noexcept = default;
  PtyReader(const PtyReader&) = delete;
  PtyReader& operator=(const PtyReader&) = delete;
  ~PtyReader();

  // Blocks until output arrives (idle costs nothing: no timer). 0 means the end: every
  // holder of the child side is gone, or the `PtyMaster` was destroyed. A signal that
  // interrupts the wait is an error of kind interrupted. A read returns at most what the
  // terminal holds at the time, often well under the buffer's size.
  Result<std::size_t> read(std::span<std::byte> buffer);
  // The same, calling `before_wait` each time the read finds nothing to take and is about
  // to block: a reader that holds work back while output streams in (wake-ups of the
  // threads it feeds) hands it out there, and pays nothing for it while output flows.
  Result<std::size_t> read(std::span<std::byte> buffer, const std::function<void()>& before_wait);

 private:
  friend class PtyMaster;
  friend Status watch_output(PtyReader reader, std::unique_ptr<OutputHandler> handler);
  explicit PtyReader(std::shared_ptr<detail::MasterFile> file) : file_(std::move(file)) {}
  std::shared_ptr<detail::MasterFile> file_;
};

// The input of the terminal: what the child reads as if typed.
class PtyWriter {
 public:
  PtyWriter(PtyWriter&&) noexcept = default;
  PtyWriter& operator=(PtyWriter&&) noexcept = default;
  PtyWriter(const PtyWriter&) = delete;
  PtyWriter& operator=(const PtyWriter&) = delete;
  ~PtyWriter();

  // Writes some bytes, blocking while the terminal's input is full; at least one byte
  // unless `bytes` is empty. Fails once the `PtyMaster` is destroyed.
  Result<std::size_t> write(std::span<const std::byte> bytes);
  Status write_all(std::span<const std::byte> bytes);
  // Nothing is buffered on this side; kept so callers state where a message ends.
  Status flush() { return {}; }

 private:
  friend class PtyMaster;
  explicit PtyWriter(std::shared_ptr<detail::MasterFile> file) : file_(std::move(file)) {}
  std::shared_ptr<detail::MasterFile> file_;
};

// Ends the child without its `PtyChild`.
class PtyKiller {
 public:
  PtyKiller(PtyKiller&&) noexcept = default;
  PtyKiller& operator=(PtyKiller&&) noexcept = default;
  PtyKiller(const PtyKiller&) = delete;
  PtyKiller& operator=(const PtyKiller&) = delete;
  ~PtyKiller();

  // Ends the child at once; its `wait` then reports exit code 1. Fails (harmlessly) when
  // the child has already ended and been reaped.
  Status kill();

 private:
  friend class PtyChild;
  explicit PtyKiller(std::shared_ptr<detail::ProcessHandle> process)
      : process_(std::move(process)) {}
  std::shared_ptr<detail::ProcessHandle> process_;
};

// Exit codes reported for a child ended by a signal: 1 when our own kill ended it (the
// code a terminated Windows child reports), else 128 plus the signal's number, as shells
// report it.
inline constexpr std::uint32_t kKilledExitCode = 1;
inline constexpr std::uint32_t kSignalExitBase = 128;

// The child process. Destroying it without a finished `wait` does not end the child; the
// exit watcher (platform/exit_watch.h) reaps it when it ends, so it never lingers as a
// zombie.
class PtyChild {
 public:
  PtyChild(PtyChild&&) noexcept = default;
  PtyChild& operator=(PtyChild&&) noexcept = default;
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;
  ~PtyChild();

  std::optional<std::uint32_t> pid() const { return pid_; }
  PtyKiller clone_killer() const { return PtyKiller(process_); }
  // Blocks until the child ends and returns its exit code (see above for signals). Once it
  // has returned, later calls return the same code at once; so do calls after the exit
  // watcher reported the child's end.
  Result<std::uint32_t> wait();

 private:
  friend class PtySlave;
  friend Result<ExitWatch> watch_exit(const PtyChild& child,
                                      std::move_only_function<void(Result<std::uint32_t>)>);
  PtyChild(std::shared_ptr<detail::ProcessHandle> process, std::uint32_t pid)
      : process_(std::move(process)), pid_(pid) {}
  std::shared_ptr<detail::ProcessHandle> process_;
  std::optional<std::uint32_t> pid_;
};

// The child side of a terminal, for starting programs on.
class PtySlave {
 public:
  // Starts `command` in a new session whose controlling terminal this is, with the
  // terminal as its standard input, output and error, every signal at its default and
  // none blocked. A program that cannot be executed or a working directory that cannot be
  // entered fails here, with the system's reason; so does a command that cannot be passed
  // on whole (a NUL byte anywhere, an environment name that is empty or holds "=").
  Result<PtyChild> spawn(const PtyCommand& command) const;

 private:
  friend Result<struct PtyPair> open_pty(PtySize size);
  explicit PtySlave(OwnedHandle fd) : fd_(std::move(fd)) {}
  explicit PtySlave(std::shared_ptr<detail::MasterFile> terminal)
      : terminal_(std::move(terminal)) {}
  // The child side itself where the system hands one out (POSIX); where a child is
  // started on the terminal as a whole instead (Windows' pseudo console), the terminal.
  OwnedHandle fd_;
  std::shared_ptr<detail::MasterFile> terminal_;
};

// The controlling side of a terminal.
class PtyMaster {
 public:
  PtyMaster(PtyMaster&&) noexcept = default;
  PtyMaster& operator=(PtyMaster&& other) noexcept;
  PtyMaster(const PtyMaster&) = delete;
  PtyMaster& operator=(const PtyMaster&) = delete;
  ~PtyMaster();

  Status resize(PtySize size);
  // Any number of readers; each shares the terminal, none needs this object's lock.
  Result<PtyReader> clone_reader() const;
  // The one writer; a second take fails.
  Result<PtyWriter> take_writer();

 private:
  friend Result<struct PtyPair> open_pty(PtySize size);
  explicit PtyMaster(std::shared_ptr<detail::MasterFile> file) : file_(std::move(file)) {}
  void close() noexcept;
  // Closes the terminal for every holder at once; the backend's part of `close`.
  void close_terminal() noexcept;
  std::shared_ptr<detail::MasterFile> file_;
  bool writer_taken_ = false;
};

struct PtyPair {
  PtyMaster master;
  PtySlave slave;
};

// Opens a terminal pair of `size` with the system's default line settings.
Result<PtyPair> open_pty(PtySize size);

}  // namespace vyr::platform
