// The shared read loops: many terminals read at once, each one's output whole and in
// order, each handler ended once and called in its order.
#include "platform/pty_output.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/pty_fixture.h"

namespace vyr::platform {
namespace {

using testing::kPatience;

using testing::start_sh;
using Terminal = testing::ShTerminal;

// What one handler saw: its output, and its calls in order as letters (o: output, i: idle,
// e: ended), with repeats of one letter folded.
struct Seen {
  std::mutex lock;
  std::condition_variable changed;
  std::string text;
  std::string calls;
  std::size_t biggest = 0;

  void note(char call) {
    if (calls.empty() || calls.back() != call) calls.push_back(call);
  }
  bool wait_ended() {
    std::unique_lock held(lock);
    return changed.wait_for(held, kPatience, [&] { return calls.ends_with('e'); });
  }
};

class Recorder : public OutputHandler {
 public:
  explicit Recorder(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  bool reading() override { return true; }
  void output(std::span<const std::byte> chunk) override {
    std::lock_guard held(seen_->lock);
    seen_->text.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    seen_->biggest = std::max(seen_->biggest, chunk.size());
    seen_->note('o');
  }
  void idle() override {
    std::lock_guard held(seen_->lock);
    seen_->note('i');
  }
  void ended() override {
    std::lock_guard held(seen_->lock);
    seen_->calls.push_back('e');  // never folded: a second end would show
    seen_->changed.notify_all();
  }

 private:
  std::shared_ptr<Seen> seen_;
};

std::string expected_seq(int last) {
  std::string text;
  for (int i = 1; i <= last; ++i) text += std::to_string(i) + "\r\n";
  return text;
}

TEST(ReadLoop, ManyTerminalsStreamingAtOnceArriveWholeAndInOrder) {
  // More terminals than loops, so loops take turns among several that stream.
  constexpr int kTerminals = 12;
  constexpr int kLines = 20000;
  std::vector<Terminal> terminals;
  std::vector<std::shared_ptr<Seen>> seen;
  for (int i = 0; i < kTerminals; ++i) {
    terminals.push_back(start_sh("seq 1 " + std::to_string(kLines)));
    seen.push_back(std::make_shared<Seen>());
    auto reader = terminals.back().master.clone_reader();
    ASSERT_TRUE(reader);
    auto watched = watch_output(std::move(*reader), std::make_unique<Recorder>(seen.back()));
    ASSERT_TRUE(watched) << watched.error().text();
  }
  const std::string expected = expected_seq(kLines);
  for (int i = 0; i < kTerminals; ++i) {
    ASSERT_TRUE(seen[i]->wait_ended()) << i;
    std::lock_guard held(seen[i]->lock);
    EXPECT_EQ(seen[i]->text, expected) << i;
    EXPECT_LE(seen[i]->biggest, kOutputReadSize) << i;
    // Reads and pauses in any mix, then one end, last.
    EXPECT_EQ(std::count(seen[i]->calls.begin(), seen[i]->calls.end(), 'e'), 1) << seen[i]->calls;
    EXPECT_TRUE(seen[i]->calls.ends_with('e')) << seen[i]->calls;
  }
}

TEST(ReadLoop, OutputWrittenBeforeTheWatchBeganIsRead) {
  Terminal terminal = start_sh("echo early-bird");
  // Ended and gone, its output waits in the terminal.
  ASSERT_EQ(terminal.child.wait().value_or(999), 0u);
  auto seen = std::make_shared<Seen>();
  auto reader = terminal.master.clone_reader();
  ASSERT_TRUE(reader);
  ASSERT_TRUE(watch_output(std::move(*reader), std::make_unique<Recorder>(seen)));
  ASSERT_TRUE(seen->wait_ended());
  std::lock_guard held(seen->lock);
  EXPECT_EQ(seen->text, "early-bird\r\n");
}

TEST(ReadLoop, DestroyingTheMasterEndsAWatchedTerminalThatStaysOpen) {
  Terminal terminal = start_sh("exec sleep 600");
  auto seen = std::make_shared<Seen>();
  auto reader = terminal.master.clone_reader();
  ASSERT_TRUE(reader);
  ASSERT_TRUE(watch_output(std::move(*reader), std::make_unique<Recorder>(seen)));
  { PtyMaster gone = std::move(terminal.master); }
  ASSERT_TRUE(seen->wait_ended());
  EXPECT_EQ(terminal.child.wait().value_or(999), kSignalExitBase + SIGHUP);
}

// A handler that, on its first output, starts watching another terminal from the loop
// itself, and stops reading after that output.
class Chainer : public Recorder {
 public:
  Chainer(std::shared_ptr<Seen> seen, PtyReader next, std::shared_ptr<Seen> next_seen)
      : Recorder(std::move(seen)), next_(std::move(next)), next_seen_(std::move(next_seen)) {}
  bool reading() override { return !chained_; }
  void output(std::span<const std::byte> chunk) override {
    Recorder::output(chunk);
    if (chained_) return;
    chained_ = true;
    (void)watch_output(std::move(*next_), std::make_unique<Recorder>(next_seen_));
  }

 private:
  std::optional<PtyReader> next_;
  std::shared_ptr<Seen> next_seen_;
  bool chained_ = false;
};

TEST(ReadLoop, AHandlerMayStartWatchingAnotherTerminalAndStopItsOwn) {
  Terminal first = start_sh("echo first; exec sleep 600");
  Terminal second = start_sh("echo second");
  auto first_seen = std::make_shared<Seen>();
  auto second_seen = std::make_shared<Seen>();
  auto first_reader = first.master.clone_reader();
  auto second_reader = second.master.clone_reader();
  ASSERT_TRUE(first_reader);
  ASSERT_TRUE(second_reader);
  ASSERT_TRUE(
      watch_output(std::move(*first_reader),
                   std::make_unique<Chainer>(first_seen, std::move(*second_reader), second_seen)));
  // Stopped before its next read, though its terminal stays open.
  ASSERT_TRUE(first_seen->wait_ended());
  ASSERT_TRUE(second_seen->wait_ended());
  std::lock_guard held(second_seen->lock);
  EXPECT_EQ(second_seen->text, "second\r\n");
  (void)first.child.clone_killer().kill();
}

}  // namespace
}  // namespace vyr::platform
