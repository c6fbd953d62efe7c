/*
 * Runs ordinary command-line programs through spawn_piped and checks the three parts of what it
 * returns: the input pipe, the output pipe and the process handle. Each test spawns its own child,
 * drives it through one or more of these, and compares the bytes or exit code that come back. The
 * fallback in each value_or differs from the expected value, so a failed call fails the check too.
 */
#include "platform/piped_child.h"

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vyr::platform {
namespace {

using namespace std::chrono_literals;

// Gathers output until a read returns zero bytes or an error. Both end the loop alike, so a failed
// read shows up as missing text in the caller's comparison.
std::string read_all(PipeReader& output) {
  std::string text;
  std::byte buffer[4096];
  for (;;) {
    auto n = output.read(buffer);
    if (!n || *n == 0) return text;
    text.append(reinterpret_cast<const char*>(buffer), *n);
  }
}

TEST(PipedChild, TalksToAChildOverItsStandardStreams) {
  auto child = spawn_piped("cat", {});
  ASSERT_TRUE(child) << child.error().text();
  ASSERT_TRUE(child->input.write_all("one line\n", std::nullopt));
  child->input.close();  // cat sees the end of its input and exits
  EXPECT_EQ(read_all(child->output), "one line\n");
  EXPECT_EQ(child->process.wait().value_or(-1), 0);
}

TEST(PipedChild, AReaderSeesHowMuchWaitsBeforeReadingIt) {
  auto child = spawn_piped("printf", {"%s", "twelve bytes"});
  ASSERT_TRUE(child) << child.error().text();
  EXPECT_EQ(child->process.wait().value_or(-1), 0);  // all of it written, none of it read
  ASSERT_TRUE(child->output.wait_readable());
  EXPECT_EQ(child->output.available().value_or(0), 12u);
  EXPECT_EQ(read_all(child->output), "twelve bytes");
  EXPECT_EQ(child->output.available().value_or(1), 0u);
  EXPECT_TRUE(child->output.wait_readable());  // at the end, a read does not wait either
}

TEST(PipedChild, ArgumentsReachTheProgramUninterpreted) {
  // printf reuses its format until the arguments run out, so one "%s|" prints all three, each
  // closed by its own bar. A shell in between would have expanded $HOME and run the echo.
  auto child = spawn_piped("printf", {"%s|", "$HOME", "a b", "; echo no"});
  ASSERT_TRUE(child) << child.error().text();
  EXPECT_EQ(read_all(child->output), "$HOME|a b|; echo no|");
  EXPECT_EQ(child->process.wait().value_or(-1), 0);
}

TEST(PipedChild, AProgramThatDoesNotExistIsAStartError) {
  auto child = spawn_piped("/nonexistent/vyr-no-such-program", {});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().kind, ErrorKind::NotFound);
}

TEST(PipedChild, AWriteToAChildThatStopsReadingEndsAtItsDeadline) {
  auto child = spawn_piped("sleep", {"30"});
  ASSERT_TRUE(child) << child.error().text();
  // sleep does not read its input, so the pipe fills and the write can end only by its deadline.
  std::string big(1 << 20, 'x');  // far more than a pipe holds
  auto start = std::chrono::steady_clock::now();
  auto written = child->input.write_all(big, start + 100ms);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, ErrorKind::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  // A short write with its deadline already passed goes whole or not at all.
  auto again = child->input.write_all("{\"type\":\"input\"}\n", std::chrono::steady_clock::now());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::TimedOut);
}

TEST(PipedChild, WritingToAChildThatHasGoneIsAnErrorNotASignal) {
  auto child = spawn_piped("true", {});
  ASSERT_TRUE(child) << child.error().text();
  // Waiting first makes sure the reading end is gone before the write starts.
  EXPECT_EQ(child->process.wait().value_or(-1), 0);
  auto written = child->input.write_all("late\n", std::nullopt);
  EXPECT_FALSE(written);  // and this process is still alive to check it
}

TEST(PipedChild, ExitCodesAndKill) {
  auto exits = spawn_piped("sh", {"-c", "exit 3"});
  ASSERT_TRUE(exits);
  EXPECT_EQ(exits->process.wait().value_or(-1), 3);

  auto sleeper = spawn_piped("sleep", {"30"});
  ASSERT_TRUE(sleeper);
  // Two layers: the outer result says the query worked, the inner optional stays empty while the
  // child runs.
  auto running = sleeper->process.try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(sleeper->process.kill());
  EXPECT_EQ(sleeper->process.wait().value_or(-1), 128 + SIGKILL);
  EXPECT_TRUE(sleeper->process.reaped());
  EXPECT_TRUE(sleeper->process.kill());  // nothing left to reach
}

}  // namespace
}  // namespace vyr::platform
