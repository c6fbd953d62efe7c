// The controlling side of a terminal as its readers, its writer and the read loops share
// it.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "base/io_error.h"
#include "base/unique_fd.h"

namespace vyr::platform::detail {

// The controlling side's descriptor (non-blocking, so that every wait happens in `poll`
// or a read loop's epoll set, beside the close signal) and the close signal itself. The descriptor
// is closed when the last reader, writer or master lets go of it, so no thread ever uses a closed
// or reused descriptor number.
class MasterFile {
 public:
  MasterFile(UniqueFd fd, UniqueFd wake) : fd_(std::move(fd)), wake_(std::move(wake)) {}

  int fd() const { return fd_.get(); }
  // Readable from the moment the terminal is closed on.
  int wake_fd() const { return wake_.get(); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  void close() noexcept {
    closed_.store(true, std::memory_order_release);
    std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(wake_.get(), &one, sizeof one);
  }

  // Waits until the descriptor is ready for `events` or the terminal is closed; true when
  // it is ready, or when `timeout_ms` (-1: none) has passed, so the caller looks again. A
  // signal that interrupts the wait is reported as interrupted.
  Result<bool> wait_ready(short events, int timeout_ms = -1) const {
    pollfd fds[2] = {{fd_.get(), events, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, timeout_ms) < 0)
      return std::unexpected(IoError::from_errno(errno, "pty poll"));
    if (fds[1].revents != 0) return false;
    return true;
  }

 private:
  UniqueFd fd_;
  UniqueFd wake_;
  std::atomic<bool> closed_{false};
};

}  // namespace vyr::platform::detail
