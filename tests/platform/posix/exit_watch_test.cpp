// The exit watcher: every watched child's end reported once, with the code its own wait
// gives, however many children end together; cancelled watches never report.
#include "platform/exit_watch.h"

#include <signal.h>

#include <condition_variable>
#include <future>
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
using Child = testing::ShTerminal;

// What callbacks reported, and how many times each.
class Reports {
 public:
  // The callback keeps a bare pointer to this object, so Reports must outlive any watch that can
  // still report; the tests declare it before their watches. A failed result is stored as -1,
  // which no 32-bit exit code can equal once widened to 64 bits.
  ExitCallback callback(std::size_t index) {
    return [this, index](Result<std::uint32_t> code) {
      std::lock_guard held(lock_);
      codes_[index].push_back(code ? static_cast<std::int64_t>(*code) : -1);
      changed_.notify_all();
    };
  }
  explicit Reports(std::size_t count) : codes_(count) {}

  // Each report of `index`, once at least one came.
  std::vector<std::int64_t> wait(std::size_t index) {
    // The lock is released while waiting, so callbacks can get in. A timeout returns an empty
    // list, which fails the caller's comparison instead of hanging the test.
    std::unique_lock held(lock_);
    changed_.wait_for(held, kPatience, [&] { return !codes_[index].empty(); });
    return codes_[index];
  }
  std::vector<std::int64_t> now(std::size_t index) {
    std::lock_guard held(lock_);
    return codes_[index];
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::vector<std::int64_t>> codes_;
};

// With `kill` set, the test ends the child itself; its script then only has to block, as "read x"
// does on a terminal where nobody types.
struct ExitCase {
  const char* script;
  bool kill;
  std::uint32_t code;
};

TEST(ExitWatch, ReportsEachChildOnceWithTheCodeItsWaitGives) {
  const std::vector<ExitCase> cases = {
      {"exit 0", false, 0},
      {"exit 7", false, 7},
      {"exit 255", false, 255},
      {"kill -TERM $$", false, kSignalExitBase + SIGTERM},
      {"read x", true, kKilledExitCode},
  };
  Reports reports(cases.size());
  std::vector<Child> children;
  std::vector<ExitWatch> watches;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    children.push_back(start_sh(cases[i].script));
    auto watch = watch_exit(children.back().child, reports.callback(i));
    ASSERT_TRUE(watch) << watch.error().text();
    watches.push_back(std::move(*watch));
    if (cases[i].kill) {
      ASSERT_TRUE(children.back().child.clone_killer().kill());
    }
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Comparing with a one-element list checks the code and the count together: a second report
    // already stored would make the list longer.
    EXPECT_EQ(reports.wait(i), std::vector<std::int64_t>{cases[i].code}) << cases[i].script;
    // Reaped by the watcher; the child's own wait reads the same code.
    EXPECT_EQ(children[i].child.wait().value_or(999), cases[i].code) << cases[i].script;
  }
}

TEST(ExitWatch, AChildThatEndedBeforeItWasWatchedIsReportedAtOnce) {
  Child child = start_sh("exit 3");
  // The child has ended and its code has been collected before watch_exit is called, so there is
  // no later exit event for the watch to wait for.
  ASSERT_EQ(child.child.wait().value_or(999), 3u);
  Reports reports(1);
  auto watch = watch_exit(child.child, reports.callback(0));
  ASSERT_TRUE(watch) << watch.error().text();
  EXPECT_EQ(reports.wait(0), std::vector<std::int64_t>{3});
}

TEST(ExitWatch, ManyChildrenEndingTogetherAreEachReportedWithTheirOwnCode) {
  // More than the watcher takes per wake-up.
  constexpr std::size_t kChildren = 40;
  Reports reports(kChildren);
  std::vector<Child> children;
  std::vector<ExitWatch> watches;
  for (std::size_t i = 0; i < kChildren; ++i) {
    // The read keeps every shell alive until its terminal closes. The hangup then ends it inside
    // that read, before it reaches its exit, so the code expected below is the signal's.
    children.push_back(start_sh("read x; exit " + std::to_string(i)));
    auto watch = watch_exit(children.back().child, reports.callback(i));
    ASSERT_TRUE(watch) << watch.error().text();
    watches.push_back(std::move(*watch));
  }
  // Closing each terminal hangs its shell up: all end at about the same time.
  for (auto& child : children) {
    // The local dies at the end of each pass and closes that terminal, while the child handle
    // stays in the vector.
    PtyMaster gone = std::move(child.master);
  }
  for (std::size_t i = 0; i < kChildren; ++i) {
    EXPECT_EQ(reports.wait(i), std::vector<std::int64_t>{kSignalExitBase + SIGHUP}) << i;
  }
}

TEST(ExitWatch, ACancelledWatchNeverReportsWhileAnotherOnTheSameChildDoes) {
  Child child = start_sh("read x");
  Reports reports(2);
  auto cancelled = watch_exit(child.child, reports.callback(0));
  auto kept = watch_exit(child.child, reports.callback(1));
  ASSERT_TRUE(cancelled);
  ASSERT_TRUE(kept);
  // Cancelled before the kill, so the child's end cannot race with the cancel.
  cancelled->cancel();
  ASSERT_TRUE(child.child.clone_killer().kill());
  EXPECT_EQ(reports.wait(1), std::vector<std::int64_t>{kKilledExitCode});
  // Watches of one child report in the order they were made: the first is past for good.
  EXPECT_TRUE(reports.now(0).empty());
}

TEST(ExitWatch, ACallbackMayCancelItsOwnWatch) {
  Child child = start_sh("read x");
  // The callback needs the watch that watch_exit has yet to return, so both share an optional that
  // is filled afterwards. The shared pointers keep the slot and its mutex alive for as long as
  // either side holds them.
  auto own = std::make_shared<std::optional<ExitWatch>>();
  auto own_lock = std::make_shared<std::mutex>();
  std::promise<std::uint32_t> reported;
  auto watch = watch_exit(child.child, [&, own, own_lock](Result<std::uint32_t> code) {
    std::lock_guard held(*own_lock);
    // This cancel runs inside the callback it cancels, so it must not wait for that callback to
    // finish: it would wait for itself. The promise is set only after it returns, so a deadlock
    // here shows as a timeout below.
    if (own->has_value()) (*own)->cancel();
    reported.set_value(code.value_or(999));
  });
  ASSERT_TRUE(watch);
  {
    std::lock_guard held(*own_lock);
    // Stored before the kill, so the callback finds the watch in place when the child's end is
    // reported.
    own->emplace(std::move(*watch));
  }
  ASSERT_TRUE(child.child.clone_killer().kill());
  auto result = reported.get_future();
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(result.get(), kKilledExitCode);
}

TEST(ExitWatch, ACancelWhileTheCallbackRunsReturnsOnlyOnceItHasFinished) {
  Child child = start_sh("read x");
  // Three flags under one lock: the callback sets `started`, waits for `released`, then sets
  // `finished`. They let the test hold the callback in the middle of its run.
  struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool started = false;
    bool released = false;
    bool finished = false;
  } gate;
  auto watch = watch_exit(child.child, [&gate](Result<std::uint32_t>) {
    std::unique_lock held(gate.lock);
    gate.started = true;
    gate.changed.notify_all();
    gate.changed.wait(held, [&] { return gate.released; });
    gate.finished = true;
  });
  ASSERT_TRUE(watch);
  ASSERT_TRUE(child.child.clone_killer().kill());
  {
    std::unique_lock held(gate.lock);
    // The cancel must meet a callback that is already running; an earlier one could simply prevent
    // the report, and `finished` would stay false.
    ASSERT_TRUE(gate.changed.wait_for(held, kPatience, [&] { return gate.started; }));
  }
  // The callback is released as the cancel starts, most often while it already waits: a
  // cancel that did not wait would return while the callback is still held.
  auto cancelled = std::async(std::launch::async, [&] {
    watch->cancel();
    std::lock_guard held(gate.lock);
    // Read straight after cancel returns; it is sure to be true only if cancel waited for the
    // callback to end.
    return gate.finished;
  });
  {
    std::lock_guard held(gate.lock);
    gate.released = true;
    gate.changed.notify_all();
  }
  ASSERT_EQ(cancelled.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(cancelled.get());
}

TEST(ExitWatch, AWaitAndAWatchOnOneChildBothGetItsCode) {
  Child child = start_sh("read x; exit 5");
  Reports reports(1);
  auto watch = watch_exit(child.child, reports.callback(0));
  ASSERT_TRUE(watch);
  // The wait runs on its own thread, and the shell cannot exit before it is sent a line, so the
  // watch and the wait can both be pending when the child ends.
  auto waited = std::async(std::launch::async, [&] { return child.child.wait().value_or(999); });
  auto writer = child.master.take_writer();
  ASSERT_TRUE(writer);
  std::string line = "go\n";
  // The newline completes the shell's read, which lets it go on to "exit 5".
  ASSERT_TRUE(writer->write_all(std::as_bytes(std::span(line))));
  ASSERT_EQ(waited.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(waited.get(), 5u);
  EXPECT_EQ(reports.wait(0), std::vector<std::int64_t>{5});
}

}  // namespace
}  // namespace vyr::platform
