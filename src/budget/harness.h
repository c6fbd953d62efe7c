// The run-and-report harness: owns the executable's command line, runs the registered
// measurements and says on standard error how each ended.
//
// It is our own rather than a test framework's so that nothing but the measurement's
// report reaches standard output.
#pragma once

#include <cstdio>
#include <functional>
#include <span>
#include <string_view>

#include "base/io_error.h"

namespace vyr::budget {

struct Job {
  std::string_view name;
  std::function<Status()> run;  // an error is the measurement's fatal error
};

inline constexpr int kExitCompleted = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Arguments: "--help", "--list", and names filters (a job runs when its name contains any
// of them; every job runs without one). Any other argument starting with "-" is a usage
// error. Returns the process exit status.
int run_harness(std::span<const std::string_view> args, std::span<const Job> jobs, std::FILE* out,
                std::FILE* err);

}  // namespace vyr::budget
