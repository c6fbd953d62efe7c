// A node's own connections and its peers: a node that stops cleanly is seen gone at once,
// and a node that died holding connections, or that dials one peer past its share, is never
// shut out by them. The idle timeout is long here, so only a close that went out can explain
// a disconnect, and only a connection that was replaced can explain a dial that gets in.
#if !defined(_WIN32)
#include <signal.h>
#endif

#include "e2e/e2e_fixture.h"
#include "net/quic_endpoint.h"
#include "support/eventually.h"

namespace vyr::e2e::testing {
namespace {

using vyr::testing::eventually;

// Far longer than any wait below: a connection ended within it was ended by a close.
constexpr auto kLongIdle = 30s;
// Connections one peer may hold at another.
const std::size_t kShare = net::QuicTuning{}.max_connections_per_peer;

struct Pair {
  NodeFiles fa, fb;
  Pair() {
    write_subnet(fa.home.path(), "lab", 0x10);
    write_subnet(fb.home.path(), "lab", 0x10);
  }
};

// The answer to a dial: "net-dialed", or the error that refused it.
Json try_dial(TestClient& c, const Json& addr) {
  c.send("net-dial", Json{{"addr", addr}});
  return c.next().value();
}

std::uint64_t conn_count(const Node& node) {
  auto c = node.client();
  return status(*c)["conn_count"].get<std::uint64_t>();
}

// A node that stops cleanly, whichever side dialled, tells its peer before it exits: the
// peer announces it disconnected and frees its place at once.
TEST(CleanStop, APeerSeesANodeThatStopsCleanlyGoneAtOnce) {
  struct Case {
    const char* what;
    bool dialler_stops;
    void (*end)(ChildProc&);
  };
  const Case cases[] = {
    {"the dialler, end of input", true, close_input},
    {"the acceptor, end of input", false, close_input},
#if !defined(_WIN32)
    {"the dialler, SIGTERM", true, send_sigterm},
    {"the acceptor, SIGTERM", false, send_sigterm},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair files;
    Node a(files.fa, Place{}, NodeOptions{.idle = kLongIdle});
    Node b(files.fb, Place{}, NodeOptions{.idle = kLongIdle});
    Node& stopping = c.dialler_stops ? a : b;
    Node& staying = c.dialler_stops ? b : a;
    auto watch = staying.client();
    watch->send("net-presence-subscribe", Json{{"from_seq", 0}});
    {
      auto ca = a.client();
      (void)dial(*ca, b.addr());
    }
    ASSERT_EQ(presence(*watch)["kind"], "connected");

    c.end(stopping.proc());
    ASSERT_EQ(stopping.proc().wait_exit(kExitWait), 0);

    const Json gone = watch->wait_for("net-presence-event", nullptr, kLongIdle / 2)["payload"];
    EXPECT_EQ(gone["kind"], "disconnected");
    EXPECT_EQ(conn_count(staying), 0u);
  }
}

// A node SIGKILLed while it held its whole share of a peer's connections, restarted with the
// same home, dials that peer again at once: the peer still holds the dead connections, and
// the new one takes the place of one of them. Before it died, every one of its dials past
// the share got in the same way.
TEST(Restart, ANodeKilledHoldingItsWholeShareDialsItsPeerAgainAtOnce) {
  Pair files;
  Node b(files.fb, Place{}, NodeOptions{.idle = kLongIdle});
  std::string first_id;
  {
    Node a(files.fa, Place{}, NodeOptions{.idle = kLongIdle});
    first_id = a.id();
    auto ca = a.client();
    for (std::size_t i = 0; i < kShare + 4; ++i) {
      const Json dialed = try_dial(*ca, b.addr());
      ASSERT_EQ(dialed["kind"], "net-dialed") << i << ": " << dialed.dump();
    }
    EXPECT_TRUE(eventually([&] { return conn_count(b) == kShare; })) << conn_count(b);
    EXPECT_TRUE(eventually([&] { return conn_count(a) == kShare; })) << conn_count(a);
    a.proc().kill();
    (void)a.proc().wait_exit(kExitWait);
  }
  EXPECT_EQ(conn_count(b), kShare) << "the dead connections were ended before the restart";

  Node a(files.fa, Place{}, NodeOptions{.idle = kLongIdle});
  ASSERT_EQ(a.id(), first_id);
  auto ca = a.client();
  const Json dialed = try_dial(*ca, b.addr());
  ASSERT_EQ(dialed["kind"], "net-dialed") << dialed.dump();
  EXPECT_EQ(dialed["payload"]["remote_id_hex"], b.id());
  EXPECT_TRUE(eventually([&] { return conn_count(b) == kShare; })) << conn_count(b);
}

}  // namespace
}  // namespace vyr::e2e::testing
