// Coroutines parked until another thread wakes them: the one waiting primitive under the
// asynchronous mutex, the pipe and the endpoints' queues.
//
// Use it like a condition variable whose waiters are coroutines:
//
//   std::unique_lock lock(mutex_);
//   while (!ready_) co_await waiters_.wait(lock);   // lock released while parked
//   ...                                              // lock held again here
//   // elsewhere, with the same mutex held or not:
//   ready_ = true; waiters_.notify_all();
//
// A parked coroutine whose cancellation slot fires leaves the list and resumes with
// `asio::error::operation_aborted` (thrown, as an awaitable does). A coroutine woken by a
// notify that was cancelled meanwhile also throws on resuming, so code after a wait never
// runs in a cancelled task. Cancellation must be emitted from the waiting coroutine's own
// executor (a strand, as `run_bounded` and `JoinSet` arrange); completions are posted
// there too.
//
// Lock order: the caller's mutex, then the list's own.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vyr {

// Throws operation_aborted when the awaiting coroutine has been cancelled: the check that
// follows every resumption of a cancellable wait.
asio::awaitable<void> throw_if_cancelled();

class WaitList {
 public:
  WaitList() : inner_(std::make_shared<Inner>()) {}
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  // Parked coroutines resume with operation_aborted.
  ~WaitList();

  // Parks the awaiting coroutine, releasing `lock` once it is on the list (so no notify
  // between the caller's check and the park is lost), and takes `lock` again on waking.
  asio::awaitable<void> wait(std::unique_lock<std::mutex>& lock);
  // `wait` without the check on waking: for a waiter that a notify hands something it
  // must give back (the asynchronous mutex), which checks for cancellation itself.
  asio::awaitable<void> wait_woken(std::unique_lock<std::mutex>& lock);

  // Wakes the longest-waiting coroutine; false when none was parked.
  bool notify_one();
  void notify_all();
  bool empty() const;

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(std::error_code ec) = 0;
  };
  template <class Handler>
  struct HandlerWaiter;
  struct Inner {
    mutable std::mutex mutex;  // guards `waiters` and `next_id`
    std::list<std::pair<std::uint64_t, std::unique_ptr<Waiter>>> waiters;
    std::uint64_t next_id = 0;
  };
  struct Initiation;

  std::shared_ptr<Inner> inner_;
};

template <class Handler>
struct WaitList::HandlerWaiter final : WaitList::Waiter {
  explicit HandlerWaiter(Handler&& h)
      : handler(std::move(h)), slot(asio::get_associated_cancellation_slot(handler)) {}

  void complete(std::error_code ec) override {
    auto executor = asio::get_associated_executor(handler);
    // The slot is cleared on the waiter's own executor, where cancellation is emitted,
    // so the two never race; the cancellation handler it destroys is not running then.
    asio::post(executor, [h = std::move(handler), s = slot, ec]() mutable {
      if (s.is_connected()) s.clear();
      std::move(h)(ec);
    });
  }

  Handler handler;
  asio::cancellation_slot slot;
};

struct WaitList::Initiation {
  std::shared_ptr<Inner> inner;
  std::unique_lock<std::mutex>* lock;

  template <class Handler>
  void operator()(Handler&& handler) {
    auto waiter = std::make_unique<HandlerWaiter<std::decay_t<Handler>>>(std::move(handler));
    asio::cancellation_slot slot = waiter->slot;
    // Everything happens under the list's mutex, the caller's unlock included: a notify
    // from another thread finds the waiter only after that, so a coroutine resumed on
    // another worker never finds its caller's lock still held (or its slot half assigned).
    std::lock_guard guard(inner->mutex);
    const std::uint64_t id = inner->next_id++;
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Inner>(inner), id](asio::cancellation_type) {
        auto alive = weak.lock();
        if (!alive) return;
        std::unique_ptr<Waiter> found;
        {
          std::lock_guard guard(alive->mutex);
          for (auto it = alive->waiters.begin(); it != alive->waiters.end(); ++it) {
            if (it->first == id) {
              found = std::move(it->second);
              alive->waiters.erase(it);
              break;
            }
          }
        }
        if (found) found->complete(asio::error::operation_aborted);
      });
    }
    inner->waiters.emplace_back(id, std::move(waiter));
    lock->unlock();
  }
};

inline asio::awaitable<void> WaitList::wait_woken(std::unique_lock<std::mutex>& lock) {
  struct Relock {
    std::unique_lock<std::mutex>& lock;
    ~Relock() {
      if (!lock.owns_lock()) lock.lock();
    }
  };
  Relock relock{lock};
  // g++ 12 destroys a temporary inside a co_await expression twice: the operation is
  // built first, as a named value.
  auto parked = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      Initiation{inner_, &lock}, asio::use_awaitable);
  co_await std::move(parked);
  lock.lock();
}

inline asio::awaitable<void> WaitList::wait(std::unique_lock<std::mutex>& lock) {
  co_await wait_woken(lock);
  co_await throw_if_cancelled();
}

}  // namespace vyr
