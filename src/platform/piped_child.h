// A child program talking to us over its standard input and output.
//
// The program is started directly from an argument vector (no shell, so nothing in the
// arguments is ever interpreted), found as `find_program_file` finds it on our PATH (on
// Windows: on PATH with the extensions of PATHEXT, never in the working directory), with
// our environment and working directory. Its standard input and output are pipes held here;
// its standard error is ours. Our ends of the pipes are close-on-exec (not inheritable), so
// no other child inherits them and the child sees the end of its input as soon as we close
// it. On Windows the arguments are quoted so the C run time's splitting gives them back.
//
// Writing never raises SIGPIPE: a child that has gone reads as a broken-pipe error. Writes
// can be bounded by a deadline, so a child that stops reading never holds the writer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/io_error.h"
#include "platform/os_handle.h"

namespace vyr::platform {

using SteadyTime = std::chrono::steady_clock::time_point;

// The write end of a pipe into a child.
class PipeWriter {
 public:
  PipeWriter() = default;
  explicit PipeWriter(OwnedHandle fd) : fd_(std::move(fd)) {}

  // Writes every byte, waiting for the reader as long as `deadline` allows (for ever
  // without one). A write that cannot finish in time fails with kind timed out, and part
  // of the bytes may have gone by then. A deadline already passed still writes what fits
  // at once; a write of at most `kAtomicWrite` bytes then goes whole or not at all. (On
  // Windows a write that does not fit at once is cancelled at once; should the child read
  // during that instant, the part it took stays taken.)
  Status write_all(std::span<const std::byte> bytes, std::optional<SteadyTime> deadline);
  Status write_all(std::string_view bytes, std::optional<SteadyTime> deadline) {
    return write_all(std::as_bytes(std::span(bytes)), deadline);
  }
  bool is_open() const { return fd_.valid(); }
  void close() noexcept { fd_.reset(); }

  // Writes of up to this many bytes never interleave with others and never go in part.
  static constexpr std::size_t kAtomicWrite = 4096;

 private:
  OwnedHandle fd_;
};

// The read end of a pipe from a child.
class PipeReader {
 public:
  PipeReader() = default;
  explicit PipeReader(OwnedHandle fd) : fd_(std::move(fd)) {}

  // Blocks until bytes arrive; 0 is the end (every writer has closed).
  Result<std::size_t> read(std::span<std::byte> buffer);
  // Blocks until bytes wait or every writer has closed: the next `read` by the pipe's one
  // reader then returns at once.
  Status wait_readable();
  // How many bytes wait in the pipe, not yet read.
  Result<std::size_t> available();
  bool is_open() const { return fd_.valid(); }
  void close() noexcept { fd_.reset(); }

 private:
  OwnedHandle fd_;
};

// A started child process. Until it is reaped, its id cannot be reused, so `kill` never
// reaches another process. Dropping one that still runs kills and reaps it.
class ChildProcess {
 public:
  ChildProcess() = default;
  // `process` is the handle through which the system reaches the child where it has one
  // (Windows); none where the id itself does until the child is reaped (POSIX).
  explicit ChildProcess(std::int64_t pid, OwnedHandle process = {})
      : pid_(pid), process_(std::move(process)) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // The exit code once the child has ended (128 + the signal's number when a signal ended
  // it); none while it runs. Does not block.
  Result<std::optional<int>> try_wait();
  // Blocks until the child ends; its exit code as for `try_wait`.
  Result<int> wait();
  // Ends the child at once (SIGKILL; on Windows it is terminated with exit code 1).
  // Nothing happens once it has been reaped.
  Status kill();
  bool reaped() const { return pid_ <= 0; }

 private:
  // What dropping a child that still runs does: kill it and reap it.
  void kill_and_reap() noexcept;

  std::int64_t pid_ = 0;
  OwnedHandle process_;
  int code_ = 0;
};

struct PipedChild {
  ChildProcess process;
  PipeWriter input;   // the child's standard input
  PipeReader output;  // the child's standard output
};

// Starts `program` with `args` (not counting the program itself as argument 0).
Result<PipedChild> spawn_piped(const std::string& program, const std::vector<std::string>& args);

}  // namespace vyr::platform
