// The asynchronous run time of the network side: a pool of worker threads running asio
// C++20 coroutines, the one way a plain thread waits on a task, time bounds that cancel
// what they bound, and join sets.
//
// Rules this kit rests on:
// - A plain thread enters the run time only through `block_on`. A worker thread never
//   calls it (it would wait on the threads that must make progress for it); doing so is a
//   broken invariant (std::logic_error).
// - Cancellation is asio's per-operation cancellation. Every waiting primitive of this
//   system (`sleep_for`, `WaitList` and what is built on it: `AsyncMutex`, the pipe, the
//   endpoints' waits) ends with `asio::error::operation_aborted`, thrown, when its task is
//   cancelled, also when it was woken just before. So a task that lost its bound or whose
//   join set was dropped stops at its next wait and runs no step after it.
// - A cancellable task runs on a strand of its own and its cancellation is emitted on that
//   strand (`run_bounded` and `JoinSet` do both); asio's cancellation slots are not
//   thread-safe.
// - The decision of a bound and the last step of the task it bounds run on that strand, so
//   "the task finished" and "the bound ran out" exclude each other: when `run_bounded`
//   says none, nothing the task does after its last wait has happened or will happen.
// - Tasks hold what they use by value or by shared ownership: a task may outlive the
//   caller that spawned it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/task.h"
#include "base/wait_list.h"

namespace vyr {

// A multi-threaded pool of worker threads running tasks, owned by whoever builds a host
// (or a test), and optionally a few lanes: single threads of their own, for work that
// must stay on one core and must never wait behind a pool task that blocks (an endpoint:
// every packet of its connections passes through its strand, and a strand on a pool moves
// between threads, paying a wake-up and cold caches at each move).
// Its destructor stops every thread, joins them and then destroys the tasks that had not
// finished, those of the pool and of the lanes alike, while every context still exists (a
// pool task may hold a lane's timers, a lane's task may hold the pool's work); whatever
// those tasks use (endpoints included) must be closed before, or be safe to destroy
// without running.
// On Windows a lane is a strand of the pool: an I/O completion port's shutdown waits until
// no other context holds work counted on it, so two contexts whose tasks wait on each other
// could never go down. Nothing there needs a lane's own thread (the network host, its one
// user, has no Windows build).
class Runtime {
 public:
  explicit Runtime(std::size_t worker_threads, std::size_t lanes = 0);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  asio::any_io_executor executor();
  // The executor of lane `index` (below the `lanes` given at construction).
  asio::any_io_executor lane_executor(std::size_t index);
  // Whether the calling thread is one of this run time's threads, pool or lane.
  bool on_worker_thread() const;

 private:
  // An io_context whose handlers can be destroyed before the context itself.
  struct Context : asio::io_context {
    using asio::io_context::io_context;
    void destroy_pending() { shutdown(); }
  };
#if defined(_WIN32)
  struct Lane {
    explicit Lane(Context& pool) : strand(asio::make_strand(pool)) {}
    asio::strand<asio::io_context::executor_type> strand;
  };
#else
  struct Lane {
    Context context{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
  };
#endif

  mutable Context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  std::vector<std::unique_ptr<Lane>> lanes_;
};

// Worker threads of a host's run time: enough for the network tasks to go on while broker
// threads wait on operations, few enough to cost nothing when idle.
inline constexpr std::size_t kDefaultWorkerThreads = 4;

namespace detail {
void check_not_worker(const Runtime& runtime);

template <class T>
Task<void> fulfil(Task<T> task, std::promise<T>* promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      promise->set_value();
    } else {
      T value = co_await std::move(task);
      promise->set_value(std::move(value));
    }
  } catch (...) {
    promise->set_exception(std::current_exception());
  }
}
}  // namespace detail

// Runs `task` on the pool and waits for its result on the calling plain thread. An
// exception the task throws is rethrown here.
template <class T>
T block_on(Runtime& runtime, Task<T> task) {
  detail::check_not_worker(runtime);
  std::promise<T> promise;
  std::future<T> result = promise.get_future();
  asio::co_spawn(runtime.executor(), detail::fulfil(std::move(task), &promise), asio::detached);
  return result.get();
}

// Waits for `duration` on the awaiting task's executor; cancellable like every wait.
Task<void> sleep_for(std::chrono::steady_clock::duration duration);

// Starts `task` on `executor` with nobody waiting for its end. An exception escaping it is a
// broken invariant of that task alone (a broken lock, say): reported on standard error as
// "task {name} ended: {what}", as a thread's is, and the run time goes on. Every task that
// nobody awaits starts here; asio's own `detached` would drop the exception unseen.
void spawn_detached(const asio::any_io_executor& executor, Task<void> task, std::string name);

namespace detail {
template <class T>
struct BoundState {
  std::mutex mutex;  // guards decided, result, failure
  bool decided = false;
  std::optional<T> result;
  std::exception_ptr failure;
  WaitList decided_wait;
  asio::cancellation_signal cancel;  // emitted on the bound's strand only, while undecided
};

template <class T>
Task<void> bounded_body(Task<T> task, std::shared_ptr<BoundState<T>> state) {
  std::optional<T> value;
  std::exception_ptr failure;
  try {
    T v = co_await std::move(task);
    value.emplace(std::move(v));
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard lock(state->mutex);
    if (state->decided) co_return;  // the bound ran out first: the result is dropped here
    state->decided = true;
    state->result = std::move(value);
    state->failure = failure;
  }
  state->decided_wait.notify_all();
}

template <class T>
void expire(const std::shared_ptr<BoundState<T>>& state) {
  {
    std::lock_guard lock(state->mutex);
    if (state->decided) return;
    state->decided = true;
  }
  state->cancel.emit(asio::cancellation_type::terminal);
  state->decided_wait.notify_all();
}
}  // namespace detail

// Runs `task` until it finishes or `bound` passes, whichever comes first. When the bound
// passes first the task is cancelled (see the rules above) and the result is none; the
// caller turns that into its own error. An exception the task throws before the bound is
// rethrown. Cancelling the awaiting task cancels the bounded one too.
template <class T>
Task<std::optional<T>> run_bounded(std::chrono::steady_clock::duration bound, Task<T> task) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  auto state = std::make_shared<detail::BoundState<T>>();
  // The completion handler keeps the signal alive until the spawned task is gone: asio's
  // cancellation state of that task lives in the signal's memory.
  asio::co_spawn(
      strand, detail::bounded_body(std::move(task), state),
      asio::bind_cancellation_slot(state->cancel.slot(), [state](const std::exception_ptr&) {}));
  auto timer = std::make_shared<asio::steady_timer>(strand, bound);
  timer->async_wait([state, timer](std::error_code ec) {
    if (!ec) detail::expire(state);
  });
  std::unique_lock lock(state->mutex);
  try {
    while (!state->decided) co_await state->decided_wait.wait(lock);
  } catch (...) {
    lock.unlock();
    asio::post(strand, [state, timer] {
      detail::expire(state);
      timer->cancel();
    });
    throw;
  }
  lock.unlock();
  asio::post(strand, [timer] { timer->cancel(); });
  if (state->failure) std::rethrow_exception(state->failure);
  co_return std::move(state->result);
}

// Tasks spawned together, cancelled together, and collected in the order they finish.
// Dropping the set (or `cancel_all`) cancels every task still running; a cancelled task
// gives no result. A task that throws anything else makes `join_next` rethrow it.
// `void` tasks give `std::monostate` results.
template <class T>
class JoinSet {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  explicit JoinSet(asio::any_io_executor executor)
      : state_(std::make_shared<State>(std::move(executor))) {}
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;
  ~JoinSet() { cancel_all(); }

  void spawn(Task<T> task) {
    auto member = std::make_shared<Member>(asio::make_strand(state_->executor));
    {
      std::lock_guard lock(state_->mutex);
      state_->running.emplace(member.get(), member);
    }
    // The completion handler keeps the signal alive until the task is gone (see
    // `run_bounded`).
    asio::co_spawn(member->strand, body(std::move(task), state_, member),
                   asio::bind_cancellation_slot(member->signal.slot(),
                                                [member](const std::exception_ptr&) {}));
  }

  void cancel_all() {
    std::vector<std::shared_ptr<Member>> members;
    {
      std::lock_guard lock(state_->mutex);
      for (auto& [key, member] : state_->running) members.push_back(member);
    }
    for (auto& member : members) {
      asio::post(member->strand, [member] {
        if (member->finished) return;
        member->signal.emit(asio::cancellation_type::terminal);
      });
    }
  }

  // The next result, in the order the tasks finished; none once no task is running and
  // every result has been taken.
  Task<std::optional<Value>> join_next() {
    std::unique_lock lock(state_->mutex);
    while (state_->finished.empty() && !state_->failure && !state_->running.empty()) {
      co_await state_->changed.wait(lock);
    }
    if (state_->failure) std::rethrow_exception(std::exchange(state_->failure, nullptr));
    if (state_->finished.empty()) co_return std::nullopt;
    Value value = std::move(state_->finished.front());
    state_->finished.pop_front();
    co_return std::optional<Value>(std::move(value));
  }

  // Tasks still running.
  std::size_t running() const {
    std::lock_guard lock(state_->mutex);
    return state_->running.size();
  }

 private:
  struct Member {
    explicit Member(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;  // emitted on `strand` only, while not finished
    bool finished = false;             // touched on `strand` only
  };
  struct State {
    explicit State(asio::any_io_executor e) : executor(std::move(e)) {}
    asio::any_io_executor executor;
    mutable std::mutex mutex;  // guards running, finished, failure
    std::map<const Member*, std::shared_ptr<Member>> running;
    std::deque<Value> finished;
    std::exception_ptr failure;
    WaitList changed;
  };

  static Task<void> body(Task<T> task, std::shared_ptr<State> state,
                         std::shared_ptr<Member> member) {
    std::optional<Value> value;
    std::exception_ptr failure;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        value.emplace();
      } else {
        T v = co_await std::move(task);
        value.emplace(std::move(v));
      }
    } catch (const std::system_error& e) {
      if (e.code() != asio::error::operation_aborted) failure = std::current_exception();
    } catch (...) {
      failure = std::current_exception();
    }
    member->finished = true;
    {
      std::lock_guard lock(state->mutex);
      state->running.erase(member.get());
      if (value) state->finished.push_back(std::move(*value));
      if (failure && !state->failure) state->failure = failure;
    }
    state->changed.notify_all();
  }

  std::shared_ptr<State> state_;
};

}  // namespace vyr
