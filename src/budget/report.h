// The measurement's Markdown report and the number forms it uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "budget/settings.h"
#include "platform/process_sample.h"

namespace vyr::budget {

using platform::ProcessSample;

// Below 1 MiB in KiB, else in MiB, one decimal ("1.5 KiB", "1.0 MiB").
std::string human_bytes(std::uint64_t bytes);
// A whole number of milliseconds as "5s", "2.5s", "1.001s", "250ms" or "0ns".
std::string duration_text(std::uint64_t milliseconds);
// Exactly three decimals, ties to the even digit.
std::string three_decimals(double value);
// COMPUTERNAME, else HOSTNAME (each used as is when set, even empty), else "unknown".
std::string host_label(const EnvLookup& env);

// Processor seconds used between the two samples; 0 when negative or not a number.
double idle_cpu_seconds(const ProcessSample& settle, const ProcessSample& idle);

struct SeatRow {
  std::uint32_t pid = 0;
  ProcessSample settle;  // contributes only its processor time
  ProcessSample idle;
};

struct ReportInput {
  BudgetCommand command;
  std::string host;
  std::uint64_t idle_ms = 0;
  std::vector<SeatRow> seats;  // in spawn order; the i-th is seat "budget-{i}"
  ProcessSample baseline;      // this process before any seat
  ProcessSample warm;          // this process after the settle wait
};

// The report up to the broker-side overhead line, every line ending in a newline.
std::string report_lines(const ReportInput& input);
// The closing line, written after the seats were killed.
std::string residual_line(const ProcessSample& after, const ProcessSample& warm);

}  // namespace vyr::budget
