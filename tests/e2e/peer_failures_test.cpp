// What a node does when its peer stops, dies, or loses its link, and what a node keeps
// (and does not) across its own restart; and how both programs end. A stopped peer, a link
// set down and SIGTERM are POSIX's alone: Windows builds none of those cases.
#if !defined(_WIN32)
#include <signal.h>
#endif

#include "e2e/e2e_fixture.h"

namespace vyr::e2e::testing {
namespace {

struct Pair {
  NodeFiles fa, fb;
  Pair() {
    write_subnet(fa.home.path(), "lab", 0x10);
    write_subnet(fb.home.path(), "lab", 0x10);
  }
};

#if !defined(_WIN32)
std::string bound_text(std::chrono::milliseconds bound) {
  return "broker QUIC op exceeded the " + std::to_string(bound.count() / 1000) +
         "s bound (peer unresponsive) — failing as an ordinary per-peer error";
}

TEST(StoppedPeer, SendAndDialFailWithTheBoundTextWhileTheBrokerServesOthers) {
  static_assert(kShortOpBound.count() % 1000 == 0, "bound_text writes whole seconds");
  Pair files;
  Node a(files.fa, Place{}, NodeOptions{.op_bound = kShortOpBound});
  Node b(files.fb, Place{});
  auto ca = a.client();
  const Json dialed = dial(*ca, b.addr());
  ca->send("net-stream-open", Json{{"conn_id", dialed["conn_id"]}});
  const std::uint64_t stream =
      ca->wait_for("net-stream-opened")["payload"]["stream_id"].get<std::uint64_t>();

  send_signal(b.proc(), SIGSTOP);
  // More than the peer's window and our send buffer hold: the send has to wait on the
  // stopped peer's acknowledgements.
  constexpr std::size_t kBeyondWindows = 3u << 20;
  send_bytes(*ca, stream, payload(kBeyondWindows, 1));
  auto other = a.client();
  EXPECT_EQ(status(*other)["conn_count"], 1);
  EXPECT_EQ(error_of(*ca), bound_text(kShortOpBound));

  ca->send("net-dial", Json{{"addr", b.addr()}});
  EXPECT_EQ(status(*other)["enabled"], true);
  EXPECT_EQ(error_of(*ca), bound_text(kShortOpBound));
  EXPECT_EQ(status(*ca)["conn_count"], 1);
}
#endif

// How long past the idle timeout a disconnect may take to be seen: the timer's slack and
// a loaded machine, far below the daemon's own idle timeout.
constexpr auto kIdleSlack = 5s;

// A peer that goes away without a word: the idle timeout ends the connection on the side
// that is left, which announces it.
using PeerGone = OverLink;

TEST_P(PeerGone, AKilledPeerIsAnnouncedDisconnectedWithinTheIdleTimeout) {
  Pair files;
  Node a(files.fa, place(0), NodeOptions{.idle = kShortIdle});
  Node b(files.fb, place(1), NodeOptions{.idle = kShortIdle});
  auto watch = a.client();
  watch->send("net-presence-subscribe", Json{{"from_seq", 0}});
  auto ca = a.client();
  const Json dialed = dial(*ca, b.addr());
  EXPECT_EQ(presence(*watch)["kind"], "connected");

  b.proc().kill();

  const Json gone =
      watch->wait_for("net-presence-event", nullptr, kShortIdle + kIdleSlack)["payload"];
  EXPECT_EQ(gone["kind"], "disconnected");
  EXPECT_EQ(gone["conn_id"], dialed["conn_id"]);
  EXPECT_EQ(gone["remote_id_hex"], b.id());
  EXPECT_EQ(status(*ca)["conn_count"], 0);
}

INSTANTIATE_TEST_SUITE_P(Links, PeerGone, links(), link_name);

#if !defined(_WIN32)
TEST(LinkDown, ALinkSetDownDisconnectsBothSides) {
  if (auto why = namespaces_unavailable()) GTEST_SKIP() << *why;
  Namespaces ns;
  ASSERT_FALSE(ns.error()) << *ns.error();
  Pair files;
  Node a(files.fa, Place{ns.name(0), Namespaces::kAddrs[0]}, NodeOptions{.idle = kShortIdle});
  Node b(files.fb, Place{ns.name(1), Namespaces::kAddrs[1]}, NodeOptions{.idle = kShortIdle});
  auto watch_a = a.client();
  auto watch_b = b.client();
  watch_a->send("net-presence-subscribe", Json{{"from_seq", 0}});
  watch_b->send("net-presence-subscribe", Json{{"from_seq", 0}});
  auto ca = a.client();
  (void)dial(*ca, b.addr());
  EXPECT_EQ(presence(*watch_a)["kind"], "connected");
  EXPECT_EQ(presence(*watch_b)["kind"], "connected");

  ASSERT_FALSE(ns.set_link(1, false));

  for (TestClient* watch : {watch_a.get(), watch_b.get()}) {
    const Json gone =
        watch->wait_for("net-presence-event", nullptr, kShortIdle + kIdleSlack)["payload"];
    EXPECT_EQ(gone["kind"], "disconnected");
  }
}
#endif

TEST(Restart, ARepeatedDialOpIdAfterARestartIsRefusedAndDialsNothing) {
  Pair files;
  Node b(files.fb, Place{}, NodeOptions{.idle = kShortIdle});
  auto watch_b = b.client();
  watch_b->send("net-presence-subscribe", Json{{"from_seq", 0}});
  std::string first_id;
  {
    Node a(files.fa, Place{}, NodeOptions{.idle = kShortIdle});
    first_id = a.id();
    auto ca = a.client();
    EXPECT_EQ(dial(*ca, b.addr(), 9)["applied_now"], true);
    EXPECT_EQ(presence(*watch_b)["kind"], "connected");
    ca.reset();
    a.proc().close_input();
    ASSERT_EQ(a.proc().wait_exit(kExitWait), 0);
  }
  EXPECT_EQ(
      watch_b->wait_for("net-presence-event", nullptr, kShortIdle + kIdleSlack)["payload"]["kind"],
      "disconnected");

  // The same home, journal and socket: the journal knows op 9, the new host holds nothing.
  Node a(files.fa, Place{}, NodeOptions{.idle = kShortIdle});
  EXPECT_EQ(a.id(), first_id);
  auto ca = a.client();
  ca->send("net-dial", Json{{"addr", b.addr()}, {"op_id", 9}});
  EXPECT_EQ(error_of(*ca),
            "net-dial op already applied but its connection is no longer held (broker "
            "restarted); retry with a fresh op_id");
  EXPECT_EQ(status(*ca)["conn_count"], 0);

  // A fresh op id dials, and the peer sees that one connection only.
  EXPECT_EQ(dial(*ca, b.addr(), 10)["applied_now"], true);
  const Json again = presence(*watch_b);
  EXPECT_EQ(again["kind"], "connected");
  EXPECT_EQ(again["remote_id_hex"], first_id);
  auto cb = b.client();
  EXPECT_EQ(status(*cb)["conn_count"], 1);
}

// A journalled send that was answered is in the peer's hands: the sender killed right after
// the answer loses none of it, though most of its bytes were still in flight when they had
// all been handed to the stream, and its end included: the peer reads the stream's end while
// the connection to the dead sender still stands (a dead connection's end, which would
// also end the stream, comes only with the peer's idle timeout, far past the waits here).
TEST(Restart, AJournalledSendAnsweredBeforeASigkillIsWholeAtThePeer) {
  constexpr std::size_t kMostOfASendBuffer = 900u << 10;
  // A connection's idle timeout is the shorter of its two sides': both are set.
  constexpr auto kIdle = 120s;
  constexpr auto kEventWait = 20s;
  static_assert(kEventWait * 3 <= kIdle, "the end must come well inside the idle timeout");
  for (unsigned round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Pair files;
    Node b(files.fb, Place{}, NodeOptions{.idle = kIdle});
    Node a(files.fa, Place{}, NodeOptions{.idle = kIdle});
    auto ca = a.client();
    ca->send("net-stream-open", Json{{"conn_id", dial(*ca, b.addr())["conn_id"]}});
    const std::uint64_t stream = ca->wait_for("net-stream-opened")["payload"]["stream_id"];
    send_bytes(*ca, stream, "<");
    auto cb = b.client();
    const std::uint64_t theirs = peer_stream(*cb)["stream_id"];
    subscribe_stream(*cb, theirs);
    EXPECT_EQ(data_of(cb->wait_for("net-stream-data"), theirs, 0), "<");

    const std::string bulk = payload(kMostOfASendBuffer, round);
    ca->send("net-stream-send",
             Json{{"stream_id", stream}, {"data_b64", b64(bulk)}, {"finish", true}, {"op_id", 1}});
    EXPECT_EQ(ca->wait_for("net-sent")["payload"]["applied_now"], true);
    a.proc().kill();

    std::string got;
    for (std::uint64_t seq = 1;; ++seq) {
      std::optional<Json> e = cb->next(kEventWait);
      ASSERT_TRUE(e) << "the stream did not end while the connection stood: its end was lost";
      if ((*e)["kind"] == "net-stream-eof") break;
      got += data_of(*e, theirs, seq);
    }
    EXPECT_EQ(status(*cb)["conn_count"], 1) << "the stream ended with its connection";
    EXPECT_EQ(got.size(), bulk.size());
    EXPECT_TRUE(got == bulk) << "the peer holds other bytes than were sent";
  }
}

bool empty_dir(const std::filesystem::path& dir) {
  return std::filesystem::directory_iterator(dir) == std::filesystem::directory_iterator();
}

TEST(Programs, EachEndsWithZeroOnSigtermOrTheEndOfItsInputAndWithdrawsItsAddress) {
  struct Case {
    const char* what;
    bool holder;
    void (*end)(ChildProc&);
  };
  const Case cases[] = {
    {"node, end of input", false, close_input},
    {"seed holder, end of input", true, close_input},
#if !defined(_WIN32)
    {"node, SIGTERM", false, send_sigterm},
    {"seed holder, SIGTERM", true, send_sigterm},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NodeFiles files;
    write_subnet(files.home.path(), "lab", 0x10);
    std::optional<Node> node;
    std::optional<Holder> holder;
    ChildProc* proc = nullptr;
    std::filesystem::path lookup;
    if (c.holder) {
      holder.emplace(files.home.path(), Place{}, "lab", "123456");
      proc = &holder->proc();
      lookup = holder->lookup_dir();
    } else {
      node.emplace(files, Place{});
      proc = &node->proc();
      lookup = files.lookup.path();
    }
    EXPECT_FALSE(empty_dir(lookup));

    c.end(*proc);

    EXPECT_EQ(proc->wait_exit(kExitWait), 0);
    EXPECT_TRUE(empty_dir(lookup));
  }
}

}  // namespace
}  // namespace vyr::e2e::testing
