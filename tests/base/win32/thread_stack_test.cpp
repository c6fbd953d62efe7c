#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "base/thread.h"

namespace vyr {
namespace {

TEST(StartThread, ReservesTheRequestedSmallStackNotTheExecutablesDefault) {
  auto stack = std::make_shared<std::promise<std::size_t>>();
  ASSERT_TRUE(start_thread(
      "small",
      [stack] {
        ULONG_PTR low = 0;
        ULONG_PTR high = 0;
        GetCurrentThreadStackLimits(&low, &high);
        stack->set_value(static_cast<std::size_t>(high - low));
      },
      128 * 1024));
  auto size = stack->get_future();
  ASSERT_EQ(size.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The system rounds the reservation up (to its 64 KiB granularity; wine to 1 MiB); the
  // executable's default is 2 MiB.
  const std::size_t got = size.get();
  EXPECT_GE(got, 128u * 1024);
  EXPECT_LT(got, 2u << 20);
}

}  // namespace
}  // namespace vyr
