#include "base/channel.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vyr {
namespace {

using namespace std::chrono_literals;

// Generous bound for things that must happen "soon"; never a sleep.
constexpr auto kSoon = 10s;

TEST(Channel, ManySendersOneReceiverKeepEachSendersOrderAndEndAfterTheLast) {
  constexpr int kSenders = 4;
  constexpr int kEach = 2000;
  auto [tx, rx] = bounded_channel<std::pair<int, int>>(8);  // small: senders must wait
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([s, tx = tx] mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({s, i}).has_value());
    });
  }
  { auto last_handle = std::move(tx); }  // only the threads' copies remain

  std::vector<int> next(kSenders, 0);
  int total = 0;
  while (auto item = rx.recv()) {
    auto [s, i] = *item;
    EXPECT_EQ(i, next[s]) << "sender " << s;
    next[s] = i + 1;
    ++total;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(total, kSenders * kEach);
}

TEST(Channel, BoundedSendWaitsForRoomAndTrySendSaysFull) {
  auto [tx, rx] = bounded_channel<int>(2);
  ASSERT_TRUE(tx.try_send(1).has_value());
  ASSERT_TRUE(tx.try_send(2).has_value());
  auto full = tx.try_send(3);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), TrySendError::Full);

  auto blocked = std::async(std::launch::async, [&tx] { return tx.send(3).has_value(); });
  EXPECT_EQ(rx.recv(), 1);  // makes room for the waiting send
  ASSERT_EQ(blocked.wait_for(kSoon), std::future_status::ready);
  EXPECT_TRUE(blocked.get());
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 3);
}

TEST(Channel, AHugeBoundAllocatesNothingUpFront) {
  // Would need far more memory than exists if the bound were reserved.
  auto [tx, rx] = bounded_channel<std::string>(std::size_t{1} << 60);
  ASSERT_TRUE(tx.try_send("one").has_value());
  EXPECT_EQ(rx.recv(), "one");
}

TEST(Channel, ReceiveTimesOutThenEndsOnceSendersAreGoneAndDrained) {
  auto [tx, rx] = unbounded_channel<int>();
  auto empty = rx.recv_timeout(20ms);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), RecvError::Timeout);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Timeout);

  ASSERT_TRUE(tx.send(7).has_value());
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.recv_timeout(kSoon).value(), 7);  // queued values outlive the senders
  EXPECT_EQ(rx.recv_timeout(kSoon).error(), RecvError::Disconnected);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, TheLastSenderLeavingWakesABlockedReceiver) {
  auto [tx, rx] = unbounded_channel<int>();
  auto waiting = std::async(std::launch::async, [&rx] { return rx.recv_timeout(kSoon); });
  auto copy = tx;
  { auto gone = std::move(tx); }
  EXPECT_NE(waiting.wait_for(50ms), std::future_status::ready);  // a copy still lives
  { auto gone = std::move(copy); }
  ASSERT_EQ(waiting.wait_for(kSoon), std::future_status::ready);
  EXPECT_EQ(waiting.get().error(), RecvError::Disconnected);
}

TEST(Channel, ADroppedReceiverFailsSendsAndWakesBlockedSenders) {
  auto [tx, rx] = bounded_channel<std::unique_ptr<int>>(1);
  ASSERT_TRUE(tx.send(std::make_unique<int>(1)).has_value());
  auto blocked =
      std::async(std::launch::async, [&tx] { return tx.send(std::make_unique<int>(2)); });
  ASSERT_TRUE(tx.receiver_alive());
  { auto gone = std::move(rx); }
  ASSERT_EQ(blocked.wait_for(kSoon), std::future_status::ready);
  auto refused = blocked.get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(*refused.error(), 2);  // the value comes back to the sender
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_EQ(tx.try_send(std::make_unique<int>(3)).error(), TrySendError::Disconnected);
}

// A value queued without waking its receiver still reaches a receiver asleep on the queue,
// whichever of these pays the wake-up it owes, and before anything queued after it.
TEST(Channel, ADeferredValueReachesASleepingReceiverOnceTheWakeUpIsPaid) {
  struct Case {
    const char* name;
    void (*pay)(Sender<int>& tx);
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"its sender's wake", [](Sender<int>& tx) { tx.wake_receiver(); }, {1, 2}},
      {"the next plain send",
       [](Sender<int>& tx) { ASSERT_TRUE(tx.try_send(3).has_value()); },
       {1, 2, 3}},
      {"the next blocking send",
       [](Sender<int>& tx) { ASSERT_TRUE(tx.send(3).has_value()); },
       {1, 2, 3}},
      {"the last sender going", [](Sender<int>& tx) { auto gone = std::move(tx); }, {1, 2}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto [tx, rx] = bounded_channel<int>(8);
    std::promise<void> took_first;
    auto receiver = std::async(std::launch::async, [&rx, &took_first, want = k.expected.size()] {
      std::vector<int> got;
      auto first = rx.recv_timeout(kSoon);
      if (first) got.push_back(*first);
      took_first.set_value();
      // Asleep on the empty queue from here, unless the deferred value beat it there.
      while (auto next = rx.recv_timeout(kSoon)) {
        got.push_back(*next);
        if (got.size() == want) break;
      }
      return got;
    });
    ASSERT_TRUE(tx.try_send(1).has_value());
    took_first.get_future().wait();
    ASSERT_TRUE(tx.try_send_deferred(2).has_value());
    k.pay(tx);
    ASSERT_EQ(receiver.wait_for(kSoon * 2), std::future_status::ready);
    EXPECT_EQ(receiver.get(), k.expected);
  }
}

// A parked receiver holds no thread: whatever would have woken it runs its restart instead,
// exactly once, and the value that did so is waiting for the restarted receiver.
TEST(Channel, AParkedReceiverIsRestartedOnceByWhatWouldHaveWokenIt) {
  struct Case {
    const char* name;
    void (*act)(Sender<int>& tx, int& restarts);  // `restarts` so far, to check timing
    std::optional<int> queued;                    // what the restarted receiver finds
  };
  const Case cases[] = {
      {"a plain send", [](Sender<int>& tx, int&) { ASSERT_TRUE(tx.try_send(1).has_value()); }, 1},
      {"a blocking send", [](Sender<int>& tx, int&) { ASSERT_TRUE(tx.send(1).has_value()); }, 1},
      {"a deferred send, at its wake",
       [](Sender<int>& tx, int& restarts) {
         ASSERT_TRUE(tx.try_send_deferred(1).has_value());
         EXPECT_EQ(restarts, 0);  // not before the wake it owes
         tx.wake_receiver();
       },
       1},
      {"the last sender going", [](Sender<int>& tx, int&) { auto gone = std::move(tx); },
       std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto [tx, rx] = bounded_channel<int>(8);
    int restarts = 0;
    ASSERT_TRUE(rx.park([&restarts] { ++restarts; }));
    k.act(tx, restarts);
    EXPECT_EQ(restarts, 1);
    auto found = rx.try_recv();
    EXPECT_EQ(found.has_value() ? std::optional<int>(*found) : std::nullopt, k.queued);
    if (k.queued) {
      // Running again, not parked: later values wake as usual and restart nothing.
      ASSERT_TRUE(tx.try_send(2).has_value());
      EXPECT_EQ(restarts, 1);
    }
  }
}

TEST(Channel, AReceiverWithWorkOrWithoutSendersDoesNotPark) {
  int restarts = 0;
  {
    auto [tx, rx] = bounded_channel<int>(8);
    ASSERT_TRUE(tx.try_send(1).has_value());
    EXPECT_FALSE(rx.park([&restarts] { ++restarts; }));
  }
  {
    auto [tx, rx] = bounded_channel<int>(8);
    { auto gone = std::move(tx); }
    EXPECT_FALSE(rx.park([&restarts] { ++restarts; }));
  }
  EXPECT_EQ(restarts, 0);
}

}  // namespace
}  // namespace vyr
