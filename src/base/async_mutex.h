// A mutex for tasks: one holder at a time, waiters parked (not blocking a worker thread)
// and served in the order they came. `lock` gives a guard that unlocks when dropped, so a
// holder cancelled mid-way (a send that lost its bound) releases it on unwinding.
#pragma once

#include <mutex>

#include <asio/awaitable.hpp>

#include "base/wait_list.h"

namespace vyr {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const { return mutex_ != nullptr; }
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock();
  // A guard that owns the lock when it was free, else an empty one.
  Guard try_lock();

 private:
  void unlock();

  std::mutex state_mutex_;  // guards `locked_`
  bool locked_ = false;
  // Parked lockers, oldest first. An unlock hands the lock straight to the oldest (it
  // stays locked), so no later locker can overtake one that waits.
  WaitList waiters_;
};

}  // namespace vyr
