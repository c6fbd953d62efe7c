// Piped children on Windows: a real child process (tests/platform/win32/child_helper.cpp)
// over real pipes.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "platform/piped_child.h"
#include "support/child_helper.h"

namespace vyr::platform {
namespace {

using namespace std::chrono_literals;

// Ends at the end of the stream and at a read error alike and returns what came so far, so a
// broken read shows up as a short text in the caller's comparison.
std::string read_to_end(PipeReader& reader) {
  std::string text;
  std::byte buffer[256];
  for (;;) {
    auto n = reader.read(buffer);
    if (!n || *n == 0) return text;
    text.append(reinterpret_cast<const char*>(buffer), *n);
  }
}

// Throws because a gtest ASSERT cannot be used in a function that returns a value; gtest reports
// the exception as a failure of the running test.
PipedChild helper(const std::vector<std::string>& args) {
  auto child = spawn_piped(testing::child_helper_path(), args);
  if (!child) throw std::runtime_error(child.error().text());
  return std::move(*child);
}

TEST(PipedChild, TalksToAChildOverItsStandardStreamsUntilItsInputEnds) {
  auto child = helper({"echo"});
  ASSERT_TRUE(child.input.write_all("hello ", std::nullopt));
  ASSERT_TRUE(child.input.write_all("child", std::nullopt));
  // The echo child runs until its input ends, so without this close the read to the end below
  // would wait forever.
  child.input.close();
  EXPECT_EQ(read_to_end(child.output), "hello child");
  EXPECT_EQ(child.process.wait(), 0);
}

TEST(PipedChild, AWaitForOutputLastsUntilBytesArrive) {
  auto child = helper({"echo"});
  // The async policy forces a thread of its own. A deferred call would not start before get(), and
  // wait_for would then report deferred instead of timeout.
  auto waited = std::async(std::launch::async, [&] { return child.output.wait_readable(); });
  // Nothing was written: the wait must still be waiting (a wait that returned at once
  // would make its reader spin).
  EXPECT_EQ(waited.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(child.input.write_all("x", std::nullopt));
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waited.get());
  // The wait only looks: the byte is still in the pipe to be counted here and read below.
  EXPECT_EQ(child.output.available(), 1u);
  child.input.close();
  EXPECT_EQ(read_to_end(child.output), "x");
}

TEST(PipedChild, AReaderWaitsForBytesAndSeesHowManyWaitBeforeReadingThem) {
  auto child = helper({"args", "twelve bytes"});
  // Checks that the wait itself succeeded, not the exit code. Waiting before reading works because
  // the few bytes fit in the pipe; a child with more output than that would block and not exit.
  ASSERT_TRUE(child.process.wait());  // everything is in the pipe now
  ASSERT_TRUE(child.output.wait_readable());
  // The helper ends an argument with "|", so the 12 characters of "twelve bytes" make 13 bytes.
  EXPECT_EQ(child.output.available(), 13u);
  EXPECT_EQ(read_to_end(child.output), "twelve bytes|");
  // At the end the wait returns at once and nothing waits.
  EXPECT_TRUE(child.output.wait_readable());
  EXPECT_EQ(child.output.available(), 0u);
}

TEST(PipedChild, ArgumentsReachTheProgramAsTheyWere) {
  // A Windows child gets one command line and splits it itself, so these are the arguments that
  // quoting can spoil: a variable a shell would expand, a blank, an empty one, inner quotes,
  // backslashes before the closing quote, a tab and a letter outside ASCII.
  const std::vector<std::string> args = {"%PATH%",   "a b",     "",          "say \"hi\"",
                                         "back\\\\", "trail\\", "tab\there", "caf\xC3\xA9"};
  std::vector<std::string> all = {"args"};
  all.insert(all.end(), args.begin(), args.end());
  auto child = helper(all);
  std::string expected;
  // The bar after each argument makes the empty one visible as two bars in a row, and shows an
  // argument that was split or joined.
  for (const auto& arg : args) expected += arg + "|";
  EXPECT_EQ(read_to_end(child.output), expected);
}

TEST(PipedChild, AProgramThatCannotBeFoundIsAStartError) {
  struct Case {
    const char* program;
    ErrorKind kind;
  };
  // One name has to be searched for and the other is a full path; both must give the same kind of
  // error, before there is any child.
  for (const Case& c : {Case{"vyr-no-such-program", ErrorKind::NotFound},
                        Case{"C:\\nonexistent\\vyr-no-such-program.exe", ErrorKind::NotFound}}) {
    auto child = spawn_piped(c.program, {});
    ASSERT_FALSE(child) << c.program;
    EXPECT_EQ(child.error().kind, c.kind) << c.program << ": " << child.error().text();
  }
}

TEST(PipedChild, AWriteToAChildThatStopsReadingEndsAtItsDeadline) {
  auto child = helper({"stall"});
  const std::string block(64 * 1024, 'x');
  const auto started = std::chrono::steady_clock::now();
  // A default Status counts as success, which lets the loop below make its first write.
  Status written;
  // The pipe takes some blocks before it is full; the write that finds it full waits for
  // its deadline and no longer.
  for (int i = 0; i < 64 && written; ++i) {
    // The deadline is a point in time, not a duration, so it is taken anew for each block; one
    // computed before the loop would also count the time of the earlier writes.
    written = child.input.write_all(block, std::chrono::steady_clock::now() + 200ms);
  }
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, ErrorKind::TimedOut) << written.error().text();
  // Even 64 writes that each used up their 200 ms would take 12.8 s, so 20 s leaves room for a
  // slow machine and still catches a write that ignores its deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_TRUE(child.process.kill());
}

TEST(PipedChild, WritingToAChildThatHasGoneIsAnError) {
  auto child = helper({"exit", "0"});
  // The child must be gone before the write, or the few bytes could still fit in the pipe and the
  // write would succeed.
  ASSERT_EQ(child.process.wait(), 0);
  auto written = child.input.write_all("late", std::nullopt);
  EXPECT_FALSE(written);
}

TEST(PipedChild, ExitCodesAndKill) {
  auto exits = helper({"exit", "3"});
  EXPECT_EQ(exits.process.wait(), 3);
  EXPECT_TRUE(exits.process.reaped());
  EXPECT_EQ(exits.process.wait(), 3);  // again, at once
  EXPECT_TRUE(exits.process.kill());   // nothing left to kill: no failure

  auto stalls = helper({"stall"});
  auto running = stalls.process.try_wait();
  ASSERT_TRUE(running);
  // Two layers: the outer result says that asking worked, the empty inner value says that there is
  // no exit code yet.
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(stalls.process.kill());
  // A killed child reports exit code 1, which by the number alone is no different from a child
  // that exits with 1.
  EXPECT_EQ(stalls.process.wait(), 1);
  EXPECT_TRUE(stalls.process.kill());
}

TEST(PipedChild, DroppingARunningChildEndsIt) {
  auto stalls = helper({"stall"});
  // A handle of the test's own keeps the process object alive and waitable after ChildProcess has
  // let go of its handle. SYNCHRONIZE is the access right that the wait below needs.
  HANDLE watch = OpenProcess(SYNCHRONIZE, FALSE, stalls.process.pid());
  ASSERT_NE(watch, nullptr);
  { ChildProcess dropped = std::move(stalls.process); }
  // The wait is bounded, so a child that survives the drop gives a failed comparison after ten
  // seconds, not a hanging test.
  EXPECT_EQ(WaitForSingleObject(watch, 10'000), WAIT_OBJECT_0);
  CloseHandle(watch);
}

}  // namespace
}  // namespace vyr::platform
