#include "platform/file_lock.h"

#include <algorithm>
#include <thread>

namespace vyr::platform {

namespace {

// Neither flock nor LockFileEx has a timed wait, so a bounded wait polls. The first
// retries come quickly (an honest holder keeps the lock for a read and a rename), later
// ones back off.
constexpr std::chrono::microseconds kFirstPoll{200};
constexpr std::chrono::microseconds kLongestPoll{10'000};

}  // namespace

Status FileLock::lock_exclusive(std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + wait;
  auto pause = kFirstPoll;
  for (;;) {
    auto attempt = try_lock();
    if (!attempt) return std::unexpected(attempt.error());
    if (*attempt == Attempt::taken) return {};
    auto now = Clock::now();
    if (now >= deadline) {
      return fail(ErrorKind::TimedOut, "lock file held by another process or thread");
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, kLongestPoll);
  }
}

}  // namespace vyr::platform
