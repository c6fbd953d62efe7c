// Network hosts over the real QUIC endpoint on loopback, for what only a real transport
// shows: stream credit, connection slots per peer, acknowledgements and cut-off sends.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "net/support/loopback_relay.h"
#include "nethost/host_fixture.h"

namespace vyr::nethost::testing {
namespace {

Json dial(TestClient& c, const Json& addr) {
  c.send("net-dial", Json{{"addr", addr}});
  return c.wait_for("net-dialed")["payload"];
}

std::uint64_t open(TestClient& c, std::uint64_t conn_id) {
  c.send("net-stream-open", Json{{"conn_id", conn_id}});
  return c.wait_for("net-stream-opened")["payload"]["stream_id"].get<std::uint64_t>();
}

// The next envelope: these clients subscribe to nothing, so it answers their last request.
Json reply_of(TestClient& c) {
  return c.next(30s).value();
}

// A journalled send: its "net-sent" reply comes once the send is done.
Json send_once(TestClient& c, std::uint64_t stream, const std::string& bytes, bool finish,
               std::uint64_t op_id) {
  c.send("net-stream-send", Json{{"stream_id", stream},
                                 {"data_b64", b64(bytes)},
                                 {"finish", finish},
                                 {"op_id", op_id}});
  return reply_of(c);
}

// The ids `node` lists for streams its peer opened.
std::vector<std::uint64_t> peer_streams(Node& node) {
  std::vector<std::uint64_t> ids;
  for (const auto& info : node.host->list_streams()) {
    if (!info.initiated_locally) ids.push_back(info.stream_id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Everything `stream` of `node` received, read by a new subscriber from seq 0 to its end.
std::string received(Node& node, std::uint64_t stream) {
  auto reader = node.client();
  reader->send("net-stream-subscribe", Json{{"stream_id", stream}, {"from_seq", 0}});
  std::string text;
  for (;;) {
    Json e = reader->next(30s).value();
    if (e["kind"] == "net-stream-eof") return text;
    EXPECT_EQ(e["kind"], "net-stream-data") << e.dump();
    text += TestClient::decode_b64(e["payload"]["data_b64"].get<std::string>());
  }
}

// The address of `target` as seen through `relay`.
Json via(const net::LoopbackRelay& relay, Node& target) {
  Json addr = target.addr();
  Json ip = Json::object();
  ip["Ip"] = fmt::format("127.0.0.1:{}", relay.port());
  addr["addrs"] = Json::array();
  addr["addrs"].push_back(ip);
  return addr;
}

std::uint16_t port_of(Node& node) {
  const std::string ip = node.addr()["addrs"][0]["Ip"].get<std::string>();
  return static_cast<std::uint16_t>(std::stoi(ip.substr(ip.rfind(':') + 1)));
}

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// The credit a host grants a peer is its only limit: streams that end give theirs back, so
// a connection carries any number of them over its life.
TEST(QuicHosts, AConnectionCarriesManyMoreStreamsThanTheCreditAsTheyEnd) {
  net::QuicTuning tuning;
  tuning.max_streams = 3;
  Node a(quic_binder(tuning), subnets({"lab"}));
  Node b(quic_binder(tuning), subnets({"lab"}));
  auto ca = a.client();
  auto cb = b.client();
  const std::uint64_t conn = dial(*ca, b.addr())["conn_id"];
  std::vector<std::uint64_t> handled;
  for (int i = 0; i < 10; ++i) {
    const std::uint64_t mine = open(*ca, conn);
    Json sent = send_once(*ca, mine, fmt::format("stream {}", i), true, 100 + i);
    ASSERT_EQ(sent["kind"], "net-sent") << i << ": " << sent.dump();
    // The peer's client ends its own direction too, and the stream has ended on both sides.
    ASSERT_TRUE(eventually([&] { return peer_streams(b).size() == handled.size() + 1; })) << i;
    const std::uint64_t theirs = peer_streams(b).back();
    handled.push_back(theirs);
    Json ended = send_once(*cb, theirs, "", true, 200 + i);
    ASSERT_EQ(ended["kind"], "net-sent") << i << ": " << ended.dump();
  }
  ASSERT_EQ(peer_streams(b).size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(received(b, handled[i]), fmt::format("stream {}", i));
}

// A stream is never accepted and then dropped: with the peer's credit used up, an open
// fails at once with a text that says so, and the peer keeps every stream it took.
TEST(QuicHosts, AnOpenThatFindsNoStreamCreditFailsWithItsOwnText) {
  net::QuicTuning tuning;
  tuning.max_streams = 2;
  Node a(quic_binder(tuning), subnets({"lab"}));
  Node b(quic_binder(tuning), subnets({"lab"}));
  auto c = a.client();
  const std::uint64_t conn = dial(*c, b.addr())["conn_id"];
  for (int i = 0; i < 2; ++i) {
    const std::uint64_t stream = open(*c, conn);
    ASSERT_EQ(send_once(*c, stream, fmt::format("kept {}", i), false, 10 + i)["kind"],
              "net-sent");
  }
  c->send("net-stream-open", Json{{"conn_id", conn}});
  Json refused = reply_of(*c);
  ASSERT_EQ(refused["kind"], "error") << refused.dump();
  EXPECT_EQ(refused["payload"]["message"], std::string(kNoStreamCredit));
  ASSERT_TRUE(eventually([&] { return peer_streams(b).size() == 2; }));
  for (const auto& info : b.host->list_streams()) EXPECT_EQ(info.next_seq, 1u);
  // The connection itself is fine: the peer still answers on it, and its answers (taken
  // only once acknowledged) reach this side's streams.
  auto cb = b.client();
  for (std::uint64_t theirs : peer_streams(b)) {
    Json answered = send_once(*cb, theirs, "answer", true, 20 + theirs);
    EXPECT_EQ(answered["kind"], "net-sent") << answered.dump();
  }
  EXPECT_EQ(a.host->conn_count(), 1u);
  for (const auto& info : a.host->list_streams()) {
    EXPECT_EQ(received(a, info.stream_id), "answer") << info.stream_id;
  }
}

// One client dialling the same peer again and again holds only its share of the acceptor's
// connections: every dial gets in, in the place of an older connection, which both hosts
// see closed and drop from their tables; another member still gets into a table the first
// could otherwise fill.
TEST(QuicHosts, OneMemberDiallingOverAndOverCannotLockTheOthersOut) {
  constexpr std::size_t kShare = 3;
  net::QuicTuning tuning;
  tuning.max_connections_per_peer = kShare;
  tuning.max_connections = kShare + 1;
  Node a(quic_binder(), subnets({"lab"}));
  Node b(quic_binder(tuning), subnets({"lab"}));
  Node c(quic_binder(), subnets({"lab"}));
  auto ca = a.client();
  for (std::size_t i = 0; i < 2 * kShare; ++i) {
    ca->send("net-dial", Json{{"addr", b.addr()}});
    Json dialed = reply_of(*ca);
    ASSERT_EQ(dialed["kind"], "net-dialed") << i << ": " << dialed.dump();
  }
  EXPECT_TRUE(eventually([&] { return b.host->conn_count() == kShare; })) << b.host->conn_count();
  EXPECT_TRUE(eventually([&] { return a.host->conn_count() == kShare; })) << a.host->conn_count();
  auto cc = c.client();
  EXPECT_TRUE(dial(*cc, b.addr()).contains("conn_id")) << "another member was locked out";
}

// A journalled send is done only once the peer has acknowledged its bytes and its end; one
// without an op id is done once they are buffered, as before.
TEST(QuicHosts, AJournalledSendIsAnsweredOnlyOnceThePeerAcknowledgedIt) {
  Node a(quic_binder(), subnets({"lab"}));
  Node b(quic_binder(), subnets({"lab"}));
  net::LoopbackRelay relay(port_of(b));
  auto c = a.client();
  const std::uint64_t conn = dial(*c, via(relay, b))["conn_id"];
  const std::uint64_t plain = open(*c, conn);
  const std::uint64_t journalled = open(*c, conn);

  relay.hold_replies(true);
  // A send without an op id gets no reply: the same client's next request is answered only
  // once it is done, here while every acknowledgement is held back.
  c->send("net-stream-send",
          Json{{"stream_id", plain}, {"data_b64", b64("buffered")}, {"finish", true}});
  c->send("net-status");
  Json after_plain = reply_of(*c);
  ASSERT_EQ(after_plain["kind"], "net-status-reply")
      << "a send without an op id waited for the peer: " << after_plain.dump();
  c->send("net-stream-send", Json{{"stream_id", journalled},
                                  {"data_b64", b64("acknowledged")},
                                  {"finish", true},
                                  {"op_id", 7}});
  EXPECT_FALSE(c->next(400ms).has_value()) << "answered with every acknowledgement lost";
  relay.hold_replies(false);
  Json sent = reply_of(*c);
  ASSERT_EQ(sent["kind"], "net-sent") << sent.dump();
  EXPECT_EQ(sent["payload"]["applied_now"], true);
  ASSERT_TRUE(eventually([&] { return peer_streams(b).size() == 2; }));
  std::vector<std::string> texts;
  for (std::uint64_t theirs : peer_streams(b)) texts.push_back(received(b, theirs));
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"acknowledged", "buffered"}));
}

// A journalled send cut off by its bound stays undone; its retry sends only the bytes that
// had not reached the stream, so the peer reads the payload once, whole.
TEST(QuicHosts, ARetriedJournalledSendGoesOnWhereTheCutOffOneStopped) {
  constexpr std::size_t kPayload = 3u << 20;
  constexpr int kRetries = 5;
  Node a(quic_binder(), subnets({"lab"}), 1500ms);
  Node b(quic_binder(), subnets({"lab"}), 10s,
         [](NetHostConfig& config) { config.stream_log_capacity = 1024; });
  net::LoopbackRelay relay(port_of(b));
  auto c = a.client();
  const std::uint64_t conn = dial(*c, via(relay, b))["conn_id"];
  const std::uint64_t stream = open(*c, conn);
  const std::string payload = pattern(kPayload);

  relay.hold_replies(true);
  Json cut = send_once(*c, stream, payload, true, 42);
  ASSERT_EQ(cut["kind"], "error") << cut.dump();
  EXPECT_NE(cut["payload"]["message"].get<std::string>().find("bound"), std::string::npos);
  relay.hold_replies(false);
  // A path that lost every acknowledgement for a while recovers slowly; where it is slow
  // (under wine) a retry may be cut off by the bound as well, and the next goes on again.
  Json retried;
  for (int attempt = 0; attempt < kRetries; ++attempt) {
    retried = send_once(*c, stream, payload, true, 42);
    if (retried["kind"] != "error") break;
    ASSERT_NE(retried["payload"]["message"].get<std::string>().find("bound"), std::string::npos)
        << retried.dump();
  }
  ASSERT_EQ(retried["kind"], "net-sent") << retried.dump();
  EXPECT_EQ(retried["payload"]["applied_now"], true);

  ASSERT_TRUE(eventually([&] { return peer_streams(b).size() == 1; }));
  const std::string got = received(b, peer_streams(b).front());
  EXPECT_EQ(got.size(), payload.size());
  EXPECT_TRUE(got == payload) << "the peer read other bytes than were sent";
}

// Whether `node` has read the end of `stream` from its peer.
bool read_to_its_end(Node& node, std::uint64_t stream) {
  for (const auto& info : node.host->list_streams()) {
    if (info.stream_id == stream) return info.finished;
  }
  return false;
}

// A journalled send cut off while it waited for the peer's acknowledgement is done once the
// acknowledgements arrive: its retry answers it, however the stream and the connection ended
// in between.
TEST(QuicHosts, ARetryOfAJournalledSendThePeerAcknowledgedSucceedsAfterItsStreamClosed) {
  struct Case {
    const char* name;
    bool connection_closes;
  };
  const Case cases[] = {
      {"the stream closed cleanly", false},
      {"the stream closed cleanly, then the connection", true},
  };
  // A peer that goes away is noticed within a few seconds even if its close is lost.
  net::QuicTuning tuning;
  tuning.idle_timeout = 5s;
  tuning.keep_alive = 1s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node a(quic_binder(tuning), subnets({"lab"}), 1500ms);
    auto b = std::make_unique<Node>(quic_binder(), subnets({"lab"}));
    net::LoopbackRelay relay(port_of(*b));
    auto ca = a.client();
    const std::uint64_t conn = dial(*ca, via(relay, *b))["conn_id"];
    const std::uint64_t stream = open(*ca, conn);

    relay.hold_replies(true);
    Json cut = send_once(*ca, stream, "request", true, 42);
    ASSERT_EQ(cut["kind"], "error") << cut.dump();
    EXPECT_NE(cut["payload"]["message"].get<std::string>().find("bound"), std::string::npos);
    relay.hold_replies(false);
    // The peer has the bytes and the end, and ends its own side.
    ASSERT_TRUE(eventually([&] { return peer_streams(*b).size() == 1; }));
    auto cb = b->client();
    Json ended = send_once(*cb, peer_streams(*b).front(), "", true, 7);
    ASSERT_EQ(ended["kind"], "net-sent") << ended.dump();
    ASSERT_TRUE(eventually([&] { return read_to_its_end(a, stream); }));
    // What we sent again after losing the acknowledgements may have gone out only now;
    // a later journalled send is done once a packet after it is acknowledged, and with it
    // every packet before.
    Json later = send_once(*ca, open(*ca, conn), "later", true, 43);
    ASSERT_EQ(later["kind"], "net-sent") << later.dump();
    if (c.connection_closes) {
      cb.reset();
      b.reset();
      ASSERT_TRUE(eventually([&] { return a.host->conn_count() == 0; }));
    }

    Json retried = send_once(*ca, stream, "request", true, 42);
    ASSERT_EQ(retried["kind"], "net-sent") << retried.dump();
    EXPECT_EQ(retried["payload"]["applied_now"], true);
  }
}

}  // namespace
}  // namespace vyr::nethost::testing
