// What the benchmark drivers share: how many alternating rounds to run, and the median of
// a run's figures.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace vyr::bench {

// VYR_BENCH_ROUNDS when set (at least 1), else the driver's own default.
inline int rounds_from_env(int fallback) {
  const char* set = std::getenv("VYR_BENCH_ROUNDS");
  return std::max(1, set != nullptr ? std::atoi(set) : fallback);
}

// The middle figure (the upper one of an even count); 0 for none.
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace vyr::bench
