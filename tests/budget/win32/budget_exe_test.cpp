// vyr-budget.exe run as a child process, as a person runs it on Windows: a broker in its
// own process, seats of the command interpreter under pseudo consoles, the report on
// standard output. Under wine the sampler has no PowerShell to ask, so every figure is the
// failed sample's zero; on Windows the seats' figures are real.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/env.h"
#include "platform/piped_child.h"
#include "platform/process_env.h"
#include "support/child_helper.h"
#include "support/wine.h"

namespace vyr::budget {
namespace {

struct Finished {
  int status = -1;
  std::vector<std::string> lines;
};

// Runs the executable with `settings` added to this process's environment (which it
// inherits) and collects its standard output until it exits.
Finished run_budget(const std::map<std::string, std::string>& settings) {
  for (const auto& [name, value] : settings) {
    if (!platform::set_env_var(name.c_str(), value)) ADD_FAILURE() << "cannot set " << name;
  }
  auto child = platform::spawn_piped(testing::program_beside_tests(L"vyr-budget.exe"), {});
  if (!child) {
    ADD_FAILURE() << child.error().text();
    return {};
  }
  child->input.close();
  std::string out;
  std::byte buffer[4096];
  for (;;) {
    auto n = child->output.read(buffer);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buffer), *n);
  }
  Finished finished;
  finished.status = child->process.wait().value_or(-1);
  std::istringstream text(out);
  for (std::string line; std::getline(text, line);) finished.lines.push_back(line);
  return finished;
}

TEST(BudgetExe, MeasuresCommandInterpreterSeatsAndPrintsTheReport) {
  const auto computer = env_var("COMPUTERNAME").value_or("unknown");
  Finished run = run_budget({{"VYR_BUDGET", "1"},
                             {"VYR_BUDGET_N", "2"},
                             {"VYR_BUDGET_SETTLE_MS", "300"},
                             {"VYR_BUDGET_IDLE_MS", "1500"},
                             {"VYR_BUDGET_PROGRAM", "cmd"},
                             {"VYR_BUDGET_ARGS", "/k   echo hi"}});
  ASSERT_EQ(run.status, 0);
  ASSERT_EQ(run.lines.size(), 11u) << ::testing::PrintToString(run.lines);
  EXPECT_EQ(run.lines[0], "## dormancy budget — 2 x `cmd /k echo hi`");
  EXPECT_EQ(run.lines[1], "host: " + computer + " (windows)");
  EXPECT_EQ(run.lines[2], "");
  EXPECT_EQ(run.lines[3], "| seat | pid | rss | handles/fds | idle cpu (s over 1.5s) |");
  EXPECT_EQ(run.lines[4], "|------|-----|-----|-------------|------------------------|");
  const bool wine = testing::wine_version().has_value();
  for (int seat = 0; seat < 2; ++seat) {
    const std::string& row = run.lines[5 + seat];
    std::smatch cells;
    ASSERT_TRUE(std::regex_match(
        row, cells,
        std::regex(
            R"(\| budget-(\d) \| (\d+) \| (\d+\.\d (?:KiB|MiB)) \| (\d+) \| (\d+\.\d{3}) \|)")))
        << row;
    EXPECT_EQ(cells[1], std::to_string(seat));
    EXPECT_NE(cells[2], "0");
    if (wine) {
      EXPECT_EQ(cells[3], "0.0 KiB") << "wine has no PowerShell: the sample is all zeros";
      EXPECT_EQ(cells[4], "0");
      EXPECT_EQ(cells[5], "0.000");
    } else {
      EXPECT_NE(cells[3], "0.0 KiB") << row;
      EXPECT_NE(cells[4], "0") << row;
    }
  }
  EXPECT_EQ(run.lines[7], "");
  EXPECT_TRUE(std::regex_match(
      run.lines[8],
      std::regex(
          R"(per-seat avg: rss \d+\.\d (KiB|MiB) · \d+ handles/fds · idle cpu \d+\.\d{3} s/1\.5s)")))
      << run.lines[8];
  EXPECT_TRUE(std::regex_match(
      run.lines[9],
      std::regex(
          R"(broker-side overhead for 2 seats \(this process RSS delta\): \d+\.\d (KiB|MiB))")))
      << run.lines[9];
  EXPECT_TRUE(std::regex_match(
      run.lines[10],
      std::regex(R"(suspended residual \(this process RSS after killing all seats\): )"
                 R"(\d+\.\d (KiB|MiB) \(was \d+\.\d (KiB|MiB) warm\))")))
      << run.lines[10];
}

TEST(BudgetExe, RunsOnlyWhenAskedExactly) {
  for (const char* value : {"true", " 1", "01"}) {
    Finished run = run_budget({{"VYR_BUDGET", value}});
    EXPECT_EQ(run.status, 0) << value;
    EXPECT_TRUE(run.lines.empty()) << value << ": " << ::testing::PrintToString(run.lines);
  }
}

}  // namespace
}  // namespace vyr::budget
