// Two network hosts in one process over the in-memory endpoint, each behind its own broker,
// driven by clients as the broker's network requests are.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/pipe.h"
#include "nethost/host_fixture.h"
#include "nethost/node_key.h"

namespace vyr::nethost::testing {
namespace {

class TwoHosts : public ::testing::Test {
 protected:
  std::shared_ptr<vyr::testing::MemoryNetwork> network = vyr::testing::MemoryNetwork::create();

  static Json dial(TestClient& c, const Json& addr) {
    c.send("net-dial", Json{{"addr", addr}});
    return c.wait_for("net-dialed")["payload"];
  }
  static std::uint64_t open(TestClient& c, std::uint64_t conn_id) {
    c.send("net-stream-open", Json{{"conn_id", conn_id}});
    return c.wait_for("net-stream-opened")["payload"]["stream_id"].get<std::uint64_t>();
  }
  static void send(TestClient& c, std::uint64_t stream, const std::string& text,
                   bool finish = false) {
    c.send("net-stream-send",
           Json{{"stream_id", stream}, {"data_b64", b64(text)}, {"finish", finish}});
  }
  static Json streams(TestClient& c) {
    c.send("net-streams");
    return c.wait_for("net-streams-reply")["payload"]["streams"];
  }
  static std::string error_of(TestClient& c) {
    return c.wait_for("error")["payload"]["message"].get<std::string>();
  }
  // The id of the only stream `node` lists with `initiated_locally` false, once there is one.
  static std::uint64_t peer_stream(Node& node) {
    std::optional<std::uint64_t> id;
    EXPECT_TRUE(eventually([&] {
      for (const auto& info : node.host->list_streams()) {
        if (!info.initiated_locally) id = info.stream_id;
      }
      return id.has_value();
    }));
    return id.value_or(0);
  }
  // Reads "net-stream-data" events of `stream` until the end, gathering the text.
  static std::string read_to_eof(TestClient& c, std::uint64_t stream, std::uint64_t* next_seq) {
    std::string text;
    std::uint64_t expect = 0;
    for (;;) {
      Json e = c.next().value();
      if (e["kind"] == "net-stream-eof") {
        EXPECT_EQ(e["payload"]["stream_id"], stream);
        *next_seq = e["payload"]["next_seq"].get<std::uint64_t>();
        return text;
      }
      EXPECT_EQ(e["kind"], "net-stream-data") << e.dump();
      EXPECT_EQ(e["payload"]["seq"].get<std::uint64_t>(), expect++);
      text += TestClient::decode_b64(e["payload"]["data_b64"].get<std::string>());
    }
  }
};

TEST_F(TwoHosts, DialWithCommonSubnetConnectsBothSidesAndAnnouncesPresence) {
  Node a(network, subnets({"lab", "home"}));
  Node b(network, subnets({"lab", "work"}));
  auto watcher = b.client();
  watcher->send("net-presence-subscribe", Json{{"from_seq", 0}});
  auto c = a.client();
  c->send("net-presence-subscribe", Json{{"from_seq", 0}});
  Json dialed = dial(*c, b.addr());
  EXPECT_EQ(dialed["remote_id_hex"], b.host->node_id_hex());
  EXPECT_EQ(dialed["applied_now"], true);
  EXPECT_FALSE(dialed.contains("op_id"));
  Json event = c->wait_for("net-presence-event")["payload"];
  EXPECT_EQ(event["kind"], "connected");
  EXPECT_EQ(event["conn_id"], dialed["conn_id"]);
  Json accepted = watcher->wait_for("net-presence-event")["payload"];
  EXPECT_EQ(accepted["kind"], "connected");
  EXPECT_EQ(accepted["remote_id_hex"], a.host->node_id_hex());
  EXPECT_EQ(b.host->conn_count(), 1u);
  auto entry = lock_or_die(b.host->shared()->conns, "conns")->at(accepted["conn_id"]);
  EXPECT_EQ(entry.verified_subnets, net::SubnetSet{"lab"});
  c->send("net-status");
  Json status = c->wait_for("net-status-reply")["payload"];
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["conn_count"], 1);
  EXPECT_EQ(status["node_id_hex"], a.host->node_id_hex());
}

TEST_F(TwoHosts, StreamsBothWaysAreLoggedFromSeqZeroBeforeAnyoneSubscribes) {
  Node a(network, subnets({"lab"}));
  Node b(network, subnets({"lab"}));
  auto ca = a.client();
  auto cb = b.client();
  std::uint64_t conn = dial(*ca, b.addr())["conn_id"];
  std::uint64_t mine = open(*ca, conn);
  send(*ca, mine, "hello ");
  send(*ca, mine, "there", true);
  std::uint64_t theirs = peer_stream(b);
  ASSERT_TRUE(eventually([&] {
    for (const auto& s : b.host->list_streams())
      if (s.stream_id == theirs) return s.finished;
    return false;
  }));
  send(*cb, theirs, "back", true);
  // Subscribing only now: everything is replayed from seq 0, then the end.
  cb->send("net-stream-subscribe", Json{{"stream_id", theirs}, {"from_seq", 0}});
  std::uint64_t next = 0;
  EXPECT_EQ(read_to_eof(*cb, theirs, &next), "hello there");
  ca->send("net-stream-subscribe", Json{{"stream_id", mine}, {"from_seq", 0}});
  EXPECT_EQ(read_to_eof(*ca, mine, &next), "back");
  EXPECT_EQ(next, 1u);
  Json listed = streams(*cb);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["initiated_locally"], false);
  EXPECT_EQ(listed[0]["remote_id_hex"], a.host->node_id_hex());
}

TEST_F(TwoHosts, PeerCloseGivesDisconnectedOnceAndEndsItsStreamsWhichStayListed) {
  Node a(network, subnets({"lab"}));
  Node b(network, subnets({"lab"}));
  auto ca = a.client();
  ca->send("net-presence-subscribe", Json{{"from_seq", 0}});
  std::uint64_t conn = dial(*ca, b.addr())["conn_id"];
  std::uint64_t stream = open(*ca, conn);
  ca->send("net-stream-subscribe", Json{{"stream_id", stream}, {"from_seq", 0}});
  std::uint64_t theirs = peer_stream(b);
  (void)theirs;
  {
    auto conns = lock_or_die(b.host->shared()->conns, "conns");
    ASSERT_EQ(conns->size(), 1u);
    conns->begin()->second.connection->close(0, "bye");
  }
  std::vector<Json> seen;
  ca->wait_for("net-stream-eof", &seen);
  ASSERT_TRUE(eventually([&] { return a.host->conn_count() == 0; }));
  EXPECT_FALSE(a.host->remote_id_hex_of(conn).has_value());
  EXPECT_TRUE(a.host->remote_addr_of(conn).is_null());
  int connected = 0, disconnected = 0;
  std::optional<std::uint64_t> first_seq;
  auto count = [&](const Json& e) {
    if (e["kind"] != "net-presence-event") return;
    if (!first_seq) first_seq = e["payload"]["seq"].get<std::uint64_t>();
    (e["payload"]["kind"] == "connected" ? connected : disconnected)++;
    EXPECT_EQ(e["payload"]["conn_id"], conn);
  };
  for (const Json& e : seen) count(e);
  while (auto e = ca->next(100ms)) count(*e);
  EXPECT_EQ(connected, 1);
  EXPECT_EQ(disconnected, 1);
  Json listed = streams(*ca);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["finished"], true);
  // A late presence subscriber sees both, in order, with consecutive seqs.
  auto late = a.client();
  late->send("net-presence-subscribe", Json{{"from_seq", *first_seq}});
  Json e1 = late->wait_for("net-presence-event")["payload"];
  Json e2 = late->wait_for("net-presence-event")["payload"];
  EXPECT_EQ(e1["kind"], "connected");
  EXPECT_EQ(e2["kind"], "disconnected");
  EXPECT_EQ(e2["seq"].get<std::uint64_t>(), e1["seq"].get<std::uint64_t>() + 1);
}

TEST_F(TwoHosts, SilentPeerGivesTheBoundTextAndNothingIsRegisteredEvenLater) {
  constexpr auto kBound = 300ms;
  Node a(network, subnets({"lab"}), kBound);
  auto silent = network->bind_silent_peer(store::generate_signing_key()).value();
  auto c = a.client();
  c->send("net-presence-subscribe", Json{{"from_seq", 0}});
  c->send("net-dial", Json{{"addr", net::endpoint_addr_to_json(silent->local_addr())}});
  EXPECT_EQ(error_of(*c),
            "broker QUIC op exceeded the 300ms bound (peer unresponsive) — failing as an "
            "ordinary per-peer error");
  EXPECT_EQ(a.host->conn_count(), 0u);
  // Long after the abandoned work would have gone on: still nothing.
  EXPECT_TRUE(c->nothing_within(3 * kBound));
  EXPECT_EQ(a.host->conn_count(), 0u);
  EXPECT_EQ(lock_or_die(a.host->shared()->presence, "presence")->next_seq(), 0u);
}

TEST_F(TwoHosts, RetriedOpIdAfterABoundRunsOutDialsOnceMoreOnlyAndAnswersFromTheRecord) {
  Node a(network, subnets({"lab"}), 300ms);
  Node b(network, subnets({"lab"}));
  auto silent = network->bind_silent_peer(store::generate_signing_key()).value();
  auto c = a.client();
  c->send("net-dial",
          Json{{"addr", net::endpoint_addr_to_json(silent->local_addr())}, {"op_id", 7}});
  EXPECT_NE(error_of(*c).find("net-dial failed: broker QUIC op exceeded"), std::string::npos);
  // The op is not applied, so it may be retried, here against a peer that answers.
  c->send("net-dial", Json{{"addr", b.addr()}, {"op_id", 7}});
  Json first = c->wait_for("net-dialed")["payload"];
  EXPECT_EQ(first["applied_now"], true);
  c->send("net-dial", Json{{"addr", b.addr()}, {"op_id", 7}});
  Json second = c->wait_for("net-dialed")["payload"];
  EXPECT_EQ(second["applied_now"], false);
  EXPECT_EQ(second["conn_id"], first["conn_id"]);
  EXPECT_EQ(second["op_id"], 7);
  EXPECT_EQ(a.host->conn_count(), 1u);
  EXPECT_EQ(b.host->conn_count(), 1u);
  // The three journalled kinds share op ids: this open runs nothing.
  c->send("net-stream-open", Json{{"conn_id", first["conn_id"]}, {"op_id", 7}});
  EXPECT_EQ(error_of(*c),
            "stream-open op already applied but its stream is no longer held (broker "
            "restarted); retry with a fresh op_id");
  c->send("net-stream-open", Json{{"conn_id", first["conn_id"]}, {"op_id", 8}});
  Json opened = c->wait_for("net-stream-opened")["payload"];
  c->send("net-stream-send",
          Json{{"stream_id", opened["stream_id"]}, {"data_b64", b64("x")}, {"op_id", 9}});
  Json sent = c->wait_for("net-sent")["payload"];
  EXPECT_EQ(sent["applied_now"], true);
  EXPECT_EQ(sent["op_id"], 9);
}

TEST_F(TwoHosts, DialWithoutCommonSubnetFailsTheSeedProofAndRegistersNothing) {
  Node a(network, subnets({"lab"}));
  Node b(network, subnets({"other"}));
  auto c = a.client();
  c->send("net-dial", Json{{"addr", b.addr()}});
  EXPECT_EQ(error_of(*c), "seed-proof failed: peer is not a subnet member");
  EXPECT_EQ(a.host->conn_count(), 0u);
  EXPECT_EQ(lock_or_die(a.host->shared()->presence, "presence")->next_seq(), 0u);
  EXPECT_TRUE(eventually([&] { return b.host->conn_count() == 0; }));
  EXPECT_EQ(lock_or_die(b.host->shared()->presence, "presence")->next_seq(), 0u);
}

// However many streams a host carried, the ended ones keep one budget of chunks between
// them (the oldest give theirs up first) and past a count the oldest leave the table; what
// is left still replays as a subscription always did.
TEST_F(TwoHosts, EndedStreamsShareOneChunkBudgetAndOnlyTheNewestStayListed) {
  constexpr std::size_t kText = 10;  // "payload-N\n"
  Node a(network, std::nullopt, 10s, [](NetHostConfig& config) {
    config.ended_chunk_budget = 2 * kText + 5;
    config.max_ended_streams = 6;
  });
  auto c = a.client();
  c->send("net-dial-loopback");
  const std::uint64_t conn = c->wait_for("net-dialed")["payload"]["conn_id"];
  // Eight pairs, one after another; each pair's two streams end before the next starts.
  std::vector<std::uint64_t> carrying;  // the stream of each pair that received the text
  for (int i = 0; i < 8; ++i) {
    const std::uint64_t opened = open(*c, conn);
    const std::uint64_t partner = opened - 1;  // the pair's first stream is registered first
    send(*c, opened, fmt::format("payload-{}\n", i), true);
    send(*c, partner, "", true);
    ASSERT_TRUE(eventually([&] {
      int ended = 0;
      for (const auto& info : a.host->list_streams())
        ended += (info.stream_id == opened || info.stream_id == partner) && info.finished;
      return ended == 2;
    })) << i;
    carrying.push_back(partner);
    // The next pair's ends are counted after this one's.
    ASSERT_TRUE(eventually([&] {
      return lock_or_die(a.host->shared()->ended, "ended")->order.size() >=
             std::min<std::size_t>(2 * (i + 1), 6);
    }));
  }
  Json listed = streams(*c);
  std::set<std::uint64_t> ids;
  for (const Json& info : listed) ids.insert(info["stream_id"].get<std::uint64_t>());
  EXPECT_EQ(ids.size(), 6u) << listed.dump();
  for (int i = 5; i < 8; ++i) EXPECT_TRUE(ids.contains(carrying[i])) << i;
  EXPECT_FALSE(ids.contains(carrying[4]));

  auto reader = a.client();
  std::uint64_t next = 0;
  for (int i = 6; i < 8; ++i) {
    reader->send("net-stream-subscribe", Json{{"stream_id", carrying[i]}, {"from_seq", 0}});
    EXPECT_EQ(read_to_eof(*reader, carrying[i], &next), fmt::format("payload-{}\n", i));
    EXPECT_EQ(next, 1u);
  }
  // The oldest listed gave its chunk up: its end, with the count, is all that replays.
  reader->send("net-stream-subscribe", Json{{"stream_id", carrying[5]}, {"from_seq", 0}});
  EXPECT_EQ(read_to_eof(*reader, carrying[5], &next), "");
  EXPECT_EQ(next, 1u);
  // A stream that left the table is unknown, as any id never seen.
  reader->send("net-stream-subscribe", Json{{"stream_id", carrying[0]}, {"from_seq", 0}});
  EXPECT_EQ(error_of(*reader), fmt::format("no such stream {}", carrying[0]));
}

TEST_F(TwoHosts, UnknownIdsAreReportedWithTheirNumbers) {
  Node a(network, std::nullopt);
  auto c = a.client();
  struct Case {
    const char* kind;
    Json payload;
    const char* message;
  };
  for (const Case& k :
       {Case{"net-stream-open", Json{{"conn_id", 41}}, "no such conn 41"},
        Case{"net-stream-send", Json{{"stream_id", 42}, {"data_b64", ""}}, "no such stream 42"},
        Case{"net-stream-subscribe", Json{{"stream_id", 43}, {"from_seq", 0}},
             "no such stream 43"}}) {
    c->send(k.kind, k.payload);
    EXPECT_EQ(error_of(*c), k.message) << k.kind;
  }
}

TEST_F(TwoHosts, LoopbackPairCarriesBytesBothWaysAndAnEmptyFinishGivesOnlyTheEnd) {
  Node a(network, std::nullopt);
  auto c = a.client();
  c->send("net-dial-loopback");
  Json dialed = c->wait_for("net-dialed")["payload"];
  EXPECT_EQ(dialed["remote_id_hex"], a.host->node_id_hex());
  EXPECT_TRUE(dialed["remote_addr"].is_null());
  c->send("net-dial-loopback");
  EXPECT_EQ(c->wait_for("net-dialed")["payload"]["conn_id"], dialed["conn_id"]);
  EXPECT_EQ(a.host->conn_count(), 1u);
  std::uint64_t second = open(*c, dialed["conn_id"]);
  Json listed = streams(*c);
  ASSERT_EQ(listed.size(), 2u);
  std::uint64_t first = 0;
  for (const Json& s : listed) {
    EXPECT_EQ(s["conn_id"], dialed["conn_id"]);
    if (s["stream_id"] != second) first = s["stream_id"];
    EXPECT_EQ(s["initiated_locally"], s["stream_id"] == second);
  }
  send(*c, second, "ping", true);
  send(*c, first, "", true);
  auto reader = a.client();
  reader->send("net-stream-subscribe", Json{{"stream_id", first}, {"from_seq", 0}});
  std::uint64_t next = 0;
  EXPECT_EQ(read_to_eof(*reader, first, &next), "ping");
  reader->send("net-stream-subscribe", Json{{"stream_id", second}, {"from_seq", 0}});
  EXPECT_EQ(read_to_eof(*reader, second, &next), "");
  EXPECT_EQ(next, 0u);
  EXPECT_EQ(lock_or_die(a.host->shared()->presence, "presence")->next_seq(), 0u);
}

TEST_F(TwoHosts, StalledSubscriberDelaysNeitherAnotherClientsListingNorANewStream) {
  Node a(network, std::nullopt);
  auto writer = a.client();
  writer->send("net-dial-loopback");
  std::uint64_t conn = writer->wait_for("net-dialed")["payload"]["conn_id"];
  std::uint64_t stream = open(*writer, conn);
  std::uint64_t partner = stream - 1;
  auto stalled = a.client();
  stalled->pause_reading();
  stalled->send("net-stream-subscribe", Json{{"stream_id", partner}, {"from_seq", 0}});
  // Fill the stalled client's socket so the partner's reader sits in a write to it.
  std::atomic<bool> done{false};
  std::thread flood([&] {
    auto w = a.client();
    std::string block(48 * 1024, 'z');
    for (int i = 0; i < 64 && !done; ++i) {
      w->send("net-stream-send", Json{{"stream_id", stream}, {"data_b64", b64(block)}});
    }
  });
  ASSERT_TRUE(eventually([&] {
    for (const auto& s : a.host->list_streams())
      if (s.stream_id == partner && s.next_seq >= 8) return true;
    return false;
  }));
  auto other = a.client();
  auto start = std::chrono::steady_clock::now();
  streams(*other);
  std::uint64_t fresh = open(*other, conn);
  EXPECT_GT(fresh, stream);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  done = true;
  stalled.reset();  // closes it; the stuck write fails and the flood drains
  flood.join();
}

// A receiving half that hands over one chunk and then throws from its next read, as a
// broken invariant below the host would.
class ThrowingRecv final : public net::RecvStream {
 public:
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    if (reads_++ > 0) throw std::logic_error("the receiving half broke");
    constexpr std::string_view kFirst = "before";
    std::copy(kFirst.begin(), kFirst.end(), out.begin());
    co_return kFirst.size();
  }

 private:
  int reads_ = 0;
};

// A reader that throws ends its stream as a failed read does: the log is finished, its
// subscriber reads what came and then the end, and the stream counts as ended.
TEST_F(TwoHosts, AStreamWhoseReaderThrowsStillEndsForItsSubscriber) {
  Node a(network, std::nullopt);
  auto c = a.client();
  c->send("net-dial-loopback");
  const std::uint64_t conn = c->wait_for("net-dialed")["payload"]["conn_id"];
  Pipe unused = make_pipe();
  const std::uint64_t stream =
      NetHost::register_stream(a.host->shared(), conn, a.host->node_id_hex(), nullptr,
                               std::move(unused.a.writer), std::make_unique<ThrowingRecv>(), false);
  ASSERT_TRUE(eventually([&] {
    for (const auto& info : a.host->list_streams())
      if (info.stream_id == stream) return info.finished;
    return false;
  })) << "the log of a reader that threw was never finished";
  c->send("net-stream-subscribe", Json{{"stream_id", stream}, {"from_seq", 0}});
  std::uint64_t next = 0;
  EXPECT_EQ(read_to_eof(*c, stream, &next), "before");
  EXPECT_EQ(next, 1u);
  // Its sending side finished too, the stream has ended and is counted so.
  send(*c, stream, "", true);
  EXPECT_TRUE(
      eventually([&] { return lock_or_die(a.host->shared()->ended, "ended")->order.size() == 1; }));
}

// A sending half that takes at most `room` bytes and fails a write it cannot take whole, as
// a send cut off part way does; it keeps every byte it took.
struct RecordedSends {
  std::mutex mutex;
  std::size_t room = 0;
  std::string taken;
};

class RecordingSend final : public net::SendStream {
 public:
  explicit RecordingSend(std::shared_ptr<RecordedSends> record) : record_(std::move(record)) {}
  Task<Status> write_all(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(record_->mutex);
    const std::size_t took = std::min(record_->room, bytes.size());
    record_->taken.append(reinterpret_cast<const char*>(bytes.data()), took);
    record_->room -= took;
    if (took < bytes.size()) co_return fail(ErrorKind::Other, "cut off");
    co_return Status{};
  }
  Task<Status> finish() override { co_return Status{}; }
  Task<Status> acknowledged() override { co_return Status{}; }
  std::uint64_t bytes_taken() const override {
    std::lock_guard lock(record_->mutex);
    return record_->taken.size();
  }

 private:
  std::shared_ptr<RecordedSends> record_;
};

class EndedRecv final : public net::RecvStream {
 public:
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t>) override { co_return 0; }
};

// The host remembers how far a bounded number of failed journalled sends got: a retry of
// one of the newest goes on where it stopped, a retry of one forgotten sends everything, as
// a retry of an op never seen does.
TEST_F(TwoHosts, OnlyTheNewestFailedJournalledSendsAreRememberedForTheirRetries) {
  constexpr std::size_t kRemembered = 2;
  Node a(network, std::nullopt, 10s,
         [](NetHostConfig& config) { config.max_unfinished_sends = kRemembered; });
  const std::uint64_t conn = a.host->dial_loopback().conn_id;
  std::vector<std::shared_ptr<RecordedSends>> records;
  std::vector<std::uint64_t> streams;
  const std::string payload = "0123456789";
  auto send_op = [&](std::size_t i) {
    return a.host->send(streams[i], std::as_bytes(std::span(payload)), true, 100 + i);
  };
  for (std::size_t i = 0; i < kRemembered + 1; ++i) {
    records.push_back(std::make_shared<RecordedSends>());
    records.back()->room = 4;
    streams.push_back(NetHost::register_stream(
        a.host->shared(), conn, a.host->node_id_hex(), nullptr,
        std::make_unique<RecordingSend>(records.back()), std::make_unique<EndedRecv>(), true));
    ASSERT_FALSE(send_op(i)) << i;
  }
  for (auto& record : records) {
    std::lock_guard lock(record->mutex);
    record->room = 1000;
  }
  // The oldest was forgotten: its retry sends the payload again from its start.
  ASSERT_TRUE(send_op(0));
  EXPECT_EQ(records[0]->taken, "0123" + payload);
  for (std::size_t i = 1; i < records.size(); ++i) {
    ASSERT_TRUE(send_op(i)) << i;
    EXPECT_EQ(records[i]->taken, payload) << i;
  }
}

TEST(NodeKey, IsMadeOnceOwnerOnlyAndKeptAcrossStarts) {
  ScratchDir dir;
  auto first = load_or_create_node_key(dir.path() / "identity");
  ASSERT_TRUE(first) << first.error().text();
#if !defined(_WIN32)  // Windows keeps no modes: the platform tests read its owner-only lists
  auto status = std::filesystem::status(dir.path() / "identity" / kNodeKeyFileName);
  EXPECT_EQ(status.permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  auto again = load_or_create_node_key(dir.path() / "identity");
  ASSERT_TRUE(again);
  EXPECT_EQ(first->verifying_key(), again->verifying_key());
}

TEST(NodeKey, AnUndecodableKeyFileIsAnErrorAndIsLeftAsItWas) {
  ScratchDir dir;
  std::filesystem::create_directories(dir.path() / "identity");
  auto path = dir.path() / "identity" / kNodeKeyFileName;
  std::ofstream(path) << "not a key\n";
  auto loaded = load_or_create_node_key(dir.path() / "identity");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, ErrorKind::InvalidData);
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "not a key");
}

TEST(NodeKey, HostsOfOneHomeShareTheEndpointIdAcrossRestarts) {
  auto network = vyr::testing::MemoryNetwork::create();
  ScratchDir home;
  std::string first_id;
  for (int start = 0; start < 2; ++start) {
    NetHostConfig config;
    config.home = home.path();
    config.membership_from_store = false;
    auto host = NetHost::create(std::move(config), memory_binder(network));
    ASSERT_TRUE(host) << host.error().text();
    if (start == 0) first_id = (*host)->node_id_hex();
    EXPECT_EQ((*host)->node_id_hex(), first_id);
    EXPECT_EQ((*host)->dial_loopback().remote_id_hex, first_id);
  }
}

TEST(ShortDuration, ReadsAsTheBoundIsWritten) {
  struct Case {
    std::chrono::milliseconds in;
    const char* out;
  };
  for (const Case& c :
       {Case{0ms, "0ns"}, Case{250ms, "250ms"}, Case{1000ms, "1s"}, Case{1500ms, "1.5s"},
        Case{10000ms, "10s"}, Case{1250ms, "1.25s"}, Case{2001ms, "2.001s"}}) {
    EXPECT_EQ(short_duration(c.in), c.out);
  }
}

}  // namespace
}  // namespace vyr::nethost::testing
