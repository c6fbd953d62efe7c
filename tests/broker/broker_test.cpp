// The broker end to end: a real socket, real shells under real pseudo terminals.
#include "broker/broker.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/broker_fixture.h"
#include "broker/send.h"
#include "proto/codec.h"
#include "proto/frame.h"
#include "proto/msg.h"

namespace vyr::broker::testing {
namespace {

using Broker = BrokerFixture;

TEST_F(Broker, SessionsOnAFreshBrokerIsEmpty) {
  auto c = client();
  EXPECT_EQ(sessions(*c), Json::array());
}

TEST_F(Broker, AShellSeatAnswersWithGaplessOutput) {
  auto c = client();
  std::uint64_t sid = spawn(*c);
  // Ids start at 1 on a fresh broker; the tests that name session 1 outright rely on it.
  EXPECT_EQ(sid, 1u);
  // The shell has to work out the 42. The terminal may echo the typed line, but that holds only
  // 6*7, so the wait below cannot be met by the echo.
  type(*c, sid, "echo $((6*7))\n");
  c->wait_output("42");
  const auto& seqs = c->output_seqs();
  ASSERT_FALSE(seqs.empty());
  // Output events are numbered from 0 without a hole, so a lost, doubled or reordered event shows
  // as a number that differs from its index.
  for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i) << "at " << i;

  Json list = sessions(*c);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["session_id"], sid);
  EXPECT_EQ(list[0]["endpoint"], "");
  EXPECT_TRUE(list[0]["controller_by"].is_null());
}

TEST_F(Broker, ResizeByTheControllerIsSilentAndReachesTheTerminal) {
  auto c = client();
  std::uint64_t sid = spawn(*c);
  c->send("resize", Json{{"session_id", sid}, {"rows", 33}, {"cols", 101}});
  // The next reply after a resize is the one to the following request: no reply, no error.
  std::vector<Json> skipped;
  c->send("sessions");
  c->wait_for("sessions-reply", &skipped);
  // The shell may print its prompt at any moment, so output is allowed between the requests; any
  // other kind would be an answer to the resize.
  for (const Json& e : skipped) EXPECT_EQ(e["kind"], "output") << e.dump();
  // stty prints rows, then columns, as the terminal itself holds them. 33 by 101 differs from the
  // 24 by 80 of the spawn, so the old size cannot pass.
  type(*c, sid, "stty size\n");
  c->wait_output("33 101");
}

TEST_F(Broker, KillAnnouncesExitOneAndTheSeatIsGone) {
  auto c = client();
  std::uint64_t sid = spawn(*c);
  c->send("kill", Json{{"session_id", sid}});
  Json exit = c->wait_for("exit");
  EXPECT_EQ(exit["payload"], (Json{{"session_id", sid}, {"code", 1}}));
  // The first kill's exit has arrived by now, so the id must already be unknown.
  c->send("kill", Json{{"session_id", sid}});
  Json error = c->wait_for("error");
  EXPECT_EQ(error["payload"]["message"], "no such session " + std::to_string(sid));
  EXPECT_EQ(sessions(*c), Json::array());
}

TEST_F(Broker, ProgramsEndingByThemselvesReportTheirExitCode) {
  struct Case {
    const char* script;
    int code;
  };
  // 250 does not fit a signed byte and would come back as -6 if the status were narrowed to one.
  for (const Case& k : {Case{"exit 3", 3}, Case{"exit 0", 0}, Case{"echo hi; exit 250", 250}}) {
    auto c = client();
    c->send("spawn",
            Json{{"program", "sh"}, {"args", {"-c", k.script}}, {"rows", 24}, {"cols", 80}});
    // The program may end before "spawned" is written: "exit" can come first.
    std::vector<Json> seen;
    // Messages read on the way to the exit, such as "spawned", land in seen, so either order
    // passes.
    Json exit = c->wait_for("exit", &seen);
    EXPECT_EQ(exit["payload"]["code"], k.code) << k.script;
  }
}

TEST_F(Broker, FailedSpawnsAnswerErrorsAndTakeNoId) {
  auto c = client();
  EXPECT_EQ(spawn(*c), 1u);
  struct Case {
    Json payload;
    std::string prefix;
  };
  // The rows fail at two stages. A missing, mistyped or too large field is a bad payload, while a
  // well-formed request whose program or directory does not exist gets as far as the spawn itself.
  // 70000 is past the 65535 that a terminal size can hold.
  std::vector<Case> cases{
      {Json{{"program", "/no/such/program-vyr"},
            {"args", Json::array()},
            {"rows", 24},
            {"cols", 80}},
       "spawn failed: "},
      {Json{{"program", "sh"}, {"cols", 80}}, "bad spawn payload: "},
      {Json{{"program", "sh"}, {"rows", "24"}, {"cols", 80}}, "bad spawn payload: "},
      {Json{{"program", "sh"}, {"rows", 70000}, {"cols", 80}}, "bad spawn payload: "},
      {Json::array(), "bad spawn payload: "},
      {Json{{"program", "sh"}, {"rows", 24}, {"cols", 80}, {"cwd", "/no/such/dir-vyr"}},
       "spawn failed: "},
  };
  for (const Case& k : cases) {
    c->send("spawn", k.payload);
    std::string message = c->wait_for("error")["payload"]["message"];
    // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
    // rest of the message free.
    EXPECT_EQ(message.rfind(k.prefix, 0), 0u) << k.payload.dump() << " -> " << message;
  }
  // Six spawns failed since the first seat, and still the next id is 2.
  EXPECT_EQ(spawn(*c), 2u);
}

TEST_F(Broker, ABadOpeningEndsTheConnectionWithoutAnAnswer) {
  // The first frame must be a hello with a version of at least 1 and the role brain; the first
  // four rows each miss one part of that. The oversized length reads as 16777217 in either byte
  // order, one more than 16 MiB.
  std::vector<std::string> openings{
      envelope_frame("spawn", Json{{"program", "sh"}, {"rows", 24}, {"cols", 80}}),
      envelope_frame("hello", Json{{"protocol_version", 1}, {"role", "broker"}}),
      envelope_frame("hello", Json{{"protocol_version", 0}, {"role", "brain"}}),
      envelope_frame("hello", Json{{"role", "brain"}}),
      frame_of("{not json"),
      frame_of(""),
      std::string("\x01\x00\x00\x01", 4),  // a length just over 16 MiB
      std::string("\x00\x00", 2),          // a length cut short
  };
  for (const std::string& opening : openings) {
    auto c = client(/*hello=*/false);
    c->send_raw(opening);
    // A length prefix takes four bytes. With only two of them sent the broker cannot tell a slow
    // client from a finished one, so the client has to close.
    if (opening.size() < 4) c->close();
    auto got = c->next();
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["kind"], "<eof>") << got->dump();
  }
  // A newer protocol version from a brain is welcome.
  auto c = client(/*hello=*/false);
  c->send("hello", Json{{"protocol_version", 2}, {"role", "brain"}});
  EXPECT_EQ(sessions(*c), Json::array());
}

TEST_F(Broker, UnknownKindsAreAnsweredAndTheConnectionGoesOn) {
  auto c = client();
  struct Case {
    std::string kind;
    std::string message;
  };
  std::vector<Case> cases{
      {"Spawn", R"(unknown command kind "Spawn")"},
      {"", R"(unknown command kind "")"},
      {"spawn ", R"(unknown command kind "spawn ")"},
      {"viewer_evicted", R"(unknown command kind "viewer_evicted")"},
      {"x\"y\\z\n", R"(unknown command kind "x\"y\\z\n")"},
      {"\x1b[6n", R"(unknown command kind "\u{1b}[6n")"},
      {"a\xE2\x80\xA8\xE2\x80\x8B\xC2\xAD\xEF\xBB\xBF\xEE\x80\x80z",
       R"(unknown command kind "a\u{2028}\u{200b}\u{ad}\u{feff}\u{e000}z")"},
      {"caf\xC3\xA9", "unknown command kind \"caf\xC3\xA9\""},
  };
  for (const Case& k : cases) {
    c->send(k.kind, Json::object());
    EXPECT_EQ(c->wait_for("error")["payload"]["message"], k.message);
  }
  EXPECT_EQ(sessions(*c), Json::array());
}

TEST_F(Broker, NoFrameOverTheProtocolLimitIsWrittenAndTheConnectionGoesOn) {
  const std::size_t limit = proto::MAX_FRAME_LEN;
  // The reply to an unknown kind of n plain letters is this much longer than n.
  const std::size_t overhead =
      proto::encode_envelope(proto::error_envelope(proto::unknown_command_message("k"))).size() - 1;
  struct Case {
    const char* what;
    std::string kind;
    Json payload;
    bool answered;
  };
  std::vector<Case> cases;
  // The kind has limit - overhead letters and the reply adds overhead bytes around it, which makes
  // the encoded envelope exactly limit bytes long. The next case has one letter more and must go
  // unanswered.
  cases.push_back(
      {"a reply of exactly the limit", std::string(limit - overhead, 'k'), Json::object(), true});
  cases.push_back(
      {"a reply one byte over", std::string(limit - overhead + 1, 'k'), Json::object(), false});
  // Each quote is escaped twice on its way into the reply: four bytes out for one in.
  cases.push_back({"a kind of quotes", std::string(5 * 1024 * 1024, '"'), Json::object(), false});
  cases.push_back({"a kill with a huge text for an id", "kill",
                   Json{{"session_id", std::string(limit - 100, '7')}}, false});
  for (Case& k : cases) {
    // Each case gets a connection of its own, so the next message read below can only belong to
    // this case.
    auto c = client();
    c->send(k.kind, k.payload);
    if (k.answered) {
      // Reads the very next message instead of waiting for a kind, so that anything sent ahead of
      // the error fails the test.
      auto error = c->next();
      ASSERT_TRUE(error) << k.what;
      ASSERT_EQ((*error)["kind"], "error") << k.what;
      // Comparing the lengths is enough to show that the text was not cut, and a failure prints
      // two numbers instead of megabytes of letters.
      EXPECT_EQ((*error)["payload"]["message"].get<std::string>().size(),
                proto::unknown_command_message(k.kind).size())
          << k.what;
    }
    // Nothing stands in for a reply too large to send, and the connection still answers.
    c->send("sessions");
    // If the oversized reply had been replaced by a shorter error, that would arrive here first
    // and fail the check on the kind.
    auto next = c->next();
    ASSERT_TRUE(next) << k.what;
    EXPECT_EQ((*next)["kind"], "sessions-reply") << k.what;
  }
}

TEST_F(Broker, MalformedRequestsGetErrorsNotDisconnects) {
  auto c = client();
  struct Case {
    const char* kind;
    Json payload;
    std::string message;  // exact text, or a prefix ending in ": "
  };
  // The payload is checked in full before the session is looked up. Session 5 does not exist, yet
  // the subscribe with the intent "steal" is told of its bad payload; likewise input for session 7
  // with the base64 text "a" gets the base64 error, and only valid data gets as far as "no such
  // session 7".
  std::vector<Case> cases{
      {"kill", Json::object(), "bad kill payload: "},
      {"kill", Json{{"session_id", -1}}, "bad kill payload: "},
      {"kill", Json{{"session_id", 99}}, "no such session 99"},
      {"resize", Json{{"session_id", 99}, {"rows", 1}, {"cols", 1}}, "no such session 99"},
      {"resize", Json{{"session_id", 1}}, "bad resize payload: "},
      {"subscribe", Json{{"session_id", 5}, {"from_seq", 0}}, "no such session 5"},
      {"subscribe", Json{{"session_id", 5}, {"from_seq", 0}, {"intent", "steal"}},
       "bad subscribe payload: "},
      {"unsubscribe", Json{{"session_id", "x"}}, "bad unsubscribe payload: "},
      {"input", Json{{"session_id", 7}, {"data_b64", "aGk="}}, "no such session 7"},
      {"input", Json{{"session_id", 7}, {"data_b64", "a"}}, "bad input base64: "},
      {"input", Json{{"session_id", 7}}, "bad input payload: "},
      {"spawn", nullptr, "bad spawn payload: "},
  };
  for (const Case& k : cases) {
    c->send(k.kind, k.payload);
    std::string message = c->wait_for("error")["payload"]["message"];
    // The ending picks the kind of check: a message that ends in a colon and a space is a prefix
    // with a free tail, and anything else must match whole.
    if (k.message.ends_with(": ")) {
      EXPECT_EQ(message.rfind(k.message, 0), 0u) << k.kind << " " << message;
    } else {
      EXPECT_EQ(message, k.message) << k.kind;
    }
  }
  // An unsubscribe from a seat that does not exist is answered by nothing at all.
  c->send("unsubscribe", Json{{"session_id", 12345}});
  EXPECT_EQ(sessions(*c), Json::array());
}

TEST_F(Broker, UnreadableFramesEndOnlyTheirOwnConnection) {
  auto a = client();
  std::uint64_t sid = spawn(*a);
  // The brackets balance, so this is valid JSON 300 levels deep and only its depth can be the
  // reason to refuse it.
  std::string deep(300, '[');
  deep += std::string(300, ']');
  // Unlike an unknown kind or a bad payload, these cannot be read as an envelope at all: nested
  // too deeply, not UTF-8, a repeated key, a number for the kind, and a length of 4294967295. The
  // answer is the end of the connection, not an error.
  std::vector<std::string> poison{
      frame_of(R"({"protocol_version":1,"kind":"kill","payload":)" + deep + "}"),
      frame_of("\xff\xfe not utf-8"),
      frame_of(R"({"protocol_version":1,"kind":"kill","kind":"spawn","payload":{}})"),
      frame_of(R"({"protocol_version":1,"kind":7,"payload":{}})"),
      std::string("\xff\xff\xff\xff", 4),
  };
  // Each row spoils a new connection while the first one stays open with its shell running.
  for (const std::string& bytes : poison) {
    auto b = client();
    b->send_raw(bytes);
    auto got = b->next();
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["kind"], "<eof>") << got->dump();
  }
  type(*a, sid, "echo still $((40+2))\n");
  a->wait_output("still 42");
}

TEST_F(Broker, ShortLivedSeatsAllLeaveTheTable) {
  auto c = client();
  constexpr int kSeats = 200;
  // All 200 requests go out before any reply is read, so many seats start and end at the same
  // time.
  for (int i = 0; i < kSeats; ++i) {
    c->send("spawn",
            Json{{"program", "sh"}, {"args", {"-c", "exit 0"}}, {"rows", 24}, {"cols", 80}});
  }
  int spawned = 0;
  int exited = 0;
  // Replies of different seats mix freely, and a seat's exit may come before its "spawned", so the
  // two are counted apart instead of being matched in pairs.
  while (spawned < kSeats || exited < kSeats) {
    auto got = c->next();
    ASSERT_TRUE(got) << "spawned " << spawned << " exited " << exited;
    ASSERT_NE((*got)["kind"], "error") << got->dump();
    if ((*got)["kind"] == "spawned") ++spawned;
    if ((*got)["kind"] == "exit") ++exited;
  }
  // A seat leaves the table before its exit is announced.
  EXPECT_EQ(sessions(*c), Json::array());
}

TEST_F(Broker, AControllerThatStopsReadingDelaysNoOneElsesExit) {
  auto stuck = client();
  // Reading stops before the spawn, so the output of this client's own seat piles up in its socket
  // from the start.
  stuck->pause_reading();
  stuck->send("spawn", Json{{"program", "sh"},
                            {"args",
                             {"-c",
                              "while :; do head -c 16384 /dev/zero | tr '\\0' y; echo; "
                              "sleep 0.01; done"}},
                            {"rows", 24},
                            {"cols", 80}});
  auto watcher = client();
  // The stuck client's seat is session 1; watch it and wait until its controller's socket
  // must be full: far more output than a socket buffer holds has gone by.
  while (sessions(*watcher).empty()) {
  }
  // The stuck client cannot report its id, but it made the first spawn on a fresh broker, so its
  // seat is 1. Joining as a viewer leaves the control with the stuck client.
  watcher->send("subscribe", Json{{"session_id", 1}, {"from_seq", 0}, {"intent", "viewer"}});
  watcher->wait_for("subscribed");
  // Paced so that this watcher keeps up while the stuck client's socket fills: several
  // times what a local socket buffers.
  while (watcher->output_text().size() < 1'500'000) ASSERT_TRUE(watcher->next());
  auto other = client();
  std::uint64_t mine = spawn(*other);
  auto start = std::chrono::steady_clock::now();
  // The stuck seat is killed first. If its exit were written to one client after another, the
  // stuck client would hold up the watcher's copy and maybe the second kill as well.
  other->send("kill", Json{{"session_id", 1}});
  other->send("kill", Json{{"session_id", mine}});
  other->wait_for("exit");
  Json exit;
  // Passes over the exit of any other seat, should the watcher be told of it.
  do {
    exit = watcher->wait_for("exit");
  } while (exit["payload"]["session_id"] != 1);
  auto took = std::chrono::steady_clock::now() - start;
  // The stuck client's write bound is what a serial announcement would wait for.
  EXPECT_LT(took, kConnWriteLimit / 2);
  EXPECT_EQ(sessions(*other), Json::array());
}

TEST_F(Broker, NetworkRequestsWithoutAHostAnswerThatNetworkingIsOff) {
  auto c = client();
  c->send("net-status");
  EXPECT_EQ(c->wait_for("net-status-reply")["payload"],
            (Json{{"enabled", false}, {"addr", nullptr}, {"conn_count", 0}}));
  const std::string disabled_long = "net disabled: this broker was bound without a network host";
  struct Case {
    const char* kind;
    Json payload;
    std::string message;
  };
  // As in the requests above, the payload is checked first: a net-dial without an address is a bad
  // payload even though networking is off. Dialling and pairing requests get the long message,
  // stream and presence requests the short one.
  std::vector<Case> cases{
      {"net-dial", Json{{"addr", Json::object()}}, disabled_long},
      {"net-dial", Json{{"addr", "anything"}, {"op_id", 4}}, disabled_long},
      {"net-dial", Json::object(), "bad net-dial payload: "},
      {"net-dial-loopback", nullptr, disabled_long},
      {"pair-join", Json{{"subnet", "s"}, {"code", "123456"}}, disabled_long},
      {"pair-join", Json{{"subnet", "s"}}, "bad pair-join payload: "},
      {"net-stream-open", Json{{"conn_id", 1}}, "net disabled"},
      {"net-stream-open", Json{{"conn_id", "one"}}, "bad net-stream-open payload: "},
      {"net-stream-send", Json{{"stream_id", 1}, {"data_b64", "aGk="}}, "net disabled"},
      {"net-stream-send", Json{{"stream_id", 1}, {"data_b64", "a"}},
       "bad net-stream-send base64: "},
      {"net-stream-send", Json{{"data_b64", "aGk="}}, "bad net-stream-send payload: "},
      {"net-streams", nullptr, "net disabled"},
      {"net-stream-subscribe", Json{{"stream_id", 1}, {"from_seq", 0}}, "net disabled"},
      {"net-stream-subscribe", Json{{"stream_id", 1}}, "bad net-stream-subscribe payload: "},
      {"net-presence-subscribe", Json{{"from_seq", 0}}, "net disabled"},
      {"net-presence-subscribe", Json::object(), "bad net-presence-subscribe payload: "},
  };
  for (const Case& k : cases) {
    c->send(k.kind, k.payload);
    std::string message = c->wait_for("error")["payload"]["message"];
    if (k.message.ends_with(": ")) {
      EXPECT_EQ(message.rfind(k.message, 0), 0u) << k.kind << " " << message;
    } else {
      EXPECT_EQ(message, k.message) << k.kind;
    }
  }
  // A restart request is answered with a refusal in its own reply kind, not with an error.
  c->send("brain-restart");
  EXPECT_EQ(c->wait_for("brain-restarted")["payload"], (Json{{"honored", false}}));
}

TEST(Frame, ABodyOverTheProtocolLimitGivesAnEmptyFrame) {
  const std::size_t limit = proto::MAX_FRAME_LEN;
  struct Case {
    std::size_t body;
    bool kept;
  };
  // The limit counts the body alone: a body of exactly limit bytes is kept, and its frame is four
  // bytes longer because of the length prefix. An empty body still gives a frame of four bytes, so
  // an empty frame can only mean a refused body.
  for (const Case& k : {Case{0, true}, Case{limit, true}, Case{limit + 1, false}}) {
    Frame frame = Frame::of_body(std::string(k.body, 'x'));
    EXPECT_EQ(frame.empty(), !k.kept) << k.body;
    if (k.kept) {
      EXPECT_EQ(frame.size(), k.body + 4);
    }
  }
  // Base64 makes four bytes of three: the largest chunk whose event fits, and one more.
  const std::size_t fits = (limit - 100) / 4 * 3;
  // The first fits bytes encode to at most limit - 100 characters, which leaves 100 for the JSON
  // around them. The 300 further bytes add 400 characters, so the base64 text alone is over the
  // limit.
  std::vector<std::byte> chunk(fits + 300);
  EXPECT_FALSE(output_frame(1, 0, std::span(chunk).first(fits)).empty());
  EXPECT_TRUE(output_frame(1, 0, chunk).empty());
}

// Frames carved in a row go out as one run of their own bytes; whatever the run looks like
// (small frames with blocks of their own, a block boundary, an empty frame), what is written
// is every frame's bytes in order, and an arena's copy never hands out bytes twice.
TEST(FrameArena, ARunOfFramesIsWrittenAsTheirBytesInOrder) {
  struct Case {
    const char* name;
    std::vector<std::size_t> chunks;  // chunk lengths, in order
    bool alternate;                   // frames carved by turns from an arena and its copy
    bool in_place;                    // written from the frames' own memory, not copied
  };
  // A chunk of 4096 bytes becomes 5464 base64 characters, so the 70 chunks need more than 380,000
  // bytes and cannot share one block. Only runs that lie in memory without a gap can be written in
  // place; the others have to be gathered in scratch.
  const std::vector<Case> cases{
      {"one frame", {4096}, false, true},
      {"a run within one block", {4096, 4096, 2000}, false, true},
      {"a run across a block boundary", std::vector<std::size_t>(70, 4096), false, false},
      {"small frames between large ones", {10, 4096, 1, 4096, 4096, 0, 200}, false, false},
      {"a frame larger than a block", {4096, 8192 * 40, 4096}, false, false},
      {"an arena and its copy by turns", std::vector<std::size_t>(20, 4096), true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FrameArena arena;
    FrameArena copy(arena);
    std::vector<Frame> frames;
    std::string expected;
    for (std::size_t i = 0; i < k.chunks.size(); ++i) {
      // The letter and the sequence number both change with i, so a frame that is missing, swapped
      // or overwritten changes the joined bytes.
      std::string text(k.chunks[i], static_cast<char>('a' + i % 26));
      auto bytes = std::as_bytes(std::span(text));
      // In the alternating case even frames come from the arena and odd ones from its copy. If
      // both carved from the same free space, a later frame would overwrite an earlier one.
      frames.push_back(output_frame(5, i, bytes, k.alternate && i % 2 == 1 ? copy : arena));
      Frame plain = output_frame(5, i, bytes);
      expected.append(reinterpret_cast<const char*>(plain.bytes().data()), plain.size());
    }
    // The joined view may point into this string, so it has to stay alive and unchanged while
    // joined is in use.
    std::string scratch;
    auto joined = join_frames(frames, scratch);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(joined.data()), joined.size()), expected);
    // Equal start addresses mean that the run was handed on from the frames' own memory; a
    // different address means it was copied.
    EXPECT_EQ(joined.data() == frames.front().bytes().data(), k.in_place);
  }
}

TEST(OutputFrame, IsTheProtocolEncodersFrameByteForByte) {
  struct Case {
    std::uint64_t session;
    std::uint64_t seq;
    std::string bytes;
  };
  // Lengths 0 to 3 go through each form of base64 padding: none, two signs, one, none. The largest
  // ids test twenty-digit numbers. The explicit 6 keeps the bytes after the NUL, and the FB bytes
  // encode to +/v7, which uses the last two characters of the alphabet.
  std::vector<Case> cases{
      {1, 0, ""},
      {1, 1, "a"},
      {2, 2, "ab"},
      {3, 3, "abc"},
      {18446744073709551615ull, 18446744073709551615ull, std::string("\0\xff\x80\"\\\n", 6)},
      {42, 7, std::string(8192, '\xfb')},
  };
  for (const Case& k : cases) {
    auto bytes = std::as_bytes(std::span(k.bytes));
    Frame fast = output_frame(k.session, k.seq, bytes);
    Frame slow = Frame::of(proto::output_envelope(k.session, k.seq, bytes));
    EXPECT_EQ(std::string(fast.body()), std::string(slow.body())) << k.bytes.size();
    // Must stop the test on a difference, since std::equal below reads as many bytes from the slow
    // frame as the fast one has.
    ASSERT_EQ(fast.size(), slow.size());
    EXPECT_TRUE(std::equal(fast.bytes().begin(), fast.bytes().end(), slow.bytes().begin()));
  }
}

}  // namespace
}  // namespace vyr::broker::testing
