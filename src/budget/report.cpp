/*
 * Turns the samples into Markdown text and does no input or output of its own. `report_lines`
 * builds the title, the table with one row per seat, the averages and the broker overhead, adding
 * up the sums while it writes the rows. `residual_line` is separate because its sample is taken
 * after the seats are killed, when the rest has already been written. The small formatting
 * functions keep units and rounding the same in both.
 */
#include "budget/report.h"

#include <cmath>

#include <fmt/format.h>

#include "platform/host_facts.h"

namespace vyr::budget {

namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kMsPerSecond = 1000;

std::string joined_command(const BudgetCommand& command) {
  // Always a space after the program, so no arguments leave "`sh `".
  return fmt::format("{} {}", command.program, fmt::join(command.args, " "));
}

}  // namespace

// The unit is chosen before rounding: 1536 gives "1.5 KiB", and 1048575, one byte short of a MiB,
// gives "1024.0 KiB" rather than "1.0 MiB".
std::string human_bytes(std::uint64_t bytes) {
  if (bytes < kMiB) return fmt::format("{:.1f} KiB", static_cast<double>(bytes) / kKiB);
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / kMiB);
}

std::string duration_text(std::uint64_t milliseconds) {
  if (milliseconds == 0) return "0ns";
  if (milliseconds < kMsPerSecond) return fmt::format("{}ms", milliseconds);
  auto seconds = milliseconds / kMsPerSecond;
  auto fraction = milliseconds % kMsPerSecond;
  if (fraction == 0) return fmt::format("{}s", seconds);
  // Padding to three digits keeps the place value: 1050 ms leaves fraction 50, padded to "050" and
  // trimmed to "05", so the result is "1.05s" and not "1.5s". The fraction is not zero here, so
  // trimming leaves at least one digit.
  auto digits = fmt::format("{:03}", fraction);
  digits.erase(digits.find_last_not_of('0') + 1);
  return fmt::format("{}.{}s", seconds, digits);
}

std::string three_decimals(double value) {
  return fmt::format("{:.3f}", value);
}

std::string host_label(const EnvLookup& env) {
  if (auto name = env("COMPUTERNAME")) return *name;
  if (auto name = env("HOSTNAME")) return *name;
  return "unknown";
}

double idle_cpu_seconds(const ProcessSample& settle, const ProcessSample& idle) {
  double used = idle.cpu_seconds - settle.cpu_seconds;
  // The NaN test has to be explicit: NaN < 0 is false, so NaN would pass through and spoil the sum
  // over all seats. A negative difference arises when the second sample failed and reads as zeros:
  // 0 - 1.2 becomes 0.
  return std::isnan(used) || used < 0 ? 0.0 : used;
}

std::string report_lines(const ReportInput& input) {
  std::uint64_t count = input.seats.size();
  auto window = duration_text(input.idle_ms);
  std::string out;
  // Adds the newline in one place, so callers pass the bare text.
  auto line = [&out](std::string text) {
    out += text;
    out += '\n';
  };
  line(fmt::format("## dormancy budget — {} x `{}`", count, joined_command(input.command)));
  line(fmt::format("host: {} ({})", input.host, platform::kPlatformName));
  line("");
  line(fmt::format("| seat | pid | rss | handles/fds | idle cpu (s over {}) |", window));
  line("|------|-----|-----|-------------|------------------------|");
  std::uint64_t rss_sum = 0;
  std::uint64_t handle_sum = 0;
  double cpu_sum = 0.0;
  for (std::size_t i = 0; i < input.seats.size(); ++i) {
    const auto& seat = input.seats[i];
    double cpu = idle_cpu_seconds(seat.settle, seat.idle);
    rss_sum += seat.idle.working_set_bytes;
    handle_sum += seat.idle.handle_count;
    cpu_sum += cpu;
    line(fmt::format("| budget-{} | {} | {} | {} | {} |", i, seat.pid,
                     human_bytes(seat.idle.working_set_bytes), seat.idle.handle_count,
                     three_decimals(cpu)));
  }
  line("");
  // With no seats there is nothing to average: the line shows zeros.
  std::uint64_t divisor = count == 0 ? 1 : count;
  // Memory and handles are divided as integers, dropping the remainder: 7 handles over 2 seats
  // show as 3. The processor average comes from the unrounded sums, so it can differ slightly from
  // an average of the printed column.
  line(fmt::format("per-seat avg: rss {} · {} handles/fds · idle cpu {} s/{}",
                   human_bytes(rss_sum / divisor), handle_sum / divisor,
                   three_decimals(cpu_sum / static_cast<double>(divisor)), window));
  auto warm = input.warm.working_set_bytes;
  auto baseline = input.baseline.working_set_bytes;
  // Both values are unsigned, so a process that shrank since the baseline would wrap to a huge
  // number without this check; it shows "0.0 KiB" instead.
  line(fmt::format("broker-side overhead for {} seats (this process RSS delta): {}", count,
                   human_bytes(warm > baseline ? warm - baseline : 0)));
  return out;
}

// Carries its own newline because it is written directly and not through the `line` helper.
std::string residual_line(const ProcessSample& after, const ProcessSample& warm) {
  return fmt::format(
      "suspended residual (this process RSS after killing all seats): {} (was {} warm)\n",
      human_bytes(after.working_set_bytes), human_bytes(warm.working_set_bytes));
}

}  // namespace vyr::budget
