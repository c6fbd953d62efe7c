#include "base/thread.h"

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/breakable_lock.h"

namespace vyr {
namespace {

using namespace std::chrono_literals;

constexpr auto kSoon = 10s;

// Detached threads may still be finishing when a test returns, so everything they touch
// is shared with them rather than borrowed from the test's stack.
template <class T>
auto shared_promise() {
  return std::make_shared<std::promise<T>>();
}

// Fulfils the promise however the body ends.
struct SignalOnExit {
  std::shared_ptr<std::promise<void>> done;
  ~SignalOnExit() { done->set_value(); }
};

TEST(StartThread, AFailingThreadEndsAloneAndBreaksTheLockItHeld) {
  auto shared = std::make_shared<BreakableLock<int>>();
  auto failed = shared_promise<void>();
  ASSERT_TRUE(start_thread("failing", [shared, failed] {
                SignalOnExit signal{failed};
                auto guard = shared->lock().value();
                throw std::logic_error("broken invariant in a worker");
              }).has_value());
  ASSERT_EQ(failed->get_future().wait_for(kSoon), std::future_status::ready);

  // The process goes on, other threads still run, and they see the lock broken.
  auto saw_broken = shared_promise<bool>();
  ASSERT_TRUE(start_thread("after", [shared, saw_broken] {
                saw_broken->set_value(!shared->lock().has_value());
              }).has_value());
  auto seen = saw_broken->get_future();
  ASSERT_EQ(seen.wait_for(kSoon), std::future_status::ready);
  EXPECT_TRUE(seen.get());
}

TEST(StartThread, ThrowingSomethingThatIsNotAnExceptionIsCaughtToo) {
  auto done = shared_promise<void>();
  ASSERT_TRUE(start_thread("odd", [done] {
                SignalOnExit signal{done};
                throw 42;
              }).has_value());
  EXPECT_EQ(done->get_future().wait_for(kSoon), std::future_status::ready);
}

// Windows' own form of this test is in win32/thread_stack_test.cpp.
#if !defined(_WIN32)
TEST(StartThread, RunsTheBodyOnTheRequestedSmallStack) {
  auto stack = shared_promise<std::size_t>();
  auto body = [stack] {
    pthread_attr_t attr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &size);
      pthread_attr_destroy(&attr);
    }
    stack->set_value(size);
  };
  ASSERT_TRUE(start_thread("small", body, 128 * 1024).has_value());
  auto size = stack->get_future();
  ASSERT_EQ(size.wait_for(kSoon), std::future_status::ready);
  // glibc may reuse a larger cached stack and sanitizers add room; never the 8 MiB default.
  std::size_t got = size.get();
  EXPECT_GE(got, 128u * 1024);
  EXPECT_LT(got, 2u << 20);
}
#endif

}  // namespace
}  // namespace vyr
