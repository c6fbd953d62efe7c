// The run-time kit: driving tasks from a plain thread, bounds that really cancel, join
// sets, the asynchronous mutex and the in-memory pipe.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/async_mutex.h"
#include "base/pipe.h"
#include "base/runtime.h"

namespace vyr {
namespace {

using namespace std::chrono_literals;

// Set when a task's frame is destroyed, however it ended; tests wait on it instead of on
// time. The mark is set when the last copy of its guard goes.
struct EndMark {
  // Fulfilling the promise in the destructor covers every way out of a task alike: a return, an
  // exception, or a frame destroyed while it is suspended.
  struct Token {
    std::promise<void> promise;
    ~Token() { promise.set_value(); }
  };
  using Guard = std::shared_ptr<Token>;

  // Relies on `token_` being declared before `ended_`: members are built in that order, and the
  // future is taken from the token's promise.
  EndMark() : token_(std::make_shared<Token>()), ended_(token_->promise.get_future()) {}
  // Hands out the one guard; call once.
  Guard guard() { return std::move(token_); }
  // The limit turns a task that never ends into a failed check instead of a hung test run.
  bool wait() { return ended_.wait_for(10s) == std::future_status::ready; }

 private:
  // Emptied by `guard()`, so this object holds no share that could delay the mark. If the guard is
  // never handed out, the token lives on here and `wait()` times out.
  Guard token_;
  std::future<void> ended_;
};

// The sleep is the point where cancellation can strike, and the registry is touched only after it,
// so a task cancelled in its sleep leaves no trace. The guard is a by-value parameter and
// therefore lives in the coroutine frame until that is destroyed. `registry` is a bare pointer:
// the caller must keep it alive until the task has ended, which is what the end marks are for.
Task<int> registers_after(std::chrono::milliseconds delay, std::atomic<int>* registry,
                          [[maybe_unused]] EndMark::Guard guard) {
  co_await sleep_for(delay);
  registry->fetch_add(1);
  co_return 7;
}

// Each test gets a fresh run time with four threads. It is a member of the fixture, so it outlives
// the locals of the test body; a task that refers to such locals has to be finished before the
// body returns.
class RuntimeTest : public ::testing::Test {
 protected:
  Runtime runtime{4};
};

TEST_F(RuntimeTest, BlockOnGivesTheTaskResultAndRethrowsItsException) {
  auto value = []() -> Task<int> { co_return 41 + 1; };
  EXPECT_EQ(block_on(runtime, value()), 42);
  auto throws = []() -> Task<int> {
    throw std::runtime_error("broken");
    // Never reached, but it is what makes the lambda a coroutine. Without it the exception would
    // leave the call `throws()` itself, before `block_on` had a task to run.
    co_return 0;
  };
  EXPECT_THROW(block_on(runtime, throws()), std::runtime_error);
}

// Whether `block_on` refuses the thread this task runs on.
Task<bool> block_on_is_refused(Runtime* rt) {
  try {
    auto inner = []() -> Task<int> { co_return 1; };
    block_on(*rt, inner());
  } catch (const std::logic_error&) {
    co_return true;
  }
  co_return false;
}

// A worker that blocks may be the very thread the awaited task needs, so the call has to throw
// instead of waiting.
TEST_F(RuntimeTest, BlockOnFromAWorkerThreadIsRefused) {
  EXPECT_TRUE(block_on(runtime, block_on_is_refused(&runtime)));
}

TEST_F(RuntimeTest, AnExceptionEscapingADetachedTaskIsReportedWithTheTaskName) {
  auto breaks = []() -> Task<void> {
    throw std::logic_error("stream log lock broken");
    co_return;
  };
  // Standard error goes to a file for the while: the report comes from a worker thread, at
  // a moment of its own.
  std::FILE* sink = std::tmpfile();
  // Has to come before descriptor 2 is redirected: a failed assertion returns at once and would
  // skip the lines that restore it.
  ASSERT_NE(sink, nullptr);
  // Pushes out what is already buffered, so that it reaches the real standard error and not the
  // file.
  std::fflush(stderr);
  const int saved = ::dup(2);
  ::dup2(::fileno(sink), 2);
  spawn_detached(runtime.executor(), breaks(), "stream reader 7");
  std::string err;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits for the newline, not just for some text, so that a half-written report is not taken for
  // the whole one.
  while (err.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    // The end position gives the size, then the file is read again from the start. The final
    // `resize` trims the string to what `fread` really delivered.
    std::fseek(sink, 0, SEEK_END);
    err.assign(static_cast<std::size_t>(std::ftell(sink)), '\0');
    std::rewind(sink);
    err.resize(std::fread(err.data(), 1, err.size(), sink));
  }
  ::dup2(saved, 2);
  ::close(saved);
  std::fclose(sink);
  EXPECT_NE(err.find("task stream reader 7 ended: stream log lock broken"), std::string::npos)
      << err;
  // The run time goes on.
  auto value = []() -> Task<int> { co_return 5; };
  EXPECT_EQ(block_on(runtime, value()), 5);
}

TEST(RuntimeLanes, ALaneRunsItsTasksOnOneThreadOfItsOwnAndRefusesBlockOn) {
  // Two pool threads and two lanes.
  Runtime rt(2, 2);
#if !defined(_WIN32)  // there a lane is a strand of the pool (see the header)
  auto thread_of = []() -> Task<std::thread::id> { co_return std::this_thread::get_id(); };
  // Runs `thread_of` on the given executor and blocks the test thread until the id arrives. The
  // handler may refer to the local promise because this call waits for it to be set.
  auto on = [&](asio::any_io_executor ex) {
    std::promise<std::thread::id> id;
    asio::co_spawn(ex, thread_of(), [&id](std::exception_ptr, std::thread::id v) {
      id.set_value(v);
    });
    return id.get_future().get();
  };
  const std::thread::id lane0 = on(rt.lane_executor(0));
  // Repeated because a single match could be luck if the lane shared several threads.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(on(rt.lane_executor(0)), lane0);
  EXPECT_NE(on(rt.lane_executor(1)), lane0);
  EXPECT_NE(block_on(rt, thread_of()), lane0);
#endif

  // The probe needs a task on the lane itself, so the answer comes back through a promise;
  // `block_on` here would run the probe on the pool.
  std::promise<bool> refused;
  asio::co_spawn(rt.lane_executor(1), block_on_is_refused(&rt),
                 [&refused](std::exception_ptr, bool v) { refused.set_value(v); });
  EXPECT_TRUE(refused.get_future().get());
}

// Each side waits on the other's context: the pool task on a lane's timer, the lane's task
// on work spawned onto the pool. Going down must destroy both without touching a context
// that is already gone (the sanitizer trees check the "without").
TEST(RuntimeLanes, GoingDownDestroysTasksThatWaitAcrossPoolAndLane) {
  // Declared outside the block so that they can be waited on after the run time is gone.
  EndMark pool_end, lane_end;
  {
    Runtime rt(2, 1);
    auto waits_on_lane_timer = [](asio::any_io_executor lane,
                                  [[maybe_unused]] EndMark::Guard guard) -> Task<void> {
      // The frame belongs to the pool but the timer to the lane's context, so destroying the frame
      // reaches over into the lane.
      asio::steady_timer timer(lane, std::chrono::hours(1));
      co_await timer.async_wait(asio::use_awaitable);
    };
    auto waits_on_pool = [](asio::any_io_executor pool,
                            [[maybe_unused]] EndMark::Guard guard) -> Task<void> {
      auto sleeps = sleep_for(std::chrono::hours(1));
      // The opposite direction: the frame on the lane waits for the completion of a task that the
      // pool owns.
      co_await asio::co_spawn(pool, std::move(sleeps), asio::use_awaitable);
    };
    asio::co_spawn(rt.executor(), waits_on_lane_timer(rt.lane_executor(0), pool_end.guard()),
                   asio::detached);
    asio::co_spawn(rt.lane_executor(0), waits_on_pool(rt.executor(), lane_end.guard()),
                   asio::detached);
    std::this_thread::sleep_for(20ms);  // both parked
  }
  // Both waits last an hour, so a mark within ten seconds can only come from the shutdown
  // destroying the frames.
  EXPECT_TRUE(pool_end.wait());
  EXPECT_TRUE(lane_end.wait());
}

TEST_F(RuntimeTest, ABoundedTaskThatFinishesInTimeGivesItsResult) {
  std::atomic<int> registry{0};
  EndMark end;
  auto result = block_on(runtime, run_bounded(5s, registers_after(1ms, &registry, end.guard())));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 7);
  EXPECT_EQ(registry.load(), 1);
}

TEST_F(RuntimeTest, ATaskThatOutlivesItsBoundIsCancelledAndNeverRegisters) {
  std::atomic<int> registry{0};
  EndMark end;
  auto result =
      block_on(runtime, run_bounded(20ms, registers_after(300ms, &registry, end.guard())));
  // An empty result says only that the bound won. The task may still be unwinding, so the registry
  // is read after the end mark.
  EXPECT_FALSE(result.has_value());
  // The task ends by unwinding at its wait, well before its sleep would have run out.
  ASSERT_TRUE(end.wait());
  EXPECT_EQ(registry.load(), 0);
}

TEST_F(RuntimeTest, ABoundAndATaskEndingTogetherAgreeOnWhoWon) {
  // The task's last step and the bound's decision exclude each other: whatever the timing,
  // the task registered exactly when the bound reports its result.
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> registry{0};
    EndMark end;
    auto result = block_on(runtime, run_bounded(2ms, registers_after(2ms, &registry, end.guard())));
    // Needed in each round, not just for the check: the task holds a pointer to this round's
    // `registry`, which goes away at the closing brace.
    ASSERT_TRUE(end.wait());
    ASSERT_EQ(registry.load(), result.has_value() ? 1 : 0) << "round " << round;
  }
}

// The task throws after a suspension, so the exception has to travel through the bound's own
// machinery. It must come out as itself and not as the empty result that stands for a timeout.
TEST_F(RuntimeTest, AnExceptionInsideTheBoundReachesTheCaller) {
  auto throws = []() -> Task<int> {
    co_await sleep_for(1ms);
    throw std::runtime_error("inner");
  };
  EXPECT_THROW(block_on(runtime, run_bounded(5s, throws())), std::runtime_error);
}

// The inner bound of 10 seconds cannot fire in time, so only the outer one can end the task. The
// guard travels into the innermost frame, and its mark proves that the cancellation passed through
// both levels.
TEST_F(RuntimeTest, CancellingAnOuterBoundCancelsTheInnerOne) {
  std::atomic<int> registry{0};
  EndMark end;
  auto nested = [](std::atomic<int>* reg, EndMark::Guard guard) -> Task<std::optional<int>> {
    co_return co_await run_bounded(10s, registers_after(300ms, reg, std::move(guard)));
  };
  auto result = block_on(runtime, run_bounded(20ms, nested(&registry, end.guard())));
  EXPECT_FALSE(result.has_value());
  ASSERT_TRUE(end.wait());
  EXPECT_EQ(registry.load(), 0);
}

TEST_F(RuntimeTest, AJoinSetGivesResultsInTheOrderTheTasksFinish) {
  auto delayed = [](std::chrono::milliseconds delay, int value) -> Task<int> {
    co_await sleep_for(delay);
    co_return value;
  };
  auto collect = [&]() -> Task<std::vector<int>> {
    JoinSet<int> set(co_await asio::this_coro::executor);
    // Spawned in the order 3, 1, 2 but finishing after 1, 60 and 150 ms, so results in spawn order
    // would fail the comparison.
    set.spawn(delayed(150ms, 3));
    set.spawn(delayed(1ms, 1));
    set.spawn(delayed(60ms, 2));
    std::vector<int> order;
    while (true) {
      std::optional<int> next = co_await set.join_next();
      // An empty optional means that no task is left in the set.
      if (!next) break;
      order.push_back(*next);
    }
    co_return order;
  };
  EXPECT_EQ(block_on(runtime, collect()), (std::vector<int>{1, 2, 3}));
}

TEST_F(RuntimeTest, DroppingAJoinSetCancelsItsTasks) {
  std::atomic<int> registry{0};
  EndMark first;
  EndMark second;
  {
    // Destroyed at the closing brace while both tasks are still in their 300 ms sleep.
    JoinSet<int> set(runtime.executor());
    set.spawn(registers_after(300ms, &registry, first.guard()));
    set.spawn(registers_after(300ms, &registry, second.guard()));
  }
  ASSERT_TRUE(first.wait());
  ASSERT_TRUE(second.wait());
  EXPECT_EQ(registry.load(), 0);
}

TEST_F(RuntimeTest, TheAsyncMutexAdmitsOneHolderAtATime) {
  AsyncMutex mutex;
  std::atomic<int> holders{0};
  std::atomic<int> most{0};
  auto worker = [&]() -> Task<void> {
    for (int i = 0; i < 50; ++i) {
      AsyncMutex::Guard guard = co_await mutex.lock();
      const int now = holders.fetch_add(1) + 1;
      int seen = most.load();
      // Raises `most` to `now` without a lock. A failed exchange reloads `seen` with the current
      // maximum, and the loop stops as soon as that is no smaller than `now`.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Holding the lock across a suspension gives the other workers time to run into it; a second
      // holder would push the count to 2.
      co_await sleep_for(std::chrono::microseconds(50));
      // Counted down before the guard is released at the end of the pass, so the next holder
      // starts from zero.
      holders.fetch_sub(1);
    }
  };
  auto all = [&]() -> Task<void> {
    JoinSet<void> set(co_await asio::this_coro::executor);
    for (int i = 0; i < 8; ++i) set.spawn(worker());
    // Drains the set, because the workers refer to locals of this test and must be done before it
    // returns.
    while (co_await set.join_next()) {
    }
  };
  block_on(runtime, all());
  EXPECT_EQ(most.load(), 1);
}

TEST_F(RuntimeTest, TheAsyncMutexServesWaitersInArrivalOrder) {
  AsyncMutex mutex;
  std::mutex order_mutex;
  std::vector<int> order;
  auto run = [&]() -> Task<void> {
    // Taken before any waiter starts, so that all five have to queue.
    AsyncMutex::Guard held = co_await mutex.lock();
    JoinSet<void> set(co_await asio::this_coro::executor);
    for (int i = 0; i < 5; ++i) {
      // No captures: the closure is gone before the task ends.
      auto waiter = [](AsyncMutex* m, std::mutex* om, std::vector<int>* out, int n) -> Task<void> {
        AsyncMutex::Guard guard = co_await m->lock();
        // No suspension happens while this mutex is held, so it is unlocked on the thread that
        // locked it.
        std::lock_guard lock(*om);
        out->push_back(n);
      };
      set.spawn(waiter(&mutex, &order_mutex, &order, i));
      // Each waiter parks before the next is started.
      co_await sleep_for(10ms);
    }
    held.unlock();
    while (co_await set.join_next()) {
    }
  };
  block_on(runtime, run());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(RuntimeTest, AWaiterCancelledWhileParkedNeverTakesTheLock) {
  // Shared: the cancelled waiter unwinds after the bound has returned and still touches it.
  auto mutex = std::make_shared<AsyncMutex>();
  EndMark end;
  auto run = [](std::shared_ptr<AsyncMutex> m, EndMark::Guard guard) -> Task<bool> {
    // While this is held the locker can only park, which leaves the bound as its only way out.
    AsyncMutex::Guard held = co_await m->lock();
    auto locker = [](std::shared_ptr<AsyncMutex> mm, EndMark::Guard) -> Task<int> {
      AsyncMutex::Guard inner = co_await mm->lock();
      co_return 1;
    };
    std::optional<int> got = co_await run_bounded(20ms, locker(m, std::move(guard)));
    held.unlock();
    // The lock is free again: the cancelled waiter left the queue.
    AsyncMutex::Guard again = m->try_lock();
    // Both halves are needed: the bound must have won, and the lock must not have passed to the
    // cancelled waiter on `unlock`.
    co_return !got.has_value() && again.owns_lock();
  };
  EXPECT_TRUE(block_on(runtime, run(mutex, end.guard())));
  ASSERT_TRUE(end.wait());
}

TEST_F(RuntimeTest, APipeReadAfterTheWriterFinishedIsEndOfStream) {
  auto run = []() -> Task<std::size_t> {
    Pipe pipe = make_pipe();
    std::vector<std::uint8_t> hello{'h', 'i'};
    Status written = co_await pipe.a.writer.write_all(hello);
    EXPECT_TRUE(written);
    EXPECT_TRUE(pipe.a.writer.finish());
    std::array<std::uint8_t, 8> buffer{};
    // `finish` was called before this read, so the two bytes must outlast it: the end of the
    // stream comes after the buffered data.
    Result<std::size_t> first = co_await pipe.b.reader.read_some(buffer);
    EXPECT_EQ(first.value_or(0), 2u);
    Result<std::size_t> second = co_await pipe.b.reader.read_some(buffer);
    // The fallback differs from the expected 0, so a read that fails cannot pass for the end of
    // the stream.
    co_return second.value_or(99);
  };
  EXPECT_EQ(block_on(runtime, run()), 0u);
}

TEST_F(RuntimeTest, APipeWriterWaitsWhileTheBufferIsFull) {
  auto run = []() -> Task<bool> {
    Pipe pipe = make_pipe();
    // Exactly the buffer's size, so this write completes with nobody reading and the next byte has
    // no room.
    std::vector<std::uint8_t> full(kPipeBufferBytes, 1);
    Status first = co_await pipe.a.writer.write_all(full);
    EXPECT_TRUE(first);
    // One byte more does not fit until the reader takes some.
    std::vector<std::uint8_t> one{2};
    auto write_more = pipe.a.writer.write_all(one);
    std::optional<Status> blocked = co_await run_bounded(50ms, std::move(write_more));
    EXPECT_FALSE(blocked.has_value());
    std::array<std::uint8_t, 1> taken{};
    // Frees room for exactly the one byte that is then written again.
    Status read = co_await pipe.b.reader.read_exact(taken);
    EXPECT_TRUE(read);
    auto write_again = pipe.a.writer.write_all(one);
    std::optional<Status> fits = co_await run_bounded(5s, std::move(write_again));
    // Two layers: the outer optional says the bound was not reached, the inner status that the
    // write succeeded.
    co_return fits.has_value() && fits->has_value();
  };
  EXPECT_TRUE(block_on(runtime, run()));
}

TEST_F(RuntimeTest, APipeCarriesMegabytesInOrderToASlowReader) {
  constexpr std::size_t kTotal = 4 << 20;
  auto run = []() -> Task<bool> {
    Pipe pipe = make_pipe();
    std::vector<std::uint8_t> data(kTotal);
    // `i * 7` alone repeats every 256 bytes in its low byte; adding `i / 251` shifts the pattern,
    // so byte 0 is 0 but byte 256 is 1. Lost or swapped blocks therefore show up in the
    // comparison.
    for (std::size_t i = 0; i < data.size(); ++i)
      data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    auto writer = [](PipeWriter w, const std::vector<std::uint8_t>* bytes) -> Task<void> {
      Status written = co_await w.write_all(*bytes);
      EXPECT_TRUE(written);
      EXPECT_TRUE(w.finish());
    };
    JoinSet<void> set(co_await asio::this_coro::executor);
    set.spawn(writer(std::move(pipe.a.writer), &data));
    std::vector<std::uint8_t> got;
    std::array<std::uint8_t, 4096> chunk{};
    for (int reads = 0;; ++reads) {
      Result<std::size_t> n = co_await pipe.b.reader.read_some(chunk);
      // An error ends the loop just like the end of the stream, but it leaves `got` short and the
      // final comparison fails.
      if (!n || *n == 0) break;
      got.insert(got.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
      // An occasional pause lets the writer get ahead and fill the buffer, so the transfer also
      // goes through the waiting path.
      if (reads % 64 == 0) co_await sleep_for(std::chrono::microseconds(200));
    }
    // The writer holds a pointer to `data`, so it has to finish before this frame goes.
    while (co_await set.join_next()) {
    }
    co_return got == data;
  };
  EXPECT_TRUE(block_on(runtime, run()));
}

// The reader is moved into a local that dies at once; that drops the reading end while the rest of
// the pipe stays alive.
TEST_F(RuntimeTest, AWriteToAPipeWhoseReaderIsGoneFails) {
  auto run = []() -> Task<bool> {
    Pipe pipe = make_pipe();
    { PipeReader gone = std::move(pipe.b.reader); }
    std::vector<std::uint8_t> bytes{1, 2, 3};
    Status written = co_await pipe.a.writer.write_all(bytes);
    co_return !written.has_value();
  };
  EXPECT_TRUE(block_on(runtime, run()));
}

TEST_F(RuntimeTest, ABrokenPipeFailsAParkedReadWithItsError) {
  auto run = []() -> Task<std::string> {
    Pipe pipe = make_pipe();
    auto breaker = pipe.breaker;
    auto reader = [](PipeReader* r) -> Task<std::string> {
      std::array<std::uint8_t, 4> buffer{};
      Result<std::size_t> got = co_await r->read_some(buffer);
      co_return got ? std::string("read") : got.error().text();
    };
    // Declared after `pipe`, so it is destroyed first and the reader task cannot be left with a
    // pointer to a dead pipe.
    JoinSet<std::string> set(co_await asio::this_coro::executor);
    set.spawn(reader(&pipe.b.reader));
    // Gives the reader time to park, so that the break meets a waiting read and not one that
    // starts later.
    co_await sleep_for(10ms);
    breaker.break_pipe(IoError::make(ErrorKind::Other, "connection closed"));
    std::optional<std::string> text = co_await set.join_next();
    co_return text.value_or("none");
  };
  EXPECT_EQ(block_on(runtime, run()), "connection closed");
}

}  // namespace
}  // namespace vyr
