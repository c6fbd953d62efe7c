/*
 * Checks what breaks a BreakableLock and what its users see afterwards. An exception that unwinds
 * through a held guard breaks the lock, and lock() then returns no guard. lock_or_die builds on
 * that result, turning the refusal into a logic_error that carries the caller's name for the lock.
 */
#include "base/breakable_lock.h"

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vyr {
namespace {

TEST(BreakableLock, HoldersThatFinishNormallyLeaveItWhole) {
  BreakableLock<std::vector<int>> numbers;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&numbers, t] {
      // The temporary guard lives until the end of the statement, so it covers the push_back; 4
      // threads times 500 pushes must give exactly 2000.
      for (int i = 0; i < 500; ++i) numbers.lock().value()->push_back(t);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(numbers.is_broken());
  EXPECT_EQ((*numbers.lock())->size(), 2000u);
}

TEST(BreakableLock, AHolderLeavingByExceptionBreaksItForEveryLaterUser) {
  BreakableLock<int> value(1);
  EXPECT_THROW(
      {
        auto guard = value.lock().value();
        *guard = 2;  // half done
        throw std::runtime_error("invariant broken");
      },
      std::runtime_error);
  EXPECT_TRUE(value.is_broken());
  // Repeated attempts show that a refusal does not reset the lock, and the async call shows that
  // other threads are refused too.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(value.lock().has_value());
  auto other = std::async(std::launch::async, [&value] { return value.lock().has_value(); });
  EXPECT_FALSE(other.get());
}

TEST(BreakableLock, TakingItWhileAnotherExceptionUnwindsDoesNotBreakIt) {
  // A destructor that locks during unwinding of an unrelated failure is a normal holder.
  BreakableLock<int> value;
  struct LocksOnTheWayOut {
    BreakableLock<int>& lock;
    // This guard is taken and released while "unrelated" is still in flight, so merely testing for
    // an active exception would wrongly break the lock.
    ~LocksOnTheWayOut() { **lock.lock() += 1; }
  };
  try {
    LocksOnTheWayOut guard{value};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(value.is_broken());
  EXPECT_EQ(**value.lock(), 1);
}

TEST(LockOrDie, HandsOutTheGuardAndEndsTheCallerOnABrokenLockNamingIt) {
  BreakableLock<int> value(1);
  *lock_or_die(value, "counter") += 1;
  EXPECT_EQ(**value.lock(), 2);
  try {
    auto guard = value.lock().value();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  try {
    (void)lock_or_die(value, "counter");
    FAIL() << "a broken lock was handed out";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "counter lock broken");
  }
}

}  // namespace
}  // namespace vyr
