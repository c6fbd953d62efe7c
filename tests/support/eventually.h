// Waits for a condition that another thread or process brings about.
#pragma once

#include <chrono>
#include <thread>

namespace vyr::testing {

// Generous: a loaded CI machine may be slow, and a passing test never waits this long.
inline constexpr std::chrono::seconds kEventuallyLimit{20};

// Polls `done` until it holds; false when it did not within `limit`.
template <class Pred>
bool eventually(Pred&& done, std::chrono::milliseconds limit = kEventuallyLimit) {
  constexpr std::chrono::milliseconds kPollInterval{2};
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

}  // namespace vyr::testing
