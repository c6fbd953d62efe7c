// The vyr-budget executable: the run-and-report harness around the measurement.
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "budget/budget.h"
#include "budget/harness.h"
#include "platform/std_streams.h"

int main(int argc, char** argv) {
  // The report's lines end with a line feed alone, on every platform.
  vyr::platform::write_std_streams_unchanged();
  std::vector<std::string_view> args(argv + 1, argv + argc);
  const vyr::budget::Job jobs[] = {
      {"measure_dormant_seat_budget", [] { return vyr::budget::measure_dormant_seat_budget(); }},
  };
  int status = vyr::budget::run_harness(args, jobs, stdout, stderr);
  // The broker's threads never end and may still be using what static destructors would
  // tear down: flush and leave without waiting for them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
