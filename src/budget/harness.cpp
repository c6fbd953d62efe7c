/*
 * Reads the whole command line before running anything, so one bad option stops the run with
 * nothing measured. After that it either prints the selected job names to `out` or runs the
 * selected jobs one by one in the order given. A job's returned error and a thrown exception both
 * become a text, so one failure does not stop the jobs after it. Outcomes and totals go to `err`,
 * and the failure count decides the exit status.
 */
#include "budget/harness.h"

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace vyr::budget {

namespace {

constexpr std::string_view kUsage =
    "usage: vyr-budget [--list] [--help] [FILTER...]\n"
    "  runs every measurement whose name contains a FILTER (all when none is given)\n"
    "  --list   print the measurement names and exit\n"
    "  --help   print this text and exit\n"
    "The report goes to standard output; each measurement's outcome to standard error.\n";

// A case-sensitive substring match where one hit is enough: "seat" selects
// "measure_dormant_seat_budget". An empty filter string is found in every name, so it selects
// every job.
bool selected(std::string_view name, const std::vector<std::string_view>& filters) {
  if (filters.empty()) return true;
  for (auto filter : filters) {
    if (name.find(filter) != std::string_view::npos) return true;
  }
  return false;
}

// The job's outcome: its error text, or none when it completed. A thrown exception is a
// broken invariant inside the measurement and ends it the same way.
std::optional<std::string> run_job(const Job& job) {
  try {
    // An empty `run` throws std::bad_function_call, which the first handler below reports like any
    // other failure.
    auto status = job.run();
    if (!status) return status.error().text();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown exception");
  }
}

}  // namespace

int run_harness(std::span<const std::string_view> args, std::span<const Job> jobs, std::FILE* out,
                std::FILE* err) {
  bool list = false;
  std::vector<std::string_view> filters;
  for (auto arg : args) {
    // Acts at once, so the order matters: "--help --bogus" prints the usage and returns 0, while
    // "--bogus --help" is a usage error.
    if (arg == "--help" || arg == "-h") {
      fmt::print(out, "{}", kUsage);
      return kExitCompleted;
    }
    if (arg == "--list") {
      // Only noted here, since filters that narrow the list may still follow.
      list = true;
    } else if (arg.starts_with('-')) {
      fmt::print(err, "vyr-budget: unknown option {}\n{}", arg, kUsage);
      return kExitUsage;
    } else {
      filters.push_back(arg);
    }
  }
  if (list) {
    for (const auto& job : jobs) {
      if (selected(job.name, filters)) fmt::print(out, "{}\n", job.name);
    }
    return kExitCompleted;
  }
  std::size_t ran = 0;
  std::size_t failed = 0;
  for (const auto& job : jobs) {
    if (!selected(job.name, filters)) continue;
    ++ran;
    auto error = run_job(job);
    // The report comes first when both streams go to one terminal.
    std::fflush(out);
    if (error) {
      ++failed;
      fmt::print(err, "{}: failed: {}\n", job.name, *error);
    } else {
      fmt::print(err, "{}: completed\n", job.name);
    }
  }
  fmt::print(err, "{} run, {} completed, {} failed\n", ran, ran - failed, failed);
  std::fflush(err);
  // Filters that match no job leave both counts at 0, which still returns kExitCompleted.
  return failed == 0 ? kExitCompleted : kExitFailed;
}

}  // namespace vyr::budget
