#include "platform/pty.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/unique_fd.h"
#include "platform/exit_watch.h"
#include "platform/posix/master_file.h"
#include "platform/posix/process_handle.h"
#include "platform/program_path.h"

extern char** environ;

namespace vyr::platform {

namespace {

IoError errno_error(std::string_view context) {
  return IoError::from_errno(errno, context);
}

// Straight system calls: this C library's pidfd header lacks C linkage for C++.
int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Command

PtyCommand::PtyCommand(std::string program) : program_(std::move(program)) {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    set_env(text.substr(0, eq), text.substr(eq + 1));
  }
}

void PtyCommand::set_env(std::string_view name, std::string_view value) {
  for (auto& [have, old] : env_) {
    if (have == name) {
      old.assign(value);
      return;
    }
  }
  env_.emplace_back(std::string(name), std::string(value));
}

std::optional<std::string_view> PtyCommand::env_value(std::string_view name) const {
  for (const auto& [have, value] : env_) {
    if (have == name) return value;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Reader and writer

Result<std::size_t> PtyReader::read(std::span<std::byte> buffer) {
  static const std::function<void()> nothing;
  return read(buffer, nothing);
}

Result<std::size_t> PtyReader::read(std::span<std::byte> buffer,
                                    const std::function<void()>& before_wait) {
  if (buffer.empty()) return 0;
  for (;;) {
    if (file_->closed()) return 0;
    ssize_t n = ::read(file_->fd(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // Linux reports the end of the child side (no process holds it any more) as EIO.
    if (errno == EIO) return 0;
    if (errno != EAGAIN) return std::unexpected(errno_error("pty read"));
    if (before_wait) before_wait();
    auto ready = file_->wait_ready(POLLIN);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return 0;
  }
}

// A blocked write to the pty master tries again this often even without word of room:
// room freed as the program drains its input is not always announced to poll, and a write
// that missed it would wait for ever beside a program waiting for that very input. It costs
// a wake-up per interval only while a write is blocked.
constexpr int kBlockedWriteRecheckMs = 50;

Result<std::size_t> PtyWriter::write(std::span<const std::byte> bytes) {
  if (bytes.empty()) return 0;
  for (;;) {
    if (file_->closed()) return fail(ErrorKind::Other, "pty write: the terminal is closed");
    ssize_t n = ::write(file_->fd(), bytes.data(), bytes.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return fail(ErrorKind::WriteZero, "pty write: no byte written");
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(errno_error("pty write"));
    auto ready = file_->wait_ready(POLLOUT, kBlockedWriteRecheckMs);
    if (!ready && ready.error().kind != ErrorKind::Interrupted)
      return std::unexpected(ready.error());
  }
}

// ---------------------------------------------------------------------------------------
// Child

Status PtyKiller::kill() {
  return process_->kill();
}

PtyChild::~PtyChild() {
  if (!process_) return;
  auto done = process_->try_reap();
  if (!done || *done) return;
  // Still running: someone must reap it when it ends, and nobody else will wait on it.
  if (auto watch = watch_exit(*this, [](Result<std::uint32_t>) {})) watch->release();
}

Result<std::uint32_t> PtyChild::wait() {
  return process_->wait();
}

// ---------------------------------------------------------------------------------------
// Spawn

namespace {

// What the child writes back when it cannot run the program.
struct ChildFailure {
  enum Stage : int { Chdir = 1, Exec = 2, Terminal = 3 } stage;
  int err;
};

std::optional<std::string> child_directory(const PtyCommand& command) {
  if (command.cwd()) return *command.cwd();
  if (auto home = command.env_value("HOME"); home && !home->empty()) return std::string(*home);
  return std::nullopt;
}

[[noreturn]] void child_fail(int report, ChildFailure::Stage stage) {
  ChildFailure failure{stage, errno};
  [[maybe_unused]] auto ignored = ::write(report, &failure, sizeof failure);
  ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls from here to the exec.
[[noreturn]] void run_child(int slave, int report, const char* file, char* const* argv,
                            char* const* envp, const char* dir) {
  if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) < 0)
    child_fail(report, ChildFailure::Terminal);
  // A child side that landed on 0, 1 or 2 (this process started with one closed) must
  // move first: dup2 onto itself would leave it close-on-exec.
  if (slave < 3 && (slave = ::fcntl(slave, F_DUPFD, 3)) < 0) {
    child_fail(report, ChildFailure::Terminal);
  }
  for (int stream = 0; stream < 3; ++stream) {
    if (::dup2(slave, stream) < 0) child_fail(report, ChildFailure::Terminal);
  }
  // Descriptors someone opened without close-on-exec (ours all have it) stay out of the
  // seat too; marking rather than closing keeps the report pipe open until the exec.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (dir != nullptr && ::chdir(dir) < 0) child_fail(report, ChildFailure::Chdir);
  ::execve(file, argv, envp);
  child_fail(report, ChildFailure::Exec);
}

std::string failure_text(const ChildFailure& failure, const PtyCommand& command,
                         const std::optional<std::string>& dir) {
  switch (failure.stage) {
    case ChildFailure::Chdir:
      return IoError::from_errno(failure.err,
                                 fmt::format("cannot enter working directory {}", dir.value_or("")))
          .text();
    case ChildFailure::Exec:
      return IoError::from_errno(failure.err, fmt::format("cannot execute {}", command.program()))
          .text();
    case ChildFailure::Terminal:
      break;
  }
  return IoError::from_errno(failure.err, "cannot attach the terminal").text();
}

}  // namespace

Result<PtyChild> PtySlave::spawn(const PtyCommand& command) const {
  if (auto ok = detail::check_command(command); !ok) return std::unexpected(ok.error());
  // Looked up on the PATH the child will have, not on ours.
  auto file = find_program_file(command.program(), command.env_value("PATH"));
  if (!file) return std::unexpected(file.error());
  std::optional<std::string> dir = child_directory(command);

  // Everything the child needs is built here: after the fork it may not allocate.
  std::vector<std::string> env_text;
  env_text.reserve(command.env().size());
  for (const auto& [name, value] : command.env()) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_text;
  arg_text.push_back(command.program());
  arg_text.insert(arg_text.end(), command.args().begin(), command.args().end());
  std::vector<char*> argv;
  for (auto& arg : arg_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The child writes why it could not run the program here; an exec closes its end unwritten.
  int report_ends[2];
  if (::pipe2(report_ends, O_CLOEXEC) < 0) return std::unexpected(errno_error("pipe"));
  UniqueFd report_read(report_ends[0]);
  UniqueFd report_write(report_ends[1]);

  // Signals stay blocked across the fork so that no handler of ours runs in the child
  // before it resets them all.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) {
    report_read.reset();
    run_child(fd_.get(), report_write.get(), file->c_str(), argv.data(), envp.data(),
              dir ? dir->c_str() : nullptr);
  }
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  report_write.reset();
  if (pid < 0) return std::unexpected(IoError::from_errno(fork_errno, "fork"));
  // Not reaped yet, so the number cannot have been reused.
  UniqueFd pidfd(open_pidfd(pid));
  if (!pidfd) {
    auto error = errno_error("pidfd_open");
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(error);
  }
  auto process = std::make_shared<detail::ProcessHandle>(std::move(pidfd));

  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(report_read.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  report_read.reset();
  if (got == static_cast<ssize_t>(sizeof failure)) {
    (void)process->wait();
    return fail(ErrorKind::Other, failure_text(failure, command, dir));
  }
  // Closed unwritten: the exec went through.
  return PtyChild(std::move(process), static_cast<std::uint32_t>(pid));
}

// ---------------------------------------------------------------------------------------
// Master

void PtyMaster::close_terminal() noexcept {
  file_->close();
}

Status PtyMaster::resize(PtySize size) {
  winsize ws{size.rows, size.cols, size.pixel_width, size.pixel_height};
  if (::ioctl(file_->fd(), TIOCSWINSZ, &ws) < 0) return std::unexpected(errno_error("pty resize"));
  return {};
}

Result<PtyPair> open_pty(PtySize size) {
  UniqueFd master_fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master_fd) return std::unexpected(errno_error("posix_openpt"));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake) return std::unexpected(errno_error("eventfd"));
  const int master = master_fd.get();
  auto file = std::make_shared<detail::MasterFile>(std::move(master_fd), std::move(wake));
  if (::grantpt(master) < 0 || ::unlockpt(master) < 0)
    return std::unexpected(errno_error("unlockpt"));
  winsize ws{size.rows, size.cols, size.pixel_width, size.pixel_height};
  if (::ioctl(master, TIOCSWINSZ, &ws) < 0) return std::unexpected(errno_error("pty size"));
  PtySlave slave_side(UniqueFd(::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC)));
  if (!slave_side.fd_) return std::unexpected(errno_error("pty child side"));
  int flags = ::fcntl(master, F_GETFL);
  if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) < 0) {
    return std::unexpected(errno_error("pty non-blocking"));
  }
  return PtyPair{PtyMaster(std::move(file)), std::move(slave_side)};
}

}  // namespace vyr::platform
