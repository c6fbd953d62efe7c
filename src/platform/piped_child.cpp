/*
 * Passes a child from owner to owner, and kills and reaps one that is dropped or overwritten while
 * unreaped.
 */
#include "platform/piped_child.h"

namespace vyr::platform {

// The source's id becomes 0, which counts as reaped, so its destructor leaves the child alone.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), process_(std::move(other.process_)), code_(other.code_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, 0);
    process_ = std::move(other.process_);
    code_ = other.code_;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  kill_and_reap();
}

void ChildProcess::kill_and_reap() noexcept {
  if (reaped()) return;
  (void)kill();
  (void)wait();
}

}  // namespace vyr::platform
