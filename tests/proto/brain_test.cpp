/*
 * Drives a BrainClient against a broker end that the test plays itself over a real local socket.
 * The fixture joins the two ends; a test then takes the hello with accept_hello, queues the
 * broker's envelopes with broker_sends and lets spawn or next_event consume them. One thread is
 * enough, because small frames wait in the socket until they are read. The client keeps its
 * sequence counts for the whole connection, so within a test the order of what is sent decides the
 * outcome.
 */
#include "proto/brain.h"

#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "proto/transport.h"
#include "socket_pair.h"
#include "support/bytes.h"

namespace vyr::proto {
namespace {

using vyr::testing::byte_view;

using testing::unique_socket_name;

std::string text_of(const std::vector<std::byte>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A short line per outcome of `next_event`, for tables of expectations.
std::string outcome(const Result<BrainEvent>& event) {
  // Puts the kind in front of the text, so one expected string such as "error(invalid data):
  // output gap: got seq 5 want 4" checks both.
  if (!event)
    return fmt::format("error({}): {}", kind_text(event.error().kind), event.error().text());
  if (const auto* out = std::get_if<OutputChunk>(&*event)) {
    return fmt::format("output {} {} {}", out->session_id, out->seq, text_of(out->bytes));
  }
  if (const auto* data = std::get_if<StreamChunk>(&*event)) {
    return fmt::format("stream {} {} {}", data->stream_id, data->seq, text_of(data->bytes));
  }
  if (const auto* presence = std::get_if<NetPresenceEvent>(&*event)) {
    return fmt::format("presence {} {}", presence->seq, presence->kind);
  }
  if (const auto* eof = std::get_if<NetStreamEof>(&*event))
    return fmt::format("eof {}", eof->stream_id);
  // Other events show only their position in the variant, so an unexpected exit event reads
  // "variant 2" in a failed comparison.
  return fmt::format("variant {}", event->index());
}

// Only the number varies between these events, so the presence cases below turn on it alone.
Envelope presence_envelope(std::uint64_t seq) {
  return net_presence_envelope(NetPresenceEvent{seq, "connected", 1, "ab"});
}

// A client connected to a broker end played by the test itself over a real socket.
class BrainClientTest : public ::testing::Test {
 protected:
  // The listener has to exist before the connect, and the connect returns before anything is
  // accepted, which is why a single thread can do both. If an ASSERT fails here gtest skips the
  // test body, so the tests may use the optionals without checking them.
  void SetUp() override {
    name_ = unique_socket_name();
    auto listener = bind_listener(name_);
    ASSERT_TRUE(listener) << listener.error().text();
    listener_.emplace(std::move(*listener));
    auto client = BrainClient::connect(name_, 1);
    ASSERT_TRUE(client) << client.error().text();
    client_.emplace(std::move(*client));
    auto server = listener_->accept();
    ASSERT_TRUE(server);
    server_.emplace(std::move(*server));
  }

  // Must come before other reads from server_, because the hello is the first frame on the
  // connection and would otherwise be taken for the answer to a request.
  void accept_hello() {
    auto hello = expect_hello(*server_, Role::Brain);
    ASSERT_TRUE(hello) << hello.error().text();
  }

  // Writes everything before the client reads anything. This holds only while the batch fits in
  // the socket's buffer; a large one would block here with nobody to drain it.
  void broker_sends(const std::vector<Envelope>& envelopes) {
    for (const auto& e : envelopes) ASSERT_TRUE(write_ipc_frame(*server_, e));
  }

  // Here n counts outcomes, not envelopes sent. A repeat that the client drops yields no outcome,
  // and asking for one more than will come blocks.
  std::vector<std::string> read_outcomes(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(outcome(client_->next_event()));
    return out;
  }

  std::string name_;
  std::optional<platform::LocalListener> listener_;
  // Optional because SetUp fills it late and because a test closes the client's end with reset().
  std::optional<BrainClient> client_;
  std::optional<platform::LocalStream> server_;
};

TEST_F(BrainClientTest, ConnectSendsTheHelloOnly) {
  accept_hello();
  EXPECT_EQ(client_->n(), 1u);
  auto active = client_->active_session();
  ASSERT_FALSE(active);
  EXPECT_EQ(active.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(active.error().text(), "no active session");
}

TEST(BrainClient, ConnectWithoutBrokerFails) {
  EXPECT_FALSE(BrainClient::connect(unique_socket_name(), 1));
}

TEST_F(BrainClientTest, SpawnDropsEventsBeforeSpawnedButCountsOutput) {
  accept_hello();
  // The answers are queued before the request is made, so spawn finds them as soon as it reads. It
  // skips the first four, counts outputs 0 and 1 on the way and stops at Spawned; the last two
  // envelopes stay in the socket for next_event.
  broker_sends({output_envelope(5, 0, byte_view("a")), size_envelope(5, 24, 80),
                output_envelope(5, 1, byte_view("b")), endpoint_injected_envelope("e", false),
                record_envelope(Spawned{5, 77}), output_envelope(5, 1, byte_view("again")),
                output_envelope(5, 2, byte_view("c"))});
  SpawnReq request{.program = "sh", .rows = 24, .cols = 80};
  auto spawned = client_->spawn(request);
  ASSERT_TRUE(spawned) << spawned.error().text();
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*spawned, (Spawned{5, 77}));
  EXPECT_EQ(client_->active_session().value(), 5u);
  // The repeat of 1 is dropped; 2 follows the two outputs seen while spawning.
  EXPECT_EQ(outcome(client_->next_event()), "output 5 2 c");
  // The request has been waiting in the broker's end since spawn wrote it; reading it last shows
  // what was sent without a second thread.
  auto sent = read_ipc_frame(*server_);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->kind, "spawn");
  EXPECT_EQ(sent->payload, encode_payload(request));
}

TEST_F(BrainClientTest, SpawnAnsweredByAnError) {
  accept_hello();
  // The broker's text is scripted and need not fit the request. What counts is that it reaches the
  // caller word for word, and that no session becomes active.
  broker_sends({error_envelope("bad spawn payload: missing field `program`")});
  auto spawned = client_->spawn(SpawnReq{.program = "x", .rows = 1, .cols = 1});
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().kind, ErrorKind::Other);
  EXPECT_EQ(spawned.error().text(), "bad spawn payload: missing field `program`");
  EXPECT_FALSE(client_->active_session());
}

TEST_F(BrainClientTest, SpawnFailsOnAnOutputGap) {
  accept_hello();
  // While spawning, the outputs are counted from 0, so a first output numbered 1 is already a gap
  // and spawn fails before it gets to the Spawned behind it. Without a spawn the count starts at
  // whatever number comes first, as the stream and presence counts do.
  broker_sends({output_envelope(5, 1, byte_view("x")), record_envelope(Spawned{5, 1})});
  auto spawned = client_->spawn(SpawnReq{.program = "x", .rows = 1, .cols = 1});
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(spawned.error().text(), "output gap: got seq 1 want 0");
}

TEST_F(BrainClientTest, SpawnRefusesForeignBytesBeforeSending) {
  accept_hello();
  auto spawned = client_->spawn(SpawnReq{.program = "/tmp/\xff", .rows = 1, .cols = 1});
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().kind, ErrorKind::InvalidInput);
  // Closing the client turns "nothing was sent" into something the test can read: the broker's end
  // meets the end of the stream right after the hello. With the client open this read would block,
  // and had a request been written it would return a frame.
  client_.reset();
  auto next = read_ipc_frame(*server_);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind, ErrorKind::UnexpectedEof);
}

TEST_F(BrainClientTest, KillBeforeSpawnWritesNothing) {
  accept_hello();
  auto killed = client_->kill();
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(killed.error().text(), "no active session");
  // As in the test before, the close makes the read below end at once if kill wrote nothing.
  client_.reset();
  auto next = read_ipc_frame(*server_);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind, ErrorKind::UnexpectedEof);
}

TEST_F(BrainClientTest, KillTargetsTheLastSpawnAndReadsNothing) {
  accept_hello();
  broker_sends(
      {record_envelope(Spawned{1, std::nullopt}), record_envelope(Spawned{2, std::nullopt})});
  // Each spawn reads only as far as its own Spawned, so the second reply is still there for the
  // second call.
  ASSERT_TRUE(client_->spawn(SpawnReq{.program = "a", .rows = 1, .cols = 1}));
  ASSERT_TRUE(client_->spawn(SpawnReq{.program = "b", .rows = 1, .cols = 1}));
  ASSERT_TRUE(client_->kill());  // would block forever if it waited for a reply
  std::vector<std::string> kinds;
  for (int i = 0; i < 3; ++i) {
    auto e = read_ipc_frame(*server_);
    ASSERT_TRUE(e);
    kinds.push_back(e->kind);
    if (e->kind == "kill") {
      // Session 2 is the later of the two spawns; a client that kept the first would send 1 here.
      EXPECT_EQ(e->payload.dump(), R"({"session_id":2})");
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"spawn", "spawn", "kill"}));
  EXPECT_EQ(client_->active_session().value(), 2u);
}

TEST_F(BrainClientTest, RefusedHelloShowsOnTheNextCall) {
  // Asking for the other role makes the check fail as it does for a broker that refuses this
  // client. The connect in SetUp has long succeeded, because it does not wait for an answer to its
  // hello.
  auto hello = expect_hello(*server_, Role::Broker);
  ASSERT_FALSE(hello);
  server_.reset();  // the broker ends the connection without a word
  EXPECT_FALSE(client_->spawn(SpawnReq{.program = "x", .rows = 1, .cols = 1}));
}

TEST_F(BrainClientTest, SequenceChecks) {
  accept_hello();
  struct Case {
    std::string_view what;
    std::vector<Envelope> sent;
    std::vector<std::string> outcomes;
  };
  // The prefix that outcome() gives to errors of the invalid data kind; the Base64 case uses it as
  // well as the gaps.
  const std::string_view gap = "error(invalid data): ";
  std::vector<Case> cases;
  // All cases run on one connection, so each begins with the counts the ones before have left.
  // This one ends with output 3 as the next wanted.
  cases.push_back({"repeats are dropped",
                   {output_envelope(1, 0, byte_view("a")), output_envelope(1, 1, byte_view("b")),
                    output_envelope(1, 1, byte_view("b")), output_envelope(1, 2, byte_view("c"))},
                   {"output 1 0 a", "output 1 1 b", "output 1 2 c"}});
  // Output 3 moves the count to 4. Output 5 is then refused but changes nothing, so the 4 that
  // follows is still accepted and the next wanted is 5.
  cases.push_back(
      {"a gap keeps the count",
       {output_envelope(1, 3, byte_view("x")), output_envelope(1, 5, byte_view("x")),
        output_envelope(1, 4, byte_view("d"))},
       {"output 1 3 x", fmt::format("{}output gap: got seq 5 want 4", gap), "output 1 4 d"}});
  // Session 2 has sent nothing so far, yet its 3 is dropped as a repeat and its 5 accepted,
  // because session 1 has brought the shared count to 5.
  cases.push_back({"the count is one for all sessions",
                   {output_envelope(2, 3, byte_view("old")), output_envelope(2, 5, byte_view("e"))},
                   {"output 2 5 e"}});
  // Output 6 is in order and only its data is bad. It fails but counts as seen, so 7 follows
  // without a gap; otherwise a single bad chunk would make all later output fail.
  cases.push_back(
      {"bad Base64 still moves the count",
       {Envelope::make("output", *parse_json(R"({"session_id":1,"seq":6,"data_b64":"Zh=="})")),
        output_envelope(1, 7, byte_view("f"))},
       {fmt::format("{}Invalid last symbol 104, offset 1.", gap), "output 1 7 f"}});
  // Streams are counted one by one, unlike sessions. Stream 7 starts at 40, drops the second 40
  // and refuses 43 while 42 is wanted. The end mark does not touch the count, so 42 is delivered
  // even after it, and stream 8 begins at 0 on its own.
  cases.push_back(
      {"a stream starts where its first chunk is",
       {net_stream_data_envelope(7, 40, byte_view("p")),
        net_stream_data_envelope(7, 41, byte_view("q")),
        net_stream_data_envelope(7, 40, byte_view("p")),
        net_stream_data_envelope(7, 43, byte_view("s")), net_stream_eof_envelope(7, 42),
        net_stream_data_envelope(7, 42, byte_view("r")),
        net_stream_data_envelope(8, 0, byte_view("o"))},
       {"stream 7 40 p", "stream 7 41 q", fmt::format("{}stream 7 gap: got seq 43 want 42", gap),
        "eof 7", "stream 7 42 r", "stream 8 0 o"}});
  // Presence has a count apart from outputs and streams: it starts at 10, drops the second 10,
  // refuses 12 and then still takes 11.
  cases.push_back(
      {"presence starts where its first event is",
       {presence_envelope(10), presence_envelope(10), presence_envelope(12), presence_envelope(11)},
       {"presence 10 connected", fmt::format("{}presence gap: got seq 12 want 11", gap),
        "presence 11 connected"}});
  // After 18446744073709551615, the largest 64-bit value, the wanted number is one more, which no
  // chunk can carry. So both 0 and the largest number again are gaps, and the second is not
  // dropped as a repeat. The count needs more than 64 bits, or a separate mark, to print that
  // number.
  cases.push_back(
      {"no wrap after the largest number",
       {net_stream_data_envelope(9, 18446744073709551615ULL, byte_view("m")),
        net_stream_data_envelope(9, 0, byte_view("z")),
        net_stream_data_envelope(9, 18446744073709551615ULL, byte_view("m"))},
       {"stream 9 18446744073709551615 m",
        fmt::format("{}stream 9 gap: got seq 0 want 18446744073709551616", gap),
        fmt::format("{}stream 9 gap: got seq 18446744073709551615 want 18446744073709551616",
                    gap)}});
  for (const auto& c : cases) {
    broker_sends(c.sent);
    // Reads exactly as many events as the case expects; one left over would surface as the first
    // outcome of the next case.
    EXPECT_EQ(read_outcomes(c.outcomes.size()), c.outcomes) << c.what;
  }
}

TEST_F(BrainClientTest, EveryKindGetsItsVariant) {
  accept_hello();
  struct Case {
    Envelope sent;
    std::size_t variant;
  };
  // An envelope with a kind the client does not decode, an odd version and a payload of the wrong
  // shape: it must come through untouched, not fail.
  Envelope other{9, "brain-restarted", *parse_json(R"({"honored":"not even a bool"})")};
  // The numbers are positions in the BrainEvent variant, so moving an alternative breaks this
  // table even if the decoding is right. Position 19 is the raw Envelope, where kinds without a
  // type of their own end up.
  const Case cases[] = {
      {output_envelope(1, 0, {}), 0},
      {record_envelope(Spawned{1, 2}), 1},
      {exit_envelope(1, 0), 2},
      {subscribed_envelope(1, SubscribeOutcome::viewer()), 3},
      {size_envelope(1, 2, 3), 4},
      {displaced_envelope(1, "x"), 5},
      {viewer_evicted_envelope(1), 6},
      {applied_envelope(1, 2, true), 7},
      {record_envelope(NetStatusReply{}), 8},
      {net_dialed_envelope(1, "ab", std::nullopt, true, nullptr), 9},
      {record_envelope(NetStreamOpened{1, 2, std::nullopt, true}), 10},
      {record_envelope(NetSent{1, 2, true}), 11},
      {record_envelope(NetStreamsReply{}), 12},
      {record_envelope(SessionsReply{}), 13},
      {record_envelope(PairJoinReply{true, std::nullopt, std::nullopt, "ok"}), 14},
      {net_stream_data_envelope(1, 0, {}), 15},
      {net_stream_eof_envelope(1, 1), 16},
      {presence_envelope(0), 17},
      {error_envelope("e"), 18},
      {endpoint_injected_envelope("e", true), 19},
      {other, 19},
      {Envelope::make("hello", nullptr), 19},
      {Envelope::make("viewer-evicted", *parse_json(R"({"session_id":1})")), 19},
  };
  for (const auto& c : cases) {
    // Sends one envelope and reads one event at a time, so a failure names the kind that caused
    // it.
    broker_sends({c.sent});
    auto event = client_->next_event();
    ASSERT_TRUE(event) << c.sent.kind << ": " << event.error().text();
    EXPECT_EQ(event->index(), c.variant) << c.sent.kind;
    // For a raw envelope the position says little, so the content is compared too, including the
    // version 9 of the odd one.
    if (const auto* envelope = std::get_if<Envelope>(&*event)) {
      EXPECT_EQ(*envelope, c.sent);
    }
  }
}

TEST_F(BrainClientTest, UndecodablePayloadFailsThatCallOnly) {
  accept_hello();
  // The first payload lacks its session. The client has taken the whole frame off the socket
  // before it decodes the payload, so the failure leaves it at the start of the next frame.
  broker_sends({Envelope::make("exit", *parse_json(R"({"code":1})")), exit_envelope(3, 1)});
  auto bad = client_->next_event();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(bad.error().text(), "missing field `session_id`");
  auto next = client_->next_event();
  ASSERT_TRUE(next);
  EXPECT_EQ(std::get<ExitEvent>(*next), (ExitEvent{3, 1}));
}

TEST_F(BrainClientTest, BrokerClosingEndsReadsWithUnexpectedEof) {
  accept_hello();
  // Closes the broker's end with no frame pending, so the read meets the end where a new frame
  // would begin.
  server_.reset();
  auto event = client_->next_event();
  ASSERT_FALSE(event);
  EXPECT_EQ(event.error().kind, ErrorKind::UnexpectedEof);
}

}  // namespace
}  // namespace vyr::proto
