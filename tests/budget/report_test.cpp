/*
 * Pins the exact text of the budget report, from the small formatters up to the whole table. The
 * first tests take one formatter or helper each, with rows at its rounding, unit and fallback
 * edges. The later ones pass complete inputs to report_lines and residual_line and compare every
 * character, so a change in a formatter can show up in both groups.
 */
#include "budget/report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "platform/host_facts.h"

namespace vyr::budget {
namespace {

TEST(ReportForms, HumanBytes) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  // The unit is chosen from the raw byte count, before rounding: 1048575 / 1024 is 1023.999, which
  // prints as 1024.0 but keeps KiB. The largest value is just under 2^44 MiB and rounds up to it.
  const Case cases[] = {
      {0, "0.0 KiB"},
      {1536, "1.5 KiB"},
      {256, "0.2 KiB"},         // 0.25: a tie goes to the even digit
      {768, "0.8 KiB"},         // 0.75
      {1048575, "1024.0 KiB"},  // just below 1 MiB stays in KiB
      {1048576, "1.0 MiB"},
      {1310720, "1.2 MiB"},  // 1.25
      {1835008, "1.8 MiB"},  // 1.75
      {std::numeric_limits<std::uint64_t>::max(), "17592186044416.0 MiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(human_bytes(c.bytes), c.text) << c.bytes;
}

TEST(ReportForms, Durations) {
  struct Case {
    std::uint64_t ms;
    const char* text;
  };
  // From 1000 ms up the text is in seconds with trailing zeros dropped, so 1010 gives 1.01s, and
  // there is no step up to minutes. Zero has a form of its own.
  const Case cases[] = {
      {5000, "5s"},   {1500, "1.5s"}, {2500, "2.5s"}, {1001, "1.001s"}, {1010, "1.01s"},
      {60000, "60s"}, {250, "250ms"}, {1, "1ms"},     {999, "999ms"},   {0, "0ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.ms), c.text) << c.ms;
}

TEST(ReportForms, ThreeDecimals) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0.000"},
      {1.5, "1.500"},
      {12.3456, "12.346"},
      {0.0625, "0.062"},  // exact tie: even digit
      {1234567.0, "1234567.000"},
  };
  for (const auto& c : cases) EXPECT_EQ(three_decimals(c.value), c.text) << c.value;
}

TEST(ReportForms, HostLabel) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    const char* label;
  };
  const Case cases[] = {
      {{{"COMPUTERNAME", "PC-1"}, {"HOSTNAME", "box"}}, "PC-1"},
      {{{"COMPUTERNAME", ""}, {"HOSTNAME", "box"}}, ""},  // set but empty is still used
      {{{"COMPUTERNAME", " pc "}}, " pc "},
      {{{"HOSTNAME", "box"}}, "box"},
      {{}, "unknown"},
  };
  for (const auto& c : cases) {
    // Absent and empty must stay distinct here: nullopt moves host_label on to the next name,
    // while an empty string is taken as the label.
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(host_label(env), c.label);
  }
}

TEST(ReportForms, IdleCpuIsNeverNegativeNorNaN) {
  struct Case {
    double settle;
    double idle;
    double used;
  };
  // Infinity minus infinity is NaN, as is anything minus NaN, and both must come out as 0. The
  // expected values are exact in binary, so EXPECT_EQ on doubles is enough.
  const Case cases[] = {
      {1.0, 1.5, 0.5},
      {2.0, 1.0, 0.0},  // the idle sample failed (zeros) or went backwards
      {0.0, std::nan(""), 0.0},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(), 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(idle_cpu_seconds({0, 0, c.settle}, {0, 0, c.idle}), c.used);
  }
}

TEST(Report, LinesForSeatsIncludingOneWhoseIdleSampleFailed) {
  // The failed seat would give 0 - 0.5 seconds and is held at 0. Budget-2 prints 0.001 because the
  // double nearest 0.0005 lies slightly above it, so this is no tie. The averages are 2100224 / 3
  // bytes = 683.7 KiB, 13 / 3 handles cut to 4, and 0.3005 / 3 = 0.100 s; the overhead is 11.5 -
  // 10 = 1.5 MiB.
  ReportInput input{
      .command = {"cmd", {"/k", "echo", "hi"}},
      .host = "box",
      .idle_ms = 2500,
      .seats =
          {
              {.pid = 4242, .settle = {999, 9, 1.0}, .idle = {2 * 1048576, 7, 1.3}},
              {.pid = 4243, .settle = {1000, 9, 0.5}, .idle = {}},  // sample failed: zeros
              {.pid = 4244, .settle = {0, 0, 0.0}, .idle = {3072, 6, 0.0005}},
          },
      .baseline = {10 * 1048576, 20, 0.1},
      .warm = {11 * 1048576 + 512 * 1024, 40, 0.2},
  };
  // Averages divide by all three seats, the failed one included: (2 MiB + 3 KiB) / 3.
  EXPECT_EQ(report_lines(input),
            std::string("## dormancy budget — 3 x `cmd /k echo hi`\n") +
                fmt::format("host: box ({})\n", platform::kPlatformName) +
                "\n"
                "| seat | pid | rss | handles/fds | idle cpu (s over 2.5s) |\n"
                "|------|-----|-----|-------------|------------------------|\n"
                "| budget-0 | 4242 | 2.0 MiB | 7 | 0.300 |\n"
                "| budget-1 | 4243 | 0.0 KiB | 0 | 0.000 |\n"
                "| budget-2 | 4244 | 3.0 KiB | 6 | 0.001 |\n"
                "\n"
                "per-seat avg: rss 683.7 KiB · 4 handles/fds · idle cpu 0.100 s/2.5s\n"
                "broker-side overhead for 3 seats (this process RSS delta): 1.5 MiB\n");
}

TEST(Report, NoSeatsAndAShrunkenProcess) {
  // With no seats the averages have a zero divisor and must still print zeros. The heading reads
  // `sh ` because the space after the program stays even when there are no arguments.
  ReportInput input{
      .command = {"sh", {}},
      .host = "unknown",
      .idle_ms = 5000,
      .seats = {},
      .baseline = {5 * 1048576, 10, 0.0},
      .warm = {4 * 1048576, 10, 0.0},  // shrank: no overhead, not a wrapped-around one
  };
  EXPECT_EQ(report_lines(input),
            std::string("## dormancy budget — 0 x `sh `\n") +
                fmt::format("host: unknown ({})\n", platform::kPlatformName) +
                "\n"
                "| seat | pid | rss | handles/fds | idle cpu (s over 5s) |\n"
                "|------|-----|-----|-------------|------------------------|\n"
                "\n"
                "per-seat avg: rss 0.0 KiB · 0 handles/fds · idle cpu 0.000 s/5s\n"
                "broker-side overhead for 0 seats (this process RSS delta): 0.0 KiB\n");
}

TEST(Report, ResidualLine) {
  // The first sample is the one after the kill, the second the warm one. 104858 bytes is a tenth
  // of a MiB rounded up, hence 4.1.
  EXPECT_EQ(residual_line({3 * 1048576, 0, 0}, {4 * 1048576 + 104858, 0, 0}),
            "suspended residual (this process RSS after killing all seats): 3.0 MiB "
            "(was 4.1 MiB warm)\n");
}

}  // namespace
}  // namespace vyr::budget
