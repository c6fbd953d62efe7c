#include "base/runtime.h"

#include <stdexcept>

namespace vyr {

Runtime::Runtime(std::size_t worker_threads)
    : context_(static_cast<int>(worker_threads)), work_(asio::make_work_guard(context_)) {
  if (worker_threads == 0) worker_threads = 1;
  workers_.reserve(worker_threads);
  for (std::size_t i = 0; i < worker_threads; ++i) {
    workers_.emplace_back([this] { context_.run(); });
  }
}

Runtime::~Runtime() {
  work_.reset();
  context_.stop();
  for (auto& worker : workers_) worker.join();
}

asio::any_io_executor Runtime::executor() {
  return context_.get_executor();
}

bool Runtime::on_worker_thread() const {
  return context_.get_executor().running_in_this_thread();
}

namespace detail {
void check_not_worker(const Runtime& runtime) {
  if (runtime.on_worker_thread()) {
    throw std::logic_error("block_on called from a worker thread of the same run time");
  }
}
}  // namespace detail

Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
  co_await throw_if_cancelled();
}

}  // namespace vyr
