// Multi-producer, single-consumer channels, bounded or unbounded.
//
// The channel ends once every sender is gone and the queue is drained; a send fails once
// the receiver is gone. A bounded channel allocates nothing up front, so its bound may be
// huge. Senders are copyable handles; the receiver is one move-only handle.
//
// The one receiver only ever waits on an empty queue, so a sender wakes it only when its
// value is the first in the queue. A producer that feeds many channels (a seat's output to
// all its clients) may go further: `try_send_deferred` queues without waking, and the
// wake-up it owes is paid by its own `wake_receiver` (or by the next plain send, or by the
// last sender going), so a burst costs each receiver one wake-up.
//
// A receiving thread that finds nothing to do for a while may give its thread back
// (`Receiver::park`): the receiver then lives in the restart it handed over, and the first
// value after that (or the last sender going) runs the restart, on the sender's thread,
// outside the channel's lock, instead of a wake-up. So an idle consumer costs no thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vyr {

enum class TrySendError { Full, Disconnected };
enum class RecvError { Timeout, Disconnected };

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  // Guards the queue, the counts, the flags and `restart`. A leaf: values only move in and
  // out under it; a wake-up, the receiver's restart and the destruction of dropped values
  // all wait until it is released.
  std::mutex mutex;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  bool wake_owed = false;         // a deferred send left the receiver asleep on a non-empty queue
  std::function<void()> restart;  // set while the receiver is parked

  // Wakes or restarts the receiver; releases `lock` either way.
  void wake(std::unique_lock<std::mutex>& lock) {
    wake_owed = false;
    std::function<void()> run = std::move(restart);
    restart = nullptr;
    lock.unlock();
    if (run) {
      run();
    } else {
      readable.notify_one();
    }
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Waits while a bounded channel is full. Gives the value back when the receiver is gone.
  std::expected<void, T> send(T value) {
    std::unique_lock lock(state_->mutex);
    state_->writable.wait(
        lock, [&] { return !state_->receiver_alive || state_->queue.size() < state_->capacity; });
    if (!state_->receiver_alive) return std::unexpected(std::move(value));
    push(lock, std::move(value));
    return {};
  }

  std::expected<void, TrySendError> try_send(T value) { return try_push(std::move(value), true); }

  // `try_send` without waking the receiver; the caller pays with `wake_receiver` soon.
  std::expected<void, TrySendError> try_send_deferred(T value) {
    return try_push(std::move(value), false);
  }

  // Wakes the receiver when a deferred send left it asleep (or restarts it, when parked).
  void wake_receiver() {
    std::unique_lock lock(state_->mutex);
    if (state_->wake_owed) state_->wake(lock);
  }

  bool receiver_alive() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

 private:
  // Queues the value and releases `lock`, waking the receiver when it may be asleep: the
  // value is the first in the queue, or a deferred send still owes the wake-up.
  void push(std::unique_lock<std::mutex>& lock, T value) {
    const bool wake = state_->wake_owed || state_->queue.empty();
    state_->queue.push_back(std::move(value));
    if (wake) {
      state_->wake(lock);
    } else {
      lock.unlock();
    }
  }
  std::expected<void, TrySendError> try_push(T value, bool wake_now) {
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) return std::unexpected(TrySendError::Disconnected);
    if (state_->queue.size() >= state_->capacity) return std::unexpected(TrySendError::Full);
    if (wake_now) {
      push(lock, std::move(value));
    } else {
      if (state_->queue.empty()) state_->wake_owed = true;
      state_->queue.push_back(std::move(value));
    }
    return {};
  }
  void release() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    if (--state_->senders == 0) {
      // A parked receiver is restarted to see the end; a waiting one is woken.
      std::function<void()> run = std::move(state_->restart);
      state_->restart = nullptr;
      lock.unlock();
      if (run) run();
      state_->readable.notify_all();
    } else {
      lock.unlock();
    }
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value; none once every sender is gone and the queue is drained.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->readable.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return take(lock);
  }

  template <class Rep, class Period>
  std::expected<T, RecvError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(state_->mutex);
    bool ready = state_->readable.wait_for(
        lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (!ready) return std::unexpected(RecvError::Timeout);
    auto value = take(lock);
    if (!value) return std::unexpected(RecvError::Disconnected);
    return std::move(*value);
  }

  // Hands the receiving thread back: true when the queue is empty and senders remain, and
  // then the channel keeps `restart` and runs it, once, on the next value or when the last
  // sender goes. `restart` owns whatever continues the receiving (this receiver included)
  // and must start it elsewhere without waiting. False (and `restart` dropped) otherwise:
  // the caller carries on receiving.
  bool park(std::function<void()> restart) {
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty() || state_->senders == 0) return false;
    state_->wake_owed = false;
    state_->restart = std::move(restart);
    return true;
  }

  // A value when one is queued now; Timeout when empty, Disconnected when ended.
  std::expected<T, RecvError> try_recv() {
    std::unique_lock lock(state_->mutex);
    if (state_->queue.empty()) {
      return std::unexpected(state_->senders == 0 ? RecvError::Disconnected : RecvError::Timeout);
    }
    return std::move(*take(lock));
  }

  // Ends receiving now: what is queued is dropped and every later send fails. The
  // receiver is unusable afterwards.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);  // values are destroyed outside the lock
    }
    state_->writable.notify_all();
    state_.reset();
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>& lock) {
    if (state_->queue.empty()) return std::nullopt;
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    state_->wake_owed = false;  // awake already: it sees the rest before it waits again
    lock.unlock();
    state_->writable.notify_one();
    return value;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return bounded_channel<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace vyr
