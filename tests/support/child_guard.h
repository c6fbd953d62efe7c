// Kills and reaps a forked child when a test leaves early, so no stray process lingers.
// POSIX only: the tests that fork do not build for Windows.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

namespace vyr::testing {

class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  // Waits for a normal end; the wait status, or -1 when the child could not be waited for
  // (the guard then still kills it).
  int wait() {
    int status = -1;
    if (::waitpid(pid_, &status, 0) == pid_) pid_ = 0;
    return status;
  }

 private:
  pid_t pid_;
};

}  // namespace vyr::testing
