// A child process reached through its pidfd: shared by the child's owner, its killers and
// the exit watcher, so that whichever of them sees the end first reaps it and the others
// read the code it left.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/io_error.h"
#include "base/unique_fd.h"
#include "platform/pty.h"

namespace vyr::platform::detail {

// `killed` is set by our own kill before it signals, so the reap can tell our SIGKILL from
// anyone else's.
class ProcessHandle {
 public:
  explicit ProcessHandle(UniqueFd pidfd) : pidfd_(std::move(pidfd)) {}

  int pidfd() const { return pidfd_.get(); }

  Status kill() {
    killed_.store(true, std::memory_order_release);
    // Straight system call: this C library's pidfd header lacks C linkage for C++.
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0) != 0) {
      return std::unexpected(IoError::from_errno(errno, "kill"));
    }
    return {};
  }

  // Only looks: the exit code once the child has ended (reaping it), none while it runs.
  Result<std::optional<std::uint32_t>> try_reap() {
    std::lock_guard held(reap_lock_);
    if (code_) return code_;
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) != 0) {
      if (errno != EINTR) return std::unexpected(IoError::from_errno(errno, "wait"));
    }
    if (info.si_pid == 0) return std::optional<std::uint32_t>{};
    code_ = exit_code(info);
    return code_;
  }

  // Blocks until the child ends. The wait itself happens in poll, outside the lock, so a
  // reap by the exit watcher and this wait never take the child from each other.
  Result<std::uint32_t> wait() {
    for (;;) {
      auto code = try_reap();
      if (!code) return std::unexpected(code.error());
      if (*code) return **code;
      pollfd ready{pidfd_.get(), POLLIN, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) {
        return std::unexpected(IoError::from_errno(errno, "wait"));
      }
    }
  }

 private:
  std::uint32_t exit_code(const siginfo_t& info) const {
    if (info.si_code == CLD_EXITED) return static_cast<std::uint32_t>(info.si_status);
    if (info.si_status == SIGKILL && killed_.load(std::memory_order_acquire)) {
      return kKilledExitCode;
    }
    return kSignalExitBase + static_cast<std::uint32_t>(info.si_status);
  }

  UniqueFd pidfd_;
  std::atomic<bool> killed_{false};
  std::mutex reap_lock_;  // guards code_ and the reap itself
  std::optional<std::uint32_t> code_;
};

}  // namespace vyr::platform::detail
