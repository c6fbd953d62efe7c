/*
 * Starts and stops the threads that run coroutines, and gives tasks their executors, timed waits
 * and unawaited starts. Work guards keep idle threads inside `run()` until destruction, which
 * releases the guards, stops the contexts and joins the threads; outside Windows it then destroys
 * leftover tasks itself. The platform decides whether a lane is a strand on the shared pool or a
 * context with its own thread.
 */
#include "base/runtime.h"

#include <cstdio>
#include <stdexcept>

namespace vyr {

Runtime::Runtime(std::size_t worker_threads, std::size_t lanes)
    : context_(static_cast<int>(worker_threads)), work_(asio::make_work_guard(context_)) {
  if (worker_threads == 0) worker_threads = 1;
  workers_.reserve(worker_threads);
  for (std::size_t i = 0; i < worker_threads; ++i) {
    workers_.emplace_back([this] { context_.run(); });
  }
  lanes_.reserve(lanes);
  for (std::size_t i = 0; i < lanes; ++i) {
#if defined(_WIN32)
    lanes_.push_back(std::make_unique<Lane>(context_));
#else
    auto lane = std::make_unique<Lane>();
    // The guard must exist before the thread starts: `run()` returns at once on a context without
    // work, and the lane would then run nothing.
    lane->work.emplace(asio::make_work_guard(lane->context));
    // The captured pointer stays good when `lane` moves into the vector, because the Lane itself
    // stays where it is on the heap.
    lane->thread = std::thread([ctx = &lane->context] { ctx->run(); });
    lanes_.push_back(std::move(lane));
#endif
  }
}

#if defined(_WIN32)
Runtime::~Runtime() {
  work_.reset();
  context_.stop();
  for (auto& worker : workers_) worker.join();
}

asio::any_io_executor Runtime::lane_executor(std::size_t index) {
  return lanes_.at(index)->strand;
}

bool Runtime::on_worker_thread() const {
  return context_.get_executor().running_in_this_thread();
}
#else
Runtime::~Runtime() {
  work_.reset();
  for (auto& lane : lanes_) lane->work.reset();
  context_.stop();
  for (auto& lane : lanes_) lane->context.stop();
  for (auto& worker : workers_) worker.join();
  for (auto& lane : lanes_) lane->thread.join();
  // Unfinished tasks go while every context is still here: destroying one may drop work
  // counted on another context or an I/O object that belongs to one. A task destroyed in
  // the first pass may still post to a context already passed; the second takes that.
  for (int pass = 0; pass < 2; ++pass) {
    context_.destroy_pending();
    for (auto& lane : lanes_) lane->context.destroy_pending();
  }
}

// An index not below the lane count throws std::out_of_range.
asio::any_io_executor Runtime::lane_executor(std::size_t index) {
  return lanes_.at(index)->context.get_executor();
}

bool Runtime::on_worker_thread() const {
  if (context_.get_executor().running_in_this_thread()) return true;
  for (const auto& lane : lanes_) {
    if (lane->context.get_executor().running_in_this_thread()) return true;
  }
  return false;
}
#endif

asio::any_io_executor Runtime::executor() {
  return context_.get_executor();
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
  // A timer that expired first completes without error even if cancellation arrives before this
  // task resumes, so cancellation is checked once more.
  co_await throw_if_cancelled();
}

void spawn_detached(const asio::any_io_executor& executor, Task<void> task, std::string name) {
  // The handler owns the name, since it runs after this function has returned.
  asio::co_spawn(executor, std::move(task), [name = std::move(name)](std::exception_ptr escaped) {
    if (!escaped) return;
    try {
      std::rethrow_exception(escaped);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "task %s ended: %s\n", name.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "task %s ended: unknown exception\n", name.c_str());
    }
  });
}

}  // namespace vyr
