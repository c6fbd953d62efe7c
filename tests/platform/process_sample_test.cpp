/*
 * Checks process sampling in two halves. The first feeds fixed text to the parsers for the
 * PowerShell line and for the Linux stat and statm files, where bad input must give an empty
 * optional. The second samples live processes: this one, before and after it opens descriptors or
 * burns processor time, and a forked child while running, as a zombie and once reaped. The live
 * tests compare differences or lower bounds, since absolute figures vary from run to run.
 */
#include "platform/process_sample.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

namespace vyr::platform {
namespace {

TEST(PowerShellSample, ScriptAsksForTheThreeNumbersOnOneLine) {
  // The order of the three values is the one parse_powershell_sample reads back: working set,
  // handles, seconds. With -ErrorAction Stop a missing process ends the script before it can print
  // a line of empty fields.
  EXPECT_EQ(powershell_sample_script(4242),
            "$p = Get-Process -Id 4242 -ErrorAction Stop; Write-Output "
            "\"$($p.WorkingSet64)|$($p.HandleCount)|$($p.TotalProcessorTime.TotalSeconds)\"");
}

TEST(PowerShellSample, OutputLineParses) {
  struct Case {
    const char* output;
    std::optional<ProcessSample> sample;
  };
  // Whitespace around the whole line is dropped and pieces after the third are ignored, but a
  // space inside or beside a number spoils it. The two counts take a leading plus, no minus, and
  // must fit 64 bits: 18446744073709551616 is 2^64, one too many.
  const Case cases[] = {
      {"123|45|0.5|extra\r\n", ProcessSample{123, 45, 0.5}},
      {" \t123|45|0.5\n\n", ProcessSample{123, 45, 0.5}},
      {"+1|+2|+0.25", ProcessSample{1, 2, 0.25}},
      {"1|2|3e-1", ProcessSample{1, 2, 0.3}},
      {"1|2|7", ProcessSample{1, 2, 7.0}},
      {"123|45", std::nullopt},
      {"123|4 5|0.5", std::nullopt},
      {"123| 45|0.5", std::nullopt},
      {"-1|45|0.5", std::nullopt},
      {"1||0.5", std::nullopt},
      {"1|2|x", std::nullopt},
      {"1|2|0.5s", std::nullopt},
      // the third piece is a decimal number: no special values or other spellings
      {"1|2|nan", std::nullopt},
      {"1|2|NaN", std::nullopt},
      {"1|2|nan(x)", std::nullopt},
      {"1|2|inf", std::nullopt},
      {"1|2|+inf", std::nullopt},
      {"1|2|-infinity", std::nullopt},
      {"1|2|Infinity", std::nullopt},
      {"1|2|0x1p3", std::nullopt},
      {"1|2|.", std::nullopt},
      {"1|2|e5", std::nullopt},
      {"1|2|+-1", std::nullopt},
      {"1|2|.5", ProcessSample{1, 2, 0.5}},
      {"1|2|5.", ProcessSample{1, 2, 5.0}},
      {"1|2|1.5E+2", ProcessSample{1, 2, 150.0}},
      {"18446744073709551616|1|1", std::nullopt},
      {"1\xFF|2|3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto sample = parse_powershell_sample(c.output);
    // Fatal on a mismatch, because the lines below dereference both optionals; cases that agree on
    // having no sample are skipped next.
    ASSERT_EQ(sample.has_value(), c.sample.has_value()) << c.output;
    if (!sample) continue;
    EXPECT_EQ(sample->working_set_bytes, c.sample->working_set_bytes) << c.output;
    EXPECT_EQ(sample->handle_count, c.sample->handle_count) << c.output;
    EXPECT_DOUBLE_EQ(sample->cpu_seconds, c.sample->cpu_seconds) << c.output;
  }
}

TEST(ProcFiles, StatLineGivesStateAndTicks) {
  struct Case {
    const char* text;
    std::optional<ProcStat> stat;
  };
  // Counting the pid as field 1, the state is field 3 and the ticks are fields 14 and 15. The name
  // must be taken up to the last closing parenthesis: stopping at the first in "(a) R (b c) Z"
  // would give state R instead of Z.
  const Case cases[] = {
      {"42 (sh) S 1 42 42 34816 42 4194304 120 0 0 0 17 5 0 0 20 0 1 0 100 2580480 230 "
       "18446744073709551615\n",
       ProcStat{'S', 17, 5}},
      // a program may name itself anything, parentheses and spaces included
      {"7 (a) R (b c) Z 1 7 7 0 -1 0 0 0 0 0 3 4 0 0 20 0 1 0 1 0 0\n", ProcStat{'Z', 3, 4}},
      {"7 (x) S 1 7 7 0 -1 0 0 0 0 0 3\n", std::nullopt},  // cut short
      {"7 x S 1 7 7 0 -1 0 0 0 0 0 3 4 0\n", std::nullopt},
      {"7 (x) S 1 7 7 0 -1 0 0 0 0 0 3 four 0\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto stat = parse_proc_stat(c.text);
    ASSERT_EQ(stat.has_value(), c.stat.has_value()) << c.text;
    if (!stat) continue;
    EXPECT_EQ(stat->state, c.stat->state);
    EXPECT_EQ(stat->user_ticks, c.stat->user_ticks);
    EXPECT_EQ(stat->system_ticks, c.stat->system_ticks);
  }
}

TEST(ProcFiles, StatmGivesResidentPages) {
  // The second number is the resident count, in pages rather than bytes; the first is the total
  // size and is not enough alone.
  EXPECT_EQ(parse_statm_resident_pages("2519 230 196 27 0 112 0\n"), 230u);
  EXPECT_EQ(parse_statm_resident_pages("2519\n"), std::nullopt);
  EXPECT_EQ(parse_statm_resident_pages("2519 x 1\n"), std::nullopt);
  EXPECT_EQ(parse_statm_resident_pages(""), std::nullopt);
}

TEST(SampleProcess, OwnProcessCountsDescriptorsItOpens) {
  auto before = sample_process(current_process_id());
  ASSERT_TRUE(before);
  EXPECT_GT(before->working_set_bytes, 0u);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int third = ::dup(fds[0]);
  ASSERT_GE(third, 0);
  // Sampled while all three are open: two pipe ends and one duplicate. The exact +3 also relies on
  // nothing else in this process opening or closing a descriptor between the samples.
  auto with_three = sample_process(current_process_id());
  ::close(fds[0]);
  ::close(fds[1]);
  ::close(third);
  ASSERT_TRUE(with_three);
  EXPECT_EQ(with_three->handle_count, before->handle_count + 3);
}

TEST(SampleProcess, ProcessorTimeGrowsWithWork) {
  auto before = sample_process(current_process_id());
  ASSERT_TRUE(before);
  // Burn processor time until this process's own clock shows 100 ms more.
  timespec start{}, now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
  // Volatile keeps the compiler from removing a loop whose result is never used.
  volatile std::uint64_t sink = 0;
  do {
    for (int i = 0; i < 100000; ++i) sink = sink + static_cast<std::uint64_t>(i);
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  } while ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) < 100000000L);
  auto after = sample_process(current_process_id());
  ASSERT_TRUE(after);
  // Clock ticks are coarse (10 ms); allow two of them.
  EXPECT_GE(after->cpu_seconds - before->cpu_seconds, 0.08);
}

TEST(SampleProcess, ChildWhileRunningThenNoneOnceEnded) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    // Leaves without running the exit handlers and static destructors copied from the test process
    // by fork.
    std::_Exit(0);
  }
  auto pid = static_cast<std::uint32_t>(child);
  auto running = sample_process(pid);
  ASSERT_TRUE(running);
  EXPECT_GT(running->working_set_bytes, 0u);
  EXPECT_GT(running->handle_count, 0u);

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  siginfo_t info{};
  // Wait for the end without reaping: the child is now a zombie.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  // The pid is still taken at this point, so its mere existence must not count as running.
  EXPECT_FALSE(sample_process(pid)) << "a zombie has ended";

  // Reaping frees the pid, so this next sample covers a process that is no longer there at all.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(sample_process(pid)) << "a reaped process is gone";
  EXPECT_FALSE(sample_process(0));
}

}  // namespace
}  // namespace vyr::platform
