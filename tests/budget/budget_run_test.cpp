// The vyr-budget executable run as a child process, as a person runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process_sample.h"
#include "platform/temp_dir.h"

namespace vyr::budget {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

// The status also stays -1 when the pipes or the child could not be made, so a test expecting 0, 1
// or 2 fails then as well.
struct Finished {
  int status = -1;  // exit status; -1 when killed
  std::string out;
  std::string err;
};

// Far above a run's few seconds; only a hung run gets near it.
constexpr auto kRunLimit = std::chrono::seconds(120);

// Runs the executable with exactly `env` (plus what locates sockets and temporary files)
// and collects both output streams until it exits.
Finished run_budget(const std::vector<std::string>& args, Env env) {
  // A value the test supplies wins over the inherited one. Nothing else is inherited, so a
  // VYR_BUDGET set in the tester's own shell cannot change a result.
  for (const char* keep : {"PATH", "XDG_RUNTIME_DIR"}) {
    if (const char* value = std::getenv(keep); value && !env.contains(keep)) env[keep] = value;
  }
  std::vector<std::string> argv_text{VYR_BUDGET_EXE};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // The pointers lead into the strings of argv_text, so that list must be complete first: growing
  // it later could move the strings. The closing null marks the end for posix_spawn, and the
  // environment below is built the same way.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child. The copies made by dup2 below
  // lack that flag, so the child keeps just its streams 1 and 2.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  // The parent's write ends are closed next. If they stayed open, the pipes would never report
  // their end and the loop below would run to its time limit.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Finished done;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return done;
  }
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&done.out, &done.err};
  const auto limit = std::chrono::steady_clock::now() + kRunLimit;
  int open_streams = 2;
  // Both streams are read side by side, because a child blocked on one full pipe would never
  // finish writing the other.
  while (open_streams > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        limit - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "vyr-budget did not finish in time";
      ::kill(pid, SIGKILL);
      break;
    }
    // A failed poll, for instance one interrupted by a signal, is simply tried again. The time
    // left is worked out afresh each turn, so retries cannot stretch the limit.
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a closed pipe may report only a hang-up, and
      // the read then returns 0 and retires the stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll skips entries with a negative descriptor, and the clean-up below uses the same mark
        // to avoid closing twice.
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int wait_status = 0;
  ::waitpid(pid, &wait_status, 0);
  // The wait also collects a child killed at the time limit, which did not exit by itself and so
  // gives -1.
  done.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return done;
}

// Empty lines are kept, but the final line end adds none: "a", an empty line and "b", each ended,
// give three entries.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// This line is also printed when the switch is off and nothing was measured, so it does not show
// by itself that seats ran.
constexpr const char* kCompleted = "measure_dormant_seat_budget: completed";

// The settings are deliberately untidy: "+3" counts as 3, and the arguments are split at runs of
// spaces and tabs, so the title shows "sh -i -s".
TEST(BudgetRun, ThreeSeatsReportEveryLineInOrderAndLeaveNothingBehind) {
  // A temporary directory used by this run alone lets the last check see whatever the run left
  // behind.
  auto tmp = platform::TempDir::create("vyr-budget-test-");
  ASSERT_TRUE(tmp);
  auto run = run_budget({}, {{"VYR_BUDGET", "1"},
                             {"VYR_BUDGET_N", "+3"},
                             {"VYR_BUDGET_SETTLE_MS", "200"},
                             {"VYR_BUDGET_IDLE_MS", "250"},
                             {"VYR_BUDGET_PROGRAM", "sh"},
                             {"VYR_BUDGET_ARGS", "  -i \t -s "},
                             {"HOSTNAME", "box"},
                             {"TMPDIR", tmp->path().string()}});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(has(run.err, kCompleted)) << run.err;

  auto lines = lines_of(run.out);
  // Five heading lines, three seats, one blank line and three summary lines make 12.
  ASSERT_EQ(lines.size(), 12u) << run.out;
  EXPECT_EQ(lines[0], "## dormancy budget — 3 x `sh -i -s`");
  EXPECT_EQ(lines[1], "host: box (linux)");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "| seat | pid | rss | handles/fds | idle cpu (s over 250ms) |");
  EXPECT_EQ(lines[4], "|------|-----|-----|-------------|------------------------|");
  // The groups are the seat number, pid, memory figure, its unit and the handle count; the idle
  // time is matched but not captured.
  const std::regex row(
      R"(\| budget-(\d+) \| (\d+) \| (\d+\.\d) (KiB|MiB) \| (\d+) \| \d+\.\d{3} \|)");
  std::set<long> pids;
  for (int i = 0; i < 3; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[5 + i], m, row)) << lines[5 + i];
    EXPECT_EQ(std::stoi(m[1]), i);
    long pid = std::stol(m[2]);
    EXPECT_GT(pid, 0);
    pids.insert(pid);
    EXPECT_NE(m[3].str() + " " + m[4].str(), "0.0 KiB") << "the seat was alive when sampled";
    EXPECT_GT(std::stoi(m[5]), 0) << "a live seat holds its terminal open";
  }
  // The set drops repeats, so two seats reporting the same pid would leave fewer than three.
  EXPECT_EQ(pids.size(), 3u) << "one child per seat";
  EXPECT_EQ(lines[8], "");
  EXPECT_TRUE(std::regex_match(
      lines[9],
      std::regex(
          R"(per-seat avg: rss \d+\.\d (KiB|MiB) · \d+ handles/fds · idle cpu \d+\.\d{3} s/250ms)")))
      << lines[9];
  EXPECT_TRUE(std::regex_match(
      lines[10],
      std::regex(
          R"(broker-side overhead for 3 seats \(this process RSS delta\): \d+\.\d (KiB|MiB))")))
      << lines[10];
  EXPECT_TRUE(std::regex_match(
      lines[11], std::regex(R"(suspended residual \(this process RSS after killing all seats\): )"
                            R"(\d+\.\d (KiB|MiB) \(was \d+\.\d (KiB|MiB) warm\))")))
      << lines[11];

  // The kills ended every seat, and the run's temporary home is gone.
  for (long pid : pids) EXPECT_FALSE(platform::sample_process(static_cast<std::uint32_t>(pid)));
  EXPECT_TRUE(fs::is_empty(tmp->path()));
}

// Without seats the report has 5 + 0 + 1 + 3 = 9 lines, and the averages must print as zeros
// although there is nothing to divide by. COMPUTERNAME takes precedence over HOSTNAME, and the
// blank after "sh" in the title comes from joining an empty argument list.
TEST(BudgetRun, NoSeatsGiveAnEmptyTableAndZeroAverages) {
  auto run = run_budget({}, {{"VYR_BUDGET", "1"},
                             {"VYR_BUDGET_N", "0"},
                             {"VYR_BUDGET_SETTLE_MS", "0"},
                             {"VYR_BUDGET_IDLE_MS", "1"},
                             {"COMPUTERNAME", "PC-7"},
                             {"HOSTNAME", "box"}});
  ASSERT_EQ(run.status, 0) << run.err;
  auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 9u) << run.out;
  EXPECT_EQ(lines[0], "## dormancy budget — 0 x `sh `");
  EXPECT_EQ(lines[1], "host: PC-7 (linux)");
  EXPECT_EQ(lines[4], "|------|-----|-----|-------------|------------------------|");
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[6], "per-seat avg: rss 0.0 KiB · 0 handles/fds · idle cpu 0.000 s/1ms");
  EXPECT_TRUE(lines[7].starts_with("broker-side overhead for 0 seats (this process RSS delta): "));
}

TEST(BudgetRun, FatalErrorsEndTheRunWithTheirText) {
  struct Case {
    Env env;
    std::string err_has;
  };
  const std::vector<Case> cases = {
      {{{"VYR_BUDGET_PROGRAM", "vyr-no-such-program"}},
       "measure_dormant_seat_budget: failed: spawn seat: "},
      {{{"TMPDIR", "/nonexistent/vyr"}}, "measure_dormant_seat_budget: failed: temp home: "},
  };
  for (const auto& c : cases) {
    Env env = c.env;
    env["VYR_BUDGET"] = "1";
    env["VYR_BUDGET_N"] = "2";
    auto run = run_budget({}, env);
    // A failed measurement exits with 1, which keeps it apart from the 2 of an unknown option.
    EXPECT_EQ(run.status, 1) << c.err_has;
    EXPECT_EQ(run.out, "") << "the report is written only after every seat is sampled";
    EXPECT_TRUE(has(run.err, c.err_has)) << run.err;
  }
}

TEST(BudgetRun, AnAbsurdSeatCountReservesNothingAheadAndFailsAtTheSeatThatFails) {
  // Far beyond what memory holds: room for that many seats is never asked for up front,
  // so the run gets as far as the first seat, whose spawn fails here.
  for (const char* seats : {"18446744073709551615", "1000000000000"}) {
    auto run = run_budget({}, {{"VYR_BUDGET", "1"},
                               {"VYR_BUDGET_N", seats},
                               {"VYR_BUDGET_PROGRAM", "vyr-no-such-program"}});
    EXPECT_EQ(run.status, 1) << seats;
    EXPECT_TRUE(has(run.err, "measure_dormant_seat_budget: failed: spawn seat: ")) << run.err;
    // These two words would betray an allocation sized by the seat count failing before the first
    // spawn.
    EXPECT_FALSE(has(run.err, "reserve")) << run.err;
    EXPECT_FALSE(has(run.err, "bad_alloc")) << run.err;
  }
}

// Only the exact value "1" switches the measurement on; "true", " 1" and "01" still exit with 0
// but print no report. With the switch on, arguments can still select no measure, list the names
// or be refused.
TEST(BudgetRun, NothingRunsWithoutTheExactSwitchOrWhenNotChosen) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> budget;
    int status;
    std::string out;
    std::string err_has;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt, 0, "", kCompleted},
      {{}, "true", 0, "", kCompleted},
      {{}, " 1", 0, "", kCompleted},
      {{}, "01", 0, "", kCompleted},
      {{"no_such_measure"}, "1", 0, "", "0 run"},
      {{"--list"}, "1", 0, "measure_dormant_seat_budget\n", ""},
      {{"--bogus"}, "1", 2, "", "unknown option --bogus"},
  };
  for (const auto& c : cases) {
    Env env{{"VYR_BUDGET_N", "1"}};
    // An unset case leaves the variable out altogether, which is not the same as passing it empty.
    if (c.budget) env["VYR_BUDGET"] = *c.budget;
    auto run = run_budget(c.args, env);
    EXPECT_EQ(run.status, c.status) << c.budget.value_or("<unset>");
    EXPECT_EQ(run.out, c.out) << c.budget.value_or("<unset>");
    // An empty expected piece is found in any text, so the "--list" case leaves standard error
    // unchecked.
    EXPECT_TRUE(has(run.err, c.err_has)) << run.err;
  }
}

}  // namespace
}  // namespace vyr::budget
