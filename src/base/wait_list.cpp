/*
 * Takes waiters off the list under its mutex and completes them after releasing it, so whoever
 * unlinks a waiter, a cancellation handler included, is the only one to complete it.
 */
#include "base/wait_list.h"

namespace vyr {

asio::awaitable<void> throw_if_cancelled() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw std::system_error(asio::error::operation_aborted);
  }
}

// Swapping empties the shared list, so a cancellation handler firing later finds nothing to
// complete again.
WaitList::~WaitList() {
  std::list<std::pair<std::uint64_t, std::unique_ptr<Waiter>>> parked;
  {
    std::lock_guard guard(inner_->mutex);
    parked.swap(inner_->waiters);
  }
  for (auto& [id, waiter] : parked) waiter->complete(asio::error::operation_aborted);
}

bool WaitList::notify_one() {
  std::unique_ptr<Waiter> woken;
  {
    std::lock_guard guard(inner_->mutex);
    if (inner_->waiters.empty()) return false;
    // Moved out first, as pop_front would destroy the waiter with its handler.
    woken = std::move(inner_->waiters.front().second);
    inner_->waiters.pop_front();
  }
  woken->complete({});
  return true;
}

void WaitList::notify_all() {
  std::list<std::pair<std::uint64_t, std::unique_ptr<Waiter>>> parked;
  {
    std::lock_guard guard(inner_->mutex);
    parked.swap(inner_->waiters);
  }
  for (auto& [id, waiter] : parked) waiter->complete({});
}

bool WaitList::empty() const {
  std::lock_guard guard(inner_->mutex);
  return inner_->waiters.empty();
}

}  // namespace vyr
