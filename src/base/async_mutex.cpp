#include "base/async_mutex.h"

namespace vyr {

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (auto* mutex = std::exchange(mutex_, nullptr)) mutex->unlock();
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  std::unique_lock lock(state_mutex_);
  if (!locked_) {
    locked_ = true;
    co_return Guard(this);
  }
  // Throws when cancelled while parked: the lock was not handed over then.
  co_await waiters_.wait_woken(lock);
  Guard guard(this);  // handed over by `unlock`
  lock.unlock();
  // A task cancelled just after the hand-over gives the lock on to the next waiter.
  co_await throw_if_cancelled();
  co_return guard;
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard lock(state_mutex_);
  if (locked_) return Guard();
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::lock_guard lock(state_mutex_);
  if (!waiters_.notify_one()) locked_ = false;
}

}  // namespace vyr
