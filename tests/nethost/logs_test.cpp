// The stream and presence logs against a real client connection: replay, live delivery,
// capacity and who the subscriber is.
#include <thread>

#include <gtest/gtest.h>

#include "nethost/host_fixture.h"
#include "nethost/logs.h"
#include "platform/local_socket.h"
#include "support/self_probe.h"

namespace vyr::nethost::testing {
namespace {

// A client connection as the broker holds it: the sink on one side, a reading test client
// on the other.
struct Subscriber {
  // Accepting runs on a second thread because the client connects from this one. The listener is
  // bound before either starts, and the join makes sure that `sink` and `server_recv` are set, and
  // the local listener no longer in use, when the constructor returns.
  Subscriber() {
    name = broker::testing::unique_name("logs");
    auto listener = platform::LocalListener::bind(name).value();
    std::thread accept([&] {
      auto stream = listener.accept().value();
      auto [recv, send] = std::move(stream).split();
      server_recv.emplace(std::move(recv));
      sink = std::make_shared<ConnSink>(std::move(send));
    });
    client = std::make_unique<TestClient>(name, false);
    accept.join();
  }
  std::string name;
  // Held but not read, so that the receiving half lives as long as the subscriber.
  std::optional<platform::RecvHalf> server_recv;
  ConnRef sink;
  std::unique_ptr<TestClient> client;
};

// The chunk is the number in decimal, so chunk 12 carries "12" and a test can check the data
// against its sequence number.
std::vector<std::byte> bytes_of(std::uint64_t n) {
  std::string text = std::to_string(n);
  auto view = std::as_bytes(std::span(text));
  return {view.begin(), view.end()};
}

TEST(StreamLog, AttachDuringAppendsDeliversEverySeqFromTheStartExactlyOnce) {
  constexpr std::uint64_t kChunks = 2000;
  constexpr std::uint64_t kFrom = 300;
  Subscriber sub;
  // The capacity equals the number of chunks, so nothing is evicted, however late the attach
  // comes.
  auto log = std::make_shared<SharedStreamLog>(5, kChunks);
  std::thread appender([&] {
    for (std::uint64_t i = 0; i < kChunks; ++i) stream_log_append_timed(*log, bytes_of(i));
    log->lock()->finish();
  });
  // Waits until at least 301 chunks are in, so that chunk 300 has to be replayed, while the
  // appender may still be adding the rest.
  ASSERT_TRUE(eventually([&] { return log->next_seq_unlocked() > kFrom; }));
  log->lock()->attach(sub.sink, kFrom);
  appender.join();
  std::uint64_t expect = kFrom;
  for (;;) {
    Json e = sub.client->next().value();
    if (e["kind"] == "net-stream-eof") {
      EXPECT_EQ(e["payload"]["next_seq"], kChunks);
      break;
    }
    // A gap, a repeat or a swap between replayed and live chunks fails here. The run goes from 300
    // to 1999, then the end event reports 2000.
    ASSERT_EQ(e["payload"]["seq"].get<std::uint64_t>(), expect);
    EXPECT_EQ(TestClient::decode_b64(e["payload"]["data_b64"]), std::to_string(expect));
    ++expect;
  }
  EXPECT_EQ(expect, kChunks);
}

TEST(StreamLog, ReplayFollowsCapacityAndFromSeq) {
  struct Case {
    const char* what;
    std::size_t capacity;
    std::uint64_t from_seq;
    std::vector<std::uint64_t> replayed;
  };
  // Each log gets chunks 0 to 3. With capacity 2 only 2 and 3 remain, so asking from 0 starts at
  // 2; asking from 9 yields just the end event.
  for (const Case& c : {
           Case{"from 0, nothing evicted", 8, 0, {0, 1, 2, 3}},
           Case{"from the middle", 8, 2, {2, 3}},
           Case{"from before the oldest kept", 2, 0, {2, 3}},
           Case{"from next_seq or later", 8, 9, {}},
           Case{"capacity 0 keeps nothing", 0, 0, {}},
       }) {
    Subscriber sub;
    SharedStreamLog log(1, c.capacity);
    for (std::uint64_t i = 0; i < 4; ++i) stream_log_append_timed(log, bytes_of(i));
    // Finished before the attach, so the subscriber gets the replay and then the end event, which
    // is what stops the loop below.
    log.lock()->finish();
    log.lock()->attach(sub.sink, c.from_seq);
    std::vector<std::uint64_t> seen;
    for (;;) {
      Json e = sub.client->next().value();
      if (e["kind"] == "net-stream-eof") {
        EXPECT_EQ(e["payload"]["next_seq"], 4) << c.what;
        break;
      }
      seen.push_back(e["payload"]["seq"].get<std::uint64_t>());
    }
    EXPECT_EQ(seen, c.replayed) << c.what;
  }
}

TEST(StreamLog, CapacityZeroStillDeliversLive) {
  Subscriber sub;
  SharedStreamLog log(3, 0);
  log.lock()->attach(sub.sink, 0);
  stream_log_append_timed(log, bytes_of(42));
  Json e = sub.client->next().value();
  EXPECT_EQ(e["kind"], "net-stream-data");
  EXPECT_EQ(TestClient::decode_b64(e["payload"]["data_b64"]), "42");
  // The live chunk was sent but not stored, so a later subscriber could not have it replayed.
  EXPECT_EQ(log.lock()->retained(), 0u);
}

TEST(StreamLog, ASecondSubscriberReplacesTheFirstWhoseCleanUpLeavesItInPlace) {
  Subscriber first;
  Subscriber second;
  SharedStreamLog log(4, 8);
  log.lock()->attach(first.sink, 0);
  log.lock()->attach(second.sink, 0);
  // The first sink is no longer the current one, so this must change nothing; detaching without
  // the comparison would cut off the second subscriber.
  log.lock()->detach_if(*first.sink);
  stream_log_append_timed(log, bytes_of(1));
  EXPECT_EQ(second.client->next().value()["kind"], "net-stream-data");
  EXPECT_TRUE(first.client->nothing_within(100ms));
  log.lock()->detach_if(*second.sink);
  stream_log_append_timed(log, bytes_of(2));
  EXPECT_TRUE(second.client->nothing_within(100ms));
}

// Run only as the child of the test below: a stream log that drops a chunk for want of a
// subscriber, delivers 256 live chunks, and then writes to a subscriber that has gone.
TEST(StreamLogTraceProbe, DISABLED_DropLiveAndFailedSends) {
  Subscriber sub;
  SharedStreamLog log(9, 1024);
  // Appended with no subscriber, which gives the drop line, but still kept in the log, so the
  // attach below replays it.
  stream_log_append_timed(log, bytes_of(0));
  log.lock()->attach(sub.sink, 0);
  for (std::uint64_t i = 1; i <= 256; ++i) stream_log_append_timed(log, bytes_of(i));
  // Reads 257 events, the replayed chunk 0 and 256 live ones, so all of them have arrived before
  // the client goes away.
  for (std::uint64_t i = 0; i <= 256; ++i) ASSERT_TRUE(sub.client->next());
  sub.client.reset();
  // A write to a peer that has gone fails at once; a few are offered in case the first
  // still finds room.
  for (std::uint64_t i = 257; i < 300; ++i) stream_log_append_timed(log, bytes_of(i));
}

TEST(StreamLogTrace, LinesShowDroppedChunksTheFlowOfLiveSendsAndFailedWrites) {
#if defined(_WIN32)
  GTEST_SKIP() << "not checked on Windows, a gap of this test and not of the trace lines: "
                  "its probe reruns the executable through a POSIX shell and env";
#else
  // GoogleTest skips tests whose name starts with `DISABLED_` unless told otherwise, which keeps
  // the probe out of normal runs.
  const char* probe = "StreamLogTraceProbe.DISABLED_DropLiveAndFailedSends";
  const std::string traced = vyr::testing::run_self_probe("env VYR_WEDGE_TRACE=", probe);
  // The replayed chunk 0 is not part of the live count, which is why seq 1 goes with count 1 and
  // seq 256 with count 256.
  for (const char* line : {
           "WEDGE_TRACE c3-DROP: stream=9 append seq=0 but NO subscriber yet\n",
           "WEDGE_TRACE c3: stream=9 live-send seq=1 count=1 write_ok=true\n",
           "WEDGE_TRACE c3: stream=9 live-send seq=256 count=256 write_ok=true\n",
           "write_ok=false\n",
       }) {
    EXPECT_NE(traced.find(line), std::string::npos) << line << "\n" << traced.substr(0, 2000);
  }
  // Counts between the first and every 256th stay quiet while writes succeed.
  EXPECT_EQ(traced.find("count=2 write_ok=true"), std::string::npos);
  // `-u` removes the variable even if this test was itself started with it set, so the second run
  // is untraced either way.
  const std::string quiet = vyr::testing::run_self_probe("env -u VYR_WEDGE_TRACE", probe);
  EXPECT_EQ(quiet.find("WEDGE_TRACE"), std::string::npos) << quiet.substr(0, 2000);
#endif
}

TEST(PresenceLog, ReplaysRetainedEventsThenDeliversLiveOnesInOneSequence) {
  Subscriber sub;
  // Room for two events: the three emitted before the attach have numbers 0 to 2, so 1 and 2 are
  // replayed and the one emitted afterwards arrives live as 3.
  PresenceLog log(0, 2);
  log.emit(kConnected, 1, "aa");
  log.emit(kConnected, 2, "bb");
  log.emit(kDisconnected, 1, "aa");
  log.attach(sub.sink, 0);  // seq 0 was evicted
  log.emit(kDisconnected, 2, "bb");
  std::vector<std::pair<std::uint64_t, std::string>> seen;
  for (int i = 0; i < 3; ++i) {
    Json e = sub.client->next().value()["payload"];
    seen.emplace_back(e["seq"].get<std::uint64_t>(), e["kind"].get<std::string>());
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, std::string>>{
                      {1, "connected"}, {2, "disconnected"}, {3, "disconnected"}}));
}

}  // namespace
}  // namespace vyr::nethost::testing
