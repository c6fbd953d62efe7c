// Waiting for children to end without a thread per child.
//
// `watch_exit` hands a child to the process's exit watcher, which calls the given callback
// once when the child ends, with the exit code `PtyChild::wait` reports for it. On POSIX
// one thread waits for every watched child at once (its process handles in one readiness
// set) and reaps each as it ends; on Windows each watch waits on its own.
//
// Rules:
// - A callback runs on a watcher thread, so it must not wait: every child's end would
//   wait behind it. A callback that has slow work to do (writing to a client) hands it on.
// - Cancelling (or destroying the `ExitWatch`) is safe at any time, from any thread: once
//   it returns, the callback has not run and never will, or it has finished. Called from
//   the callback itself it only drops the registration.
// - A child already ended when it is watched is reported at once (on the watcher).
// - After the callback the child is reaped; its `PtyChild::wait` returns the same code at
//   once.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "base/io_error.h"
#include "platform/pty.h"

namespace vyr::platform {

// Receives the child's exit code, or why it could not be had.
using ExitCallback = std::move_only_function<void(Result<std::uint32_t>)>;

// One registration with the exit watcher; move-only.
class ExitWatch {
 public:
  ExitWatch() = default;
  ExitWatch(ExitWatch&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  ExitWatch& operator=(ExitWatch&& other) noexcept {
    if (this != &other) {
      cancel();
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;
  ~ExitWatch() { cancel(); }

  // See the rules above.
  void cancel() noexcept;
  // Lets the registration run on by itself: the callback still comes, and nothing can
  // cancel it any more.
  void release() noexcept { id_ = 0; }

 private:
  friend Result<ExitWatch> watch_exit(const PtyChild& child, ExitCallback on_exit);
  explicit ExitWatch(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;  // 0: watches nothing
};

// Watches `child` (see the rules above). Fails only when the system refuses the watcher
// its thread or the child's handle its place; `on_exit` is released then.
Result<ExitWatch> watch_exit(const PtyChild& child, ExitCallback on_exit);

}  // namespace vyr::platform
