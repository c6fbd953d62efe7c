// A seat's viewer feed on its own: the places the log keeps, the ends its pumps read, and
// the threads that sleep on it, without a seat or a client around them.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker/pump.h"
#include "broker/send.h"

namespace vyr::broker::testing {
namespace {

Frame numbered(std::size_t n) {
  return Frame::of_body(std::to_string(n));
}

std::function<std::function<void()>()> no_restart() {
  return [] { return std::function<void()>([] {}); };
}

// Everything the reader is given until its place ends, as the bodies of the frames.
std::vector<std::string> take_to_end(FeedReader& reader) {
  std::vector<std::string> got;
  std::vector<Frame> batch;
  for (;;) {
    auto took = reader.take(batch, no_restart());
    if (took != FeedReader::Took::Frames) break;
    for (const Frame& f : batch) got.emplace_back(f.body());
  }
  return got;
}

TEST(ViewerFeed, AViewerIsRefusedOnlyOnceItsUntakenEventsReachTheDepth) {
  struct Case {
    const char* name;
    std::optional<std::size_t> take_after;  // the pump takes all it can after this many offers
    std::optional<std::size_t> end_after;   // the pump is gone after this many offers
    std::size_t first_refused;              // index of the first refused offer
  };
  const std::vector<Case> cases{
      {"a pump that never takes", std::nullopt, std::nullopt, kViewerQueueDepth},
      {"a pump that took everything offered so far", 200, std::nullopt, 200 + kViewerQueueDepth},
      {"a pump that has ended", std::nullopt, 10, 10},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto feed = std::make_shared<ViewerFeed>();
    auto [place, reader] = feed->join(7);
    std::optional<FeedReader> pump(std::move(reader));
    std::vector<Frame> batch;
    std::optional<std::size_t> first_refused;
    for (std::size_t i = 0; i < 1000 && !first_refused; ++i) {
      if (k.take_after == i) {
        ASSERT_EQ(pump->take(batch, no_restart()), FeedReader::Took::Frames);
        EXPECT_EQ(batch.size(), i);
      }
      if (k.end_after == i) pump.reset();
      std::vector<std::uint64_t> refused;
      feed->offer(numbered(i), refused, true);
      if (!refused.empty()) {
        EXPECT_EQ(refused, std::vector<std::uint64_t>{7});
        first_refused = i;
      }
    }
    EXPECT_EQ(first_refused, k.first_refused);
  }
}

TEST(ViewerFeed, AClosedPlaceDeliversWhatItWasOfferedBeforeAndNothingAfter) {
  struct Case {
    const char* name;
    std::size_t offers;
    std::size_t delivered;  // the first `delivered` events, in order
  };
  const std::vector<Case> cases{
      {"closed with nothing offered", 0, 0},
      {"closed while within its depth", 100, 100},
      {"closed after a refusal", kViewerQueueDepth + 40, kViewerQueueDepth},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto feed = std::make_shared<ViewerFeed>();
    auto [place, reader] = feed->join(1);
    // A second viewer that keeps up shares every event with the first.
    auto [other_place, other] = feed->join(2);
    std::vector<Frame> batch;
    for (std::size_t i = 0; i < k.offers; ++i) {
      std::vector<std::uint64_t> refused;
      feed->offer(numbered(i), refused, true);
      ASSERT_TRUE(other.take(batch, no_restart()) == FeedReader::Took::Frames);
      ASSERT_EQ(batch.size(), 1u);
      EXPECT_EQ(batch[0].body(), std::to_string(i));
    }
    { FeedPlace closing = std::move(place); }
    std::vector<std::string> got = take_to_end(reader);
    ASSERT_EQ(got.size(), k.delivered);
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], std::to_string(i));
    // The other viewer goes on as before.
    std::vector<std::uint64_t> refused;
    feed->offer(numbered(k.offers), refused, false);
    EXPECT_TRUE(refused.empty());
    ASSERT_EQ(other.take(batch, no_restart()), FeedReader::Took::Frames);
    EXPECT_EQ(batch.back().body(), std::to_string(k.offers));
  }
}

TEST(ViewerFeed, OneWakeRousesEveryPumpAsleepOnIt) {
  constexpr std::size_t kPumps = 33;
  auto feed = std::make_shared<ViewerFeed>();
  std::vector<FeedPlace> places;
  std::vector<FeedReader> readers;
  for (std::size_t i = 0; i < kPumps; ++i) {
    auto [place, reader] = feed->join(i);
    places.push_back(std::move(place));
    readers.push_back(std::move(reader));
  }
  std::vector<std::vector<std::string>> got(kPumps);
  std::vector<std::thread> pumps;
  for (std::size_t i = 0; i < kPumps; ++i) {
    pumps.emplace_back([&, i] { got[i] = take_to_end(readers[i]); });
  }
  for (std::size_t round = 0; round < 20; ++round) {
    std::vector<std::uint64_t> refused;
    feed->offer(numbered(round), refused, true);
    feed->wake();
    EXPECT_TRUE(refused.empty());
  }
  places.clear();  // every pump ends once it has taken what it was offered
  for (auto& t : pumps) t.join();
  for (std::size_t i = 0; i < kPumps; ++i) {
    ASSERT_EQ(got[i].size(), 20u) << i;
    for (std::size_t n = 0; n < 20; ++n) EXPECT_EQ(got[i][n], std::to_string(n)) << i;
  }
}

// A pump with nothing to do parks; what it is offered next, or the end of its place, starts
// it again through the restart it handed over, and it finds every event waiting.
TEST(ViewerFeed, AParkedPumpIsRestartedByItsNextEventOrItsEnd) {
  for (bool by_end : {false, true}) {
    SCOPED_TRACE(by_end ? "restarted by its end" : "restarted by an event");
    auto feed = std::make_shared<ViewerFeed>();
    auto [place, reader] = feed->join(3);
    std::optional<FeedPlace> open(std::move(place));
    std::mutex mutex;
    std::condition_variable changed;
    int restarts = 0;
    auto restart = [&] {
      return std::function<void()>([&] {
        std::lock_guard lock(mutex);
        ++restarts;
        changed.notify_all();
      });
    };
    std::vector<Frame> batch;
    ASSERT_EQ(reader.take(batch, restart), FeedReader::Took::Parked);
    std::vector<std::uint64_t> refused;
    feed->offer(numbered(1), refused, true);
    feed->offer(numbered(2), refused, true);
    if (by_end) {
      open.reset();
    } else {
      feed->wake();
    }
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return restarts > 0; });
    }
    ASSERT_EQ(reader.take(batch, no_restart()), FeedReader::Took::Frames);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[1].body(), "2");
    if (by_end) {
      EXPECT_EQ(reader.take(batch, no_restart()), FeedReader::Took::Ended);
    }
    feed->wake();
    std::lock_guard lock(mutex);
    EXPECT_EQ(restarts, 1);
  }
}

}  // namespace
}  // namespace vyr::broker::testing
