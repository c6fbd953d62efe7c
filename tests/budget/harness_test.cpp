/*
 * Checks which jobs run_harness picks from its arguments, what exit status it gives and what it
 * writes to each stream. run() hands it three small jobs and two temporary files, then returns the
 * status, both texts and the jobs that ran, in order, for a table of argument lists to be compared
 * with. The flush test calls run_harness itself, because it must look at the file while the stream
 * is still open.
 */
#include "budget/harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vyr::budget {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string contents(std::FILE* f) {
  // A stream just written must be flushed or repositioned before it may be read; rewind also
  // starts the reading at the first byte.
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buffer[512];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, f)) text.append(buffer, n);
  return text;
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
  std::vector<std::string> ran;
};

Outcome run(std::vector<std::string_view> args) {
  Outcome outcome;
  // One job for each way to end: success, a returned error, a thrown exception. The lambdas hold
  // outcome by reference, so they must run before this function returns.
  const Job jobs[] = {
      {"alpha_measure",
       [&] {
         outcome.ran.push_back("alpha");
         return Status{};
       }},
      {"beta_measure",
       [&]() -> Status {
         outcome.ran.push_back("beta");
         return fail(ErrorKind::Other, "spawn seat: boom");
       }},
      {"gamma_broken",
       [&]() -> Status {
         outcome.ran.push_back("gamma");
         throw std::logic_error("invariant gone");
       }},
  };
  File out(std::tmpfile());
  File err(std::tmpfile());
  outcome.status = run_harness(args, jobs, out.get(), err.get());
  outcome.out = contents(out.get());
  outcome.err = contents(err.get());
  return outcome;
}

TEST(Harness, ArgumentsChooseWhatRunsAndTheExitStatus) {
  struct Case {
    std::vector<std::string_view> args;
    int status;
    std::vector<std::string> ran;
    std::string out;      // exact standard output
    std::string err_has;  // a piece of standard error
  };
  // A word selects by substring: "_measure" picks alpha and beta but not gamma_broken. Selecting
  // nothing still gives 0, a failed job gives 1, and an unknown option gives 2 with no job run,
  // even after a valid name.
  const std::vector<Case> cases = {
      {{"alpha"}, 0, {"alpha"}, "", "alpha_measure: completed\n1 run, 1 completed, 0 failed\n"},
      {{"beta"}, 1, {"beta"}, "", "beta_measure: failed: spawn seat: boom\n"},
      {{"gamma"}, 1, {"gamma"}, "", "gamma_broken: failed: invariant gone\n"},
      {{}, 1, {"alpha", "beta", "gamma"}, "", "3 run, 1 completed, 2 failed\n"},
      {{"alpha", "gamma"}, 1, {"alpha", "gamma"}, "", "2 run, 1 completed, 1 failed\n"},
      {{"_measure"}, 1, {"alpha", "beta"}, "", "2 run, 1 completed, 1 failed\n"},
      {{"nothing"}, 0, {}, "", "0 run, 0 completed, 0 failed\n"},
      {{"--list"}, 0, {}, "alpha_measure\nbeta_measure\ngamma_broken\n", ""},
      {{"--list", "measure"}, 0, {}, "alpha_measure\nbeta_measure\n", ""},
      {{"--help"}, 0, {}, "", ""},
      {{"alpha", "--bogus"}, 2, {}, "", "unknown option --bogus"},
      {{"-x"}, 2, {}, "", "unknown option -x"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto a : c.args) shown += std::string(a) + " ";
    auto outcome = run(c.args);
    EXPECT_EQ(outcome.status, c.status) << shown;
    EXPECT_EQ(outcome.ran, c.ran) << shown;
    if (c.args == std::vector<std::string_view>{"--help"}) {
      EXPECT_NE(outcome.out.find("usage: vyr-budget"), std::string::npos);
    } else {
      EXPECT_EQ(outcome.out, c.out) << shown;
    }
    // An empty err_has is found at position 0 of any text, so those rows leave standard error
    // unchecked.
    EXPECT_NE(outcome.err.find(c.err_has), std::string::npos) << shown << "\n" << outcome.err;
  }
}

TEST(Harness, TheReportIsFlushedBeforeTheOutcomeLine) {
  // Both streams on one pipe must show the report before the verdict.
  File shared(std::tmpfile());
  // Must come before any other use of the stream. With 64 KiB of full buffering, the ten-byte
  // report stays in memory until something flushes it.
  std::setvbuf(shared.get(), nullptr, _IOFBF, 1 << 16);
  File err(std::tmpfile());
  const Job jobs[] = {{"report", [&] {
                         std::fputs("## report\n", shared.get());
                         return Status{};
                       }}};
  std::vector<std::string_view> none;
  ASSERT_EQ(run_harness(none, jobs, shared.get(), err.get()), 0);
  // Written through the file's own buffer, so an unflushed report would not be there yet.
  std::string on_disk(64, '\0');
  // Reads through the descriptor, past the stdio buffer, and leaves the file offset alone.
  auto n = ::pread(fileno(shared.get()), on_disk.data(), on_disk.size(), 0);
  ASSERT_GE(n, 0);
  on_disk.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(on_disk, "## report\n");
}

}  // namespace
}  // namespace vyr::budget
