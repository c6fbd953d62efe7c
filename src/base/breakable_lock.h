// A mutex with the data it guards that breaks when a holder fails.
//
// A holder that leaves by exception may have left the data half changed, so the lock is
// marked broken and every later `lock()` fails the same way: a broken invariant spreads
// to every user of the data instead of being silently read.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace vyr {

struct LockBroken {};

template <class T>
class BreakableLock {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_entry_(other.exceptions_at_entry_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_at_entry_) {
        owner_->broken_.store(true, std::memory_order_release);
      }
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    // The underlying lock, for waiting on a condition variable.
    std::unique_lock<std::mutex>& native() { return lock_; }

   private:
    friend class BreakableLock;
    Guard(BreakableLock* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}
    BreakableLock* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  BreakableLock() = default;
  explicit BreakableLock(T value) : value_(std::move(value)) {}
  BreakableLock(const BreakableLock&) = delete;
  BreakableLock& operator=(const BreakableLock&) = delete;

  std::expected<Guard, LockBroken> lock() {
    std::unique_lock<std::mutex> held(mutex_);
    if (broken_.load(std::memory_order_acquire)) return std::unexpected(LockBroken{});
    return Guard(this, std::move(held));
  }

  bool is_broken() const { return broken_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
  T value_{};
};

// Locks `lock` where a broken one is a broken invariant of the caller's own: the thread
// ends with "{what} lock broken" (the thread starter reports it) instead of reading data a
// failed holder left half changed.
template <class T>
typename BreakableLock<T>::Guard lock_or_die(BreakableLock<T>& lock, std::string_view what) {
  auto held = lock.lock();
  if (!held) throw std::logic_error(std::string(what) + " lock broken");
  return std::move(*held);
}

}  // namespace vyr
