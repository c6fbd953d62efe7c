#include "platform/piped_child.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

#include <algorithm>
#include <utility>

#include "base/env.h"
#include "platform/program_path.h"

extern char** environ;

namespace vyr::platform {

namespace {

// A write to a pipe whose reader has gone raises SIGPIPE, which would end the whole
// process. Blocking it in this thread turns it into EPIPE; a signal left pending by that
// write is taken off again before the old mask returns, so it is never delivered.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
    was_blocked_ = sigismember(&old_, SIGPIPE) == 1;
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;
  void consume_pending() {
    if (was_blocked_) return;
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    timespec zero{};
    while (sigtimedwait(&pipe_only, nullptr, &zero) == -1 && errno == EINTR) {
    }
  }
  ~SigpipeBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_{};
  bool was_blocked_ = false;
};

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

Status PipeWriter::write_all(std::span<const std::byte> bytes, std::optional<SteadyTime> deadline) {
  if (!fd_) return fail(ErrorKind::Other, "pipe is closed");
  SigpipeBlocked blocked;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      int err = errno;
      if (err == EPIPE) blocked.consume_pending();
      return std::unexpected(IoError::from_errno(err));
    }
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail(ErrorKind::TimedOut, "pipe write timed out");
      wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    }
    pollfd ready{.fd = fd_.get(), .events = POLLOUT, .revents = 0};
    int rc = ::poll(&ready, 1, wait_ms);
    if (rc < 0 && errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    // On POLLERR (reader gone) the next write reports EPIPE.
  }
  return {};
}

Result<std::size_t> PipeReader::read(std::span<std::byte> buffer) {
  if (!fd_) return fail(ErrorKind::Other, "pipe is closed");
  for (;;) {
    ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

Status PipeReader::wait_readable() {
  if (!fd_) return fail(ErrorKind::Other, "pipe is closed");
  for (;;) {
    pollfd ready{.fd = fd_.get(), .events = POLLIN, .revents = 0};
    // Readable, hung up or in error: in every case the next read does not wait.
    if (::poll(&ready, 1, -1) > 0) return {};
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

Result<std::size_t> PipeReader::available() {
  if (!fd_) return fail(ErrorKind::Other, "pipe is closed");
  int waiting = 0;
  if (::ioctl(fd_.get(), FIONREAD, &waiting) != 0)
    return std::unexpected(IoError::from_errno(errno));
  return static_cast<std::size_t>(std::max(waiting, 0));
}

Result<std::optional<int>> ChildProcess::try_wait() {
  if (reaped()) return std::optional<int>(code_);
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return std::unexpected(IoError::from_errno(errno));
  if (rc == 0) return std::optional<int>();
  code_ = exit_code_of(status);
  pid_ = 0;
  return std::optional<int>(code_);
}

Result<int> ChildProcess::wait() {
  if (reaped()) return code_;
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(static_cast<pid_t>(pid_), &status, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return std::unexpected(IoError::from_errno(errno));
  code_ = exit_code_of(status);
  pid_ = 0;
  return code_;
}

Status ChildProcess::kill() {
  if (reaped()) return {};
  if (::kill(static_cast<pid_t>(pid_), SIGKILL) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

Result<PipedChild> spawn_piped(const std::string& program, const std::vector<std::string>& args) {
  auto file = find_program_file(program, env_var_os("PATH"));
  if (!file) return std::unexpected(file.error());
  // Every end is owned at once, so every early return below closes them; the child's ends
  // are closed here once the child holds its own copies.
  int to_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno));
  UniqueFd child_in(to_child[0]);
  UniqueFd input_end(to_child[1]);
  int from_child[2];
  if (::pipe2(from_child, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno));
  PipeReader output{UniqueFd(from_child[0])};
  UniqueFd child_out(from_child[1]);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, child_in.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, child_out.get(), STDOUT_FILENO);
  posix_spawnattr_t attrs;
  posix_spawnattr_init(&attrs);
  // The child starts with default signal handling and nothing blocked, whatever the
  // spawning thread had.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attrs, &none);
  posix_spawnattr_setsigdefault(&attrs, &all);
  posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, file->c_str(), &actions, &attrs, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attrs);
  if (rc != 0) return std::unexpected(IoError::from_errno(rc, program));

  // Writes are bounded by the caller's deadline, so our end must never block.
  int flags = ::fcntl(input_end.get(), F_GETFL);
  ::fcntl(input_end.get(), F_SETFL, flags | O_NONBLOCK);
  return PipedChild{ChildProcess(pid), PipeWriter(std::move(input_end)), std::move(output)};
}

}  // namespace vyr::platform
