// The QUIC endpoint on loopback: real sockets, real handshakes, several endpoints in one
// process on a four-thread run time, and a peer in a child process killed mid-stream.
#include "net/quic_endpoint.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/runtime.h"
#include "net/quic_testing.h"
#include "net/support/loopback_relay.h"
#include "platform/piped_child.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include "platform/udp_socket.h"
#include "store/identity.h"
#include "support/bytes.h"
#include "support/child_helper.h"
#include "support/eventually.h"
#include "support/keys.h"

namespace vyr::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Bytes = std::vector<std::uint8_t>;
using vyr::testing::bytes_of;
using vyr::testing::eventually;
using vyr::testing::signing_key_of;

EndpointId id_of(std::uint8_t fill) {
  return signing_key_of(fill).verifying_key();
}

// The loopback address at `port`.
IpSocketAddr loopback(std::uint16_t port) {
  return IpSocketAddr{false, {127, 0, 0, 1}, port};
}

// Reads until the end of the stream.
Task<Result<Bytes>> read_to_end(RecvStream& s) {
  Bytes out;
  std::array<std::uint8_t, 65536> buf;
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

Task<Status> write_and_finish(SendStream& s, const Bytes& data) {
  if (auto st = co_await s.write_all(data); !st) co_return st;
  co_return co_await s.finish();
}

// An acceptor that echoes every stream of every connection until the connection ends.
Task<void> echo_server(EndpointPtr ep, std::string protocol) {
  for (;;) {
    auto conn = co_await ep->accept(protocol);
    if (!conn) co_return;
    auto serve = [](ConnectionPtr c) -> Task<void> {
      for (;;) {
        auto s = co_await c->accept_bidirectional();
        if (!s) co_return;
        auto data = co_await read_to_end(*s->recv);
        if (!data) continue;
        (void)co_await write_and_finish(*s->send, *data);
      }
    };
    asio::co_spawn(co_await asio::this_coro::executor, serve(*conn), asio::detached);
  }
}

class QuicEndpointTest : public ::testing::Test {
 protected:
  // Loopback, every protocol, a short handshake bound; tuned by `tuning`.
  struct Setup {
    EndpointOptions options;
    QuicTuning tuning;
  };
  Setup quick() {
    Setup s;
    s.options.bind_addrs = {"127.0.0.1:0"};
    s.options.accept_protocols = {std::string(kMeshProtocol), std::string(kPairProtocol),
                                  std::string(kPairMeetProtocol)};
    s.options.handshake_bound = 2s;
    return s;
  }

  EndpointPtr bind(std::uint8_t key, Setup setup) {
    auto ep = bind_quic_endpoint(rt_.executor(), signing_key_of(key), std::move(setup.options),
                                 std::move(setup.tuning));
    EXPECT_TRUE(ep.has_value()) << ep.error().text();
    if (ep) bound_.push_back(*ep);
    return ep ? *ep : nullptr;
  }
  EndpointPtr bind(std::uint8_t key) { return bind(key, quick()); }

  // The run time must outlive its endpoints: a task parked in an accept holds its endpoint,
  // and that endpoint holds the parked task, until a close fails the accept. So every
  // endpoint is closed, and gone, before the workers stop.
  void TearDown() override {
    for (auto& weak : bound_) {
      if (auto ep = weak.lock()) ep->close();
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto all_gone = [&] {
      return std::all_of(bound_.begin(), bound_.end(), [](auto& w) { return w.expired(); });
    };
    while (!all_gone() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(all_gone()) << "an endpoint outlived its test";
  }

  void serve_echo(EndpointPtr ep, std::string_view protocol = kMeshProtocol) {
    asio::co_spawn(rt_.executor(), echo_server(std::move(ep), std::string(protocol)),
                   asio::detached);
  }

  // Runs a task on the run time and waits for it here, within a generous bound.
  template <class T>
  T run(Task<T> work) {
    auto f = asio::co_spawn(rt_.executor(), std::move(work), asio::use_future);
    if (f.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "timed out";
      std::abort();
    }
    return f.get();
  }

  ConnectionPtr dial(const EndpointPtr& from, const EndpointPtr& to,
                     std::string_view protocol = kMeshProtocol) {
    auto conn = run(from->connect(to->local_addr(), std::string(protocol)));
    EXPECT_TRUE(conn) << conn.error().text();
    return conn ? *conn : nullptr;
  }

  // A connection dialled from `from` and the one `to` accepted for it.
  std::pair<ConnectionPtr, ConnectionPtr> connect_pair(const EndpointPtr& from,
                                                       const EndpointPtr& to,
                                                       std::string_view protocol = kMeshProtocol) {
    return connect_pair_at(from, to, to->local_addr(), protocol);
  }
  // The same through `relay`, which stands between the two.
  std::pair<ConnectionPtr, ConnectionPtr> connect_pair_via(const EndpointPtr& from,
                                                           const EndpointPtr& to,
                                                           const LoopbackRelay& relay) {
    EndpointAddr via_relay{to->id(), {}};
    via_relay.addrs.insert(loopback(relay.port()));
    return connect_pair_at(from, to, via_relay, kMeshProtocol);
  }
  // A stream opened through `relay`, with both connections held: either's last handle would
  // close the connection.
  struct RelayedStream {
    ConnectionPtr conn;
    ConnectionPtr theirs;
    BiStream stream;
  };
  std::optional<RelayedStream> stream_via(const EndpointPtr& from, const EndpointPtr& to,
                                          const LoopbackRelay& relay) {
    auto [conn, theirs] = connect_pair_via(from, to, relay);
    if (!conn || !theirs) return std::nullopt;
    auto stream = run(conn->open_bidirectional());
    if (!stream) return std::nullopt;
    return RelayedStream{conn, theirs, std::move(*stream)};
  }
  std::pair<ConnectionPtr, ConnectionPtr> connect_pair_at(const EndpointPtr& from,
                                                          const EndpointPtr& to,
                                                          const EndpointAddr& at,
                                                          std::string_view protocol) {
    auto accepted =
        std::async(std::launch::async, [&] { return run(to->accept(std::string(protocol))); });
    auto conn = run(from->connect(at, std::string(protocol)));
    EXPECT_TRUE(conn) << conn.error().text();
    auto theirs = accepted.get();
    EXPECT_TRUE(theirs) << theirs.error().text();
    return {conn ? *conn : nullptr, theirs ? *theirs : nullptr};
  }

  // A stream opened from `from` and accepted by `to` after its first bytes, `first`; both
  // connections are held, as dropping one's last handle closes it.
  struct SeenStream {
    ConnectionPtr conn;
    BiStream mine;
    BiStream theirs;
    ConnectionPtr peer_conn;
  };
  std::optional<SeenStream> stream_both_sides_see(const EndpointPtr& from, const EndpointPtr& to,
                                                  std::string_view first) {
    auto [conn, theirs] = connect_pair(from, to);
    if (!conn || !theirs) return std::nullopt;
    auto mine = run(conn->open_bidirectional());
    if (!mine || !run(mine->send->write_all(bytes_of(first)))) return std::nullopt;
    auto accepted = run(theirs->accept_bidirectional());
    if (!accepted) return std::nullopt;
    return SeenStream{conn, std::move(*mine), std::move(*accepted), theirs};
  }

  Runtime rt_{4};
  std::vector<std::weak_ptr<Endpoint>> bound_;
};

TEST_F(QuicEndpointTest, DialerAndAcceptorLearnEachOthersIdAndEchoAStream) {
  EndpointPtr a = bind(1), b = bind(2);
  EXPECT_EQ(a->id(), id_of(1));
  serve_echo(b);
  ConnectionPtr conn = dial(a, b);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->remote_id(), b->id());
  EXPECT_EQ(conn->protocol(), kMeshProtocol);
  EXPECT_EQ(conn->remote_addr(), b->local_addr());
  EXPECT_FALSE(conn->close_info());

  auto reply = run([](ConnectionPtr c) -> Task<Result<Bytes>> {
    auto s = co_await c->open_bidirectional();
    if (!s) co_return std::unexpected(s.error());
    if (auto st = co_await write_and_finish(*s->send, bytes_of("hello")); !st)
      co_return std::unexpected(st.error());
    co_return co_await read_to_end(*s->recv);
  }(conn));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(*reply, bytes_of("hello"));
}

TEST_F(QuicEndpointTest, LocalAddressNamesTheBoundPortNeverAWildcard) {
  Setup s = quick();
  s.options.bind_addrs = {"0.0.0.0:0"};
  EndpointPtr a = bind(1, s);
  const EndpointAddr own = a->local_addr();
  EXPECT_EQ(own.id, a->id());
  ASSERT_FALSE(own.addrs.empty());
  for (const TransportAddr& t : own.addrs) {
    const auto* ip = std::get_if<IpSocketAddr>(&t);
    ASSERT_TRUE(ip);
    EXPECT_NE(ip->port, 0);
    EXPECT_FALSE(ip->bytes[0] == 0 && ip->bytes[1] == 0 && ip->bytes[2] == 0 && ip->bytes[3] == 0);
  }
  // And a wildcard-bound endpoint still dials and is dialled on its real addresses.
  EndpointPtr b = bind(2);
  serve_echo(b);
  ASSERT_TRUE(dial(a, b));
  serve_echo(a);
  const std::uint16_t port = std::get<IpSocketAddr>(*own.addrs.begin()).port;
  auto back = run(b->connect({a->id(), {loopback(port)}}, std::string(kMeshProtocol)));
  EXPECT_TRUE(back) << back.error().text();
}

TEST_F(QuicEndpointTest, AcceptorLearnsTheDialersIdAndEitherSideOpensStreams) {
  EndpointPtr a = bind(1), b = bind(2);
  auto [conn, theirs] = connect_pair(a, b, kPairProtocol);
  ASSERT_TRUE(conn && theirs);
  EXPECT_EQ(theirs->remote_id(), a->id());
  EXPECT_EQ(theirs->protocol(), kPairProtocol);

  // The acceptor opens, the dialer accepts: streams go both ways on one connection.
  auto got = run([](ConnectionPtr opener, ConnectionPtr taker) -> Task<Result<Bytes>> {
    auto s = co_await opener->open_bidirectional();
    if (!s) co_return std::unexpected(s.error());
    const Bytes ping = bytes_of("from the acceptor");
    (void)co_await write_and_finish(*s->send, ping);
    auto t = co_await taker->accept_bidirectional();
    if (!t) co_return std::unexpected(t.error());
    Bytes buf(ping.size());
    if (auto st = co_await t->recv->read_exact(buf); !st) co_return std::unexpected(st.error());
    co_return buf;
  }(theirs, conn));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, bytes_of("from the acceptor"));
}

// Every way a handshake must be refused. An impostor shows another endpoint's public key
// but signs with its own secret: the signature check, not a comparison of key bytes, is
// what refuses it.
TEST_F(QuicEndpointTest, HandshakesThatMustFailAreRefused) {
  struct Case {
    const char* name;
    std::optional<store::KeyBytes> acceptor_shows;
    std::optional<store::KeyBytes> dialer_shows;
    bool dial_wrong_id;
    std::string protocol;
    const char* error_part;
  };
  const store::KeyBytes genuine = id_of(9).bytes();
  const Case cases[] = {
      {"wrong id", std::nullopt, std::nullopt, true, std::string(kMeshProtocol),
       "handshake failed here: TLS alert 42"},
      {"impostor acceptor", genuine, std::nullopt, false, std::string(kMeshProtocol), "TLS alert"},
      {"impostor dialer", std::nullopt, genuine, false, std::string(kMeshProtocol),
       "handshake refused by peer: TLS alert"},
      {"unknown protocol", std::nullopt, std::nullopt, false, "vyr-core/other/0",
       "handshake refused by peer: TLS alert 120"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Setup as = quick(), ds = quick();
    as.tuning.presented_key = c.acceptor_shows;
    ds.tuning.presented_key = c.dialer_shows;
    EndpointPtr acceptor = bind(2, as), dialer = bind(1, ds);
    // Every protocol is listened for: a refusal must come from the handshake itself.
    for (const std::string& p : as.options.accept_protocols) serve_echo(acceptor, p);
    EndpointAddr target = acceptor->local_addr();
    if (c.dial_wrong_id) target.id = id_of(7);
    auto conn = run(dialer->connect(target, c.protocol));
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().kind, EndpointError::Kind::Connect);
    EXPECT_NE(conn.error().text().find(c.error_part), std::string::npos) << conn.error().text();
    acceptor->close();
    dialer->close();
  }
}

TEST_F(QuicEndpointTest, DialToAnAddressThatNeverAnswersFailsWithinTheHandshakeBound) {
  Setup s = quick();
  s.options.handshake_bound = 300ms;
  EndpointPtr a = bind(1, s);
  // A bound socket that never reads: datagrams vanish without an error.
  auto silent = platform::UdpSocket::bind(*platform::parse_sock_addr("127.0.0.1:0"), 1 << 16);
  ASSERT_TRUE(silent);
  const auto start = std::chrono::steady_clock::now();
  auto conn =
      run(a->connect({id_of(2), {loopback(silent->bound().port())}}, std::string(kMeshProtocol)));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().text().find("timed out"), std::string::npos) << conn.error().text();
  EXPECT_LT(took, 2s);
}

TEST_F(QuicEndpointTest, CloseCodeAndReasonReachThePeer) {
  EndpointPtr a = bind(1), b = bind(2);
  auto [conn, theirs] = connect_pair(a, b);
  ASSERT_TRUE(conn && theirs);
  conn->close(42, "bye");
  const CloseInfo seen = run(theirs->closed());
  EXPECT_EQ(seen, (CloseInfo{ClosedBy::Peer, 42, "bye"}));
  EXPECT_EQ(theirs->close_info(), seen);
  EXPECT_TRUE(theirs->remote_addr().addrs.empty());
  EXPECT_EQ(run(conn->closed()), (CloseInfo{ClosedBy::Local, 42, "bye"}));
  // A stream on a closed connection fails with the close's text.
  auto s = run(theirs->open_bidirectional());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("bye"), std::string::npos) << s.error().text();
}

TEST_F(QuicEndpointTest, SixtyFourMebibytesEachWayArriveIntact) {
  EndpointPtr a = bind(1), b = bind(2);
  serve_echo(b);
  ConnectionPtr conn = dial(a, b);
  ASSERT_TRUE(conn);
  constexpr std::size_t kSize = 64u << 20;
  Bytes data(kSize);
  std::uint32_t x = 12345;
  for (auto& byte : data) {
    x = x * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(x >> 24);
  }
  // Writer and reader run at once: the echo sends back while we still send.
  auto echoed = run([](ConnectionPtr c, const Bytes& data) -> Task<Result<Bytes>> {
    auto s = co_await c->open_bidirectional();
    if (!s) co_return std::unexpected(s.error());
    auto [st, got] = co_await (write_and_finish(*s->send, data) && read_to_end(*s->recv));
    if (!st) co_return std::unexpected(st.error());
    co_return got;
  }(conn, data));
  ASSERT_TRUE(echoed) << echoed.error().text();
  ASSERT_EQ(echoed->size(), data.size());
  EXPECT_TRUE(*echoed == data);
}

// Echoes `data` on a new stream of `conn`.
Task<Result<Bytes>> echo_once(ConnectionPtr c, const Bytes& data) {
  auto s = co_await c->open_bidirectional();
  if (!s) co_return std::unexpected(s.error());
  auto [st, got] = co_await (write_and_finish(*s->send, data) && read_to_end(*s->recv));
  if (!st) co_return std::unexpected(st.error());
  co_return got;
}

TEST_F(QuicEndpointTest, PacketsGrowPastTheSmallestSizeWhereThePathCarriesThem) {
  EndpointPtr a = bind(1), b = bind(2);
  serve_echo(b);
  ConnectionPtr conn = dial(a, b);
  ASSERT_TRUE(conn);
  const Bytes data(64 << 10, 7);
  // Discovery runs alongside traffic; each echo gives its probes a round trip.
  std::size_t largest = 0;
  for (int round = 0; round < 200 && largest <= 1200; ++round) {
    auto echoed = run(echo_once(conn, data));
    ASSERT_TRUE(echoed) << echoed.error().text();
    ASSERT_EQ(*echoed, data);
    auto stats = quic_path_stats(conn);
    ASSERT_TRUE(stats);
    largest = stats->largest_data_datagram;
  }
  EXPECT_GT(largest, 1200u);
}

TEST_F(QuicEndpointTest, APathThatCarriesOnlySmallDatagramsStillMovesEveryByte) {
  EndpointPtr a = bind(1), b = bind(2);
  serve_echo(b);
  // The smallest datagram every QUIC path must carry, and nothing larger.
  LoopbackRelay relay(b->local_addr().ip_addrs().front().port, 1200);
  EndpointAddr via_relay{b->id(), {}};
  via_relay.addrs.insert(loopback(relay.port()));
  auto dialled = run(a->connect(via_relay, std::string(kMeshProtocol)));
  ASSERT_TRUE(dialled) << dialled.error().text();
  ConnectionPtr conn = *dialled;
  Bytes data(4 << 20);
  std::uint32_t x = 777;
  for (auto& byte : data) {
    x = x * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(x >> 24);
  }
  auto echoed = run(echo_once(conn, data));
  ASSERT_TRUE(echoed) << echoed.error().text();
  EXPECT_TRUE(*echoed == data);
  auto stats = quic_path_stats(conn);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->largest_data_datagram, 1200u);
  EXPECT_GT(relay.dropped(), 0u) << "no larger datagram was tried";
}

TEST_F(QuicEndpointTest, ASlowReaderHoldsTheWriterBack) {
  Setup s = quick();
  s.tuning.stream_window = 64 << 10;
  s.tuning.send_buffer = 64 << 10;
  EndpointPtr a = bind(1, s), b = bind(2, s);
  auto [conn, theirs] = connect_pair(a, b);
  ASSERT_TRUE(conn && theirs);
  auto stream = run(conn->open_bidirectional());
  ASSERT_TRUE(stream);
  // Far more than the window plus the send buffer: the write cannot finish unread.
  const Bytes big(1 << 20, 7);
  auto writing = asio::co_spawn(rt_.executor(), stream->send->write_all(big), asio::use_future);
  EXPECT_EQ(writing.wait_for(300ms), std::future_status::timeout);
  auto t = run(theirs->accept_bidirectional());
  ASSERT_TRUE(t);
  Bytes sink(big.size());
  auto read = run(t->recv->read_exact(sink));
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_EQ(writing.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(writing.get());
  EXPECT_EQ(sink, big);
}

TEST_F(QuicEndpointTest, ManyStreamsOneAfterAnotherExceedTheConcurrentLimit) {
  Setup s = quick();
  s.tuning.max_streams = 4;
  EndpointPtr a = bind(1, s), b = bind(2, s);
  serve_echo(b);
  ConnectionPtr conn = dial(a, b);
  ASSERT_TRUE(conn);
  for (int i = 0; i < 20; ++i) {
    auto reply = run([](ConnectionPtr c, int i) -> Task<Result<Bytes>> {
      auto s = co_await c->open_bidirectional();
      if (!s) co_return std::unexpected(s.error());
      (void)co_await write_and_finish(*s->send, bytes_of(fmt::format("stream {}", i)));
      co_return co_await read_to_end(*s->recv);
    }(conn, i));
    ASSERT_TRUE(reply) << i << ": " << reply.error().text();
    EXPECT_EQ(*reply, bytes_of(fmt::format("stream {}", i)));
  }
}

// `write_all` returns once the bytes are in this process's send buffer; only the peer's
// acknowledgements say they left it.
TEST_F(QuicEndpointTest, AcknowledgedWaitsUntilThePeerHasEveryByteAndTheEnd) {
  EndpointPtr a = bind(1), b = bind(2);
  LoopbackRelay relay(b->local_addr().ip_addrs().front().port);
  auto relayed = stream_via(a, b, relay);
  ASSERT_TRUE(relayed);
  auto& [conn, theirs, stream] = *relayed;

  relay.hold_replies(true);
  const Bytes data(200'000, 3);
  ASSERT_TRUE(run(write_and_finish(*stream.send, data)));
  EXPECT_EQ(stream.send->bytes_taken(), data.size());
  auto waiting =
      asio::co_spawn(rt_.executor(), stream.send->acknowledged(), asio::use_future);
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout)
      << "acknowledged with every acknowledgement lost";
  relay.hold_replies(false);
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  auto acked = waiting.get();
  EXPECT_TRUE(acked) << acked.error().text();
  // Asked again, it has nothing left to wait for.
  EXPECT_TRUE(run(stream.send->acknowledged()));

  auto t = run(theirs->accept_bidirectional());
  ASSERT_TRUE(t);
  auto got = run(read_to_end(*t->recv));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, data);
}

// A waiter for acknowledgements that can never come learns so as soon as that is settled,
// with the reason: the connection's own when it starts closing, rather than a word about
// the stream once it is torn down.
TEST_F(QuicEndpointTest, AWaitForAcknowledgementsThatCanNeverComeFailsWithTheReason) {
  enum class Ending { ClosedHere, ClosedByPeer, PeerStopsReading };
  struct Case {
    const char* name;
    Ending ending;
    const char* text;
  };
  const Case cases[] = {
      {"closed here", Ending::ClosedHere, "closed by this side with code 7: done here"},
      {"closed by the peer", Ending::ClosedByPeer, "closed by peer with code 7: going away"},
      {"the peer stops reading", Ending::PeerStopsReading, "stream stopped by peer"},
  };
  // The peer takes only so much unread: the rest of the write stays here, unacknowledged.
  Setup s = quick();
  s.tuning.stream_window = 64 << 10;
  EndpointPtr a = bind(1, s), b = bind(2, s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = stream_both_sides_see(a, b, "first");
    ASSERT_TRUE(seen);
    auto& [conn, stream, t, peer_conn] = *seen;
    ASSERT_TRUE(run(stream.send->write_all(Bytes(256 << 10, 5))));
    auto waiting = asio::co_spawn(rt_.executor(), stream.send->acknowledged(), asio::use_future);
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout)
        << "acknowledged with bytes the peer has no room for";
    switch (c.ending) {
      case Ending::ClosedHere:
        conn->close(7, "done here");
        break;
      case Ending::ClosedByPeer:
        peer_conn->close(7, "going away");
        break;
      case Ending::PeerStopsReading:
        t.recv.reset();
        break;
    }
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
    auto acked = waiting.get();
    ASSERT_FALSE(acked);
    EXPECT_EQ(acked.error().message, c.text);
  }
}

// A send whose bytes and end the peer acknowledged stays done: finishing it again and
// waiting again, as a retry of it does, succeeds whatever became of the stream or the
// connection since. One whose end was never acknowledged fails once nothing can carry it.
TEST_F(QuicEndpointTest, ASendThePeerAcknowledgedStaysDoneWhenFinishedAgainLater) {
  enum class Then { PeerEndsItsSide, ConnectionCloses };
  struct Case {
    const char* name;
    bool acknowledged_first;
    Then then;
    const char* error;  // none: the finish and the wait after it succeed
  };
  const Case cases[] = {
      {"acknowledged, then the stream closed cleanly", true, Then::PeerEndsItsSide, nullptr},
      {"acknowledged, then the connection closed", true, Then::ConnectionCloses, nullptr},
      {"never acknowledged, then the connection closed", false, Then::ConnectionCloses,
       "closed by this side with code 0: done"},
  };
  EndpointPtr a = bind(1), b = bind(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackRelay relay(b->local_addr().ip_addrs().front().port);
    auto relayed = stream_via(a, b, relay);
    ASSERT_TRUE(relayed);
    auto& [conn, theirs, stream] = *relayed;
    relay.hold_replies(!c.acknowledged_first);
    const Bytes data(100'000, 4);
    ASSERT_TRUE(run(write_and_finish(*stream.send, data)));
    if (c.acknowledged_first) {
      ASSERT_TRUE(run(stream.send->acknowledged()));
    }
    switch (c.then) {
      case Then::PeerEndsItsSide: {
        auto t = run(theirs->accept_bidirectional());
        ASSERT_TRUE(t);
        auto got = run(read_to_end(*t->recv));
        ASSERT_TRUE(got && *got == data);
        ASSERT_TRUE(run(t->send->finish()));
        // Our reader sees the peer's end once both directions are over: the stream is
        // closed here.
        auto end = run(read_to_end(*stream.recv));
        ASSERT_TRUE(end && end->empty());
        break;
      }
      case Then::ConnectionCloses:
        conn->close(0, "done");
        (void)run(conn->closed());
        break;
    }
    Status again = run(stream.send->finish());
    if (again) again = run(stream.send->acknowledged());
    if (c.error == nullptr) {
      EXPECT_TRUE(again) << again.error().text();
    } else {
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().message, c.error);
    }
  }
}

// The reason an acceptor closes a peer's connection with when a newer one of that peer
// takes its place.
constexpr std::string_view kReplaced = "replaced by a newer connection from this peer";

// The connections an endpoint accepts, kept as they come.
class Accepted {
 public:
  Accepted(Runtime& rt, EndpointPtr ep) : state_(std::make_shared<State>()) {
    asio::co_spawn(
        rt.executor(),
        [](EndpointPtr ep, std::shared_ptr<State> state) -> Task<void> {
          for (;;) {
            auto conn = co_await ep->accept(std::string(kMeshProtocol));
            if (!conn) co_return;
            std::lock_guard lock(state->mutex);
            state->conns.push_back(*conn);
          }
        }(std::move(ep), state_),
        asio::detached);
  }
  // How many of them from `id` are open.
  std::size_t open_from(const EndpointId& id) const {
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(std::ranges::count_if(
        state_->conns, [&](const auto& c) { return c->remote_id() == id && !c->close_info(); }));
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<ConnectionPtr> conns;
  };
  std::shared_ptr<State> state_;
};

// A peer's own connections never shut it out: every dial past its share gets in, in the
// place of one it held, so the acceptor holds no more than the share from it, and another
// peer still gets into a table the first could otherwise fill.
TEST_F(QuicEndpointTest, EveryDialPastAPeersShareGetsInAndTheAcceptorHoldsOnlyTheShare) {
  constexpr std::size_t kShare = 2;
  Setup s = quick();
  s.tuning.max_connections_per_peer = kShare;
  s.tuning.max_connections = 2 * kShare;
  // A full table drops an Initial, which comes again a second later.
  Setup patient = quick();
  patient.options.handshake_bound = 10s;
  EndpointPtr a = bind(1, patient), b = bind(2, s), c = bind(3, patient);
  Accepted held(rt_, b);
  std::vector<ConnectionPtr> dialled;
  for (std::size_t i = 0; i < 3 * kShare; ++i) {
    auto conn = run(a->connect(b->local_addr(), std::string(kMeshProtocol)));
    ASSERT_TRUE(conn) << "dial " << i << ": " << conn.error().text();
    dialled.push_back(*conn);
    EXPECT_LE(held.open_from(a->id()), kShare) << "dial " << i;
  }
  EXPECT_TRUE(eventually([&] { return held.open_from(a->id()) == kShare; }));
  // The dialer hears why the others went; the newest, which replaced one, is kept.
  auto replaced_at_a = [&] {
    return static_cast<std::size_t>(std::ranges::count_if(dialled, [](const auto& d) {
      return d->close_info() == CloseInfo{ClosedBy::Peer, 0, std::string(kReplaced)};
    }));
  };
  EXPECT_TRUE(eventually([&] { return replaced_at_a() == 2 * kShare; })) << replaced_at_a();
  EXPECT_FALSE(dialled.back()->close_info());
  EXPECT_TRUE(dial(c, b)) << "another peer was locked out";
  b->close();
}

// The connection a newer one replaces is the least used: one without open streams first;
// when every one carries streams, the one heard from least recently, whose streams then
// fail with the reason on both sides.
TEST_F(QuicEndpointTest, TheConnectionANewerOneReplacesIsTheLeastUsed) {
  Setup s = quick();
  s.tuning.max_connections_per_peer = 2;
  EndpointPtr a = bind(1), b = bind(2, s);
  // A stream from `mine` that `theirs` has seen (its first bytes read there).
  auto seen_stream =
      [&](const ConnectionPtr& mine,
          const ConnectionPtr& theirs) -> std::optional<std::pair<BiStream, BiStream>> {
    auto m = run(mine->open_bidirectional());
    if (!m || !run(m->send->write_all(bytes_of("open")))) return std::nullopt;
    auto t = run(theirs->accept_bidirectional());
    std::array<std::uint8_t, 4> buf;
    if (!t || !run(t->recv->read_exact(buf))) return std::nullopt;
    return std::pair{std::move(*m), std::move(*t)};
  };
  // A dial and the connection the acceptor queued for it.
  auto dial_pair = [&]() -> std::pair<ConnectionPtr, ConnectionPtr> {
    ConnectionPtr mine = dial(a, b);
    if (!mine) return {};
    auto theirs = run(b->accept(std::string(kMeshProtocol)));
    EXPECT_TRUE(theirs) << theirs.error().text();
    return {mine, theirs ? *theirs : nullptr};
  };
  const CloseInfo replaced_at_a{ClosedBy::Peer, 0, std::string(kReplaced)};
  const CloseInfo replaced_at_b{ClosedBy::Local, 0, std::string(kReplaced)};

  auto [a1, b1] = dial_pair();
  ASSERT_TRUE(a1 && b1);
  auto s1 = seen_stream(a1, b1);
  ASSERT_TRUE(s1);
  auto [a2, b2] = dial_pair();
  ASSERT_TRUE(a2 && b2);
  // The second has no stream: it goes, though the first was heard from before it.
  auto [a3, b3] = dial_pair();
  ASSERT_TRUE(a3 && b3);
  EXPECT_EQ(b2->close_info(), replaced_at_b);
  EXPECT_TRUE(eventually([&] { return a2->close_info().has_value(); }));
  EXPECT_EQ(a2->close_info(), replaced_at_a);
  EXPECT_FALSE(b1->close_info());

  // Now both carry a stream, the third's the more recent: the first goes, streams and all.
  auto s3 = seen_stream(a3, b3);
  ASSERT_TRUE(s3);
  auto [a4, b4] = dial_pair();
  ASSERT_TRUE(a4 && b4);
  EXPECT_EQ(b1->close_info(), replaced_at_b);
  EXPECT_FALSE(b3->close_info());
  auto write = run(s1->second.send->write_all(bytes_of("late")));
  ASSERT_FALSE(write);
  EXPECT_NE(write.error().text().find(kReplaced), std::string::npos) << write.error().text();
  std::array<std::uint8_t, 16> buf;
  auto read = run(s1->first.recv->read_some(buf));
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().text().find(kReplaced), std::string::npos) << read.error().text();
  // The kept one still carries bytes.
  ASSERT_TRUE(run(s3->first.send->write_all(bytes_of("more"))));
  std::array<std::uint8_t, 4> more;
  EXPECT_TRUE(run(s3->second.recv->read_exact(more)));
  EXPECT_EQ(Bytes(more.begin(), more.end()), bytes_of("more"));
}

// A dialer that died without a word leaves the acceptor its connections, which only the
// idle timeout would end. Restarted with the same key, it gets in at once, each new
// connection in the place of a dead one; its live ones are kept.
TEST_F(QuicEndpointTest, ADialerRestartedWhileItsOldConnectionsLingerGetsInAtOnce) {
  constexpr std::size_t kShare = 2;
  Setup s = quick();
  s.tuning.max_connections_per_peer = kShare;
  s.tuning.idle_timeout = 60s;
  EndpointPtr b = bind(2, s);
  Accepted held(rt_, b);
  std::vector<ConnectionPtr> dead;
  {
    // The first life reaches the acceptor through a relay; dropping the relay leaves its
    // connections dead without a close.
    EndpointPtr before = bind(1, s);
    LoopbackRelay relay(b->local_addr().ip_addrs().front().port);
    EndpointAddr via_relay{b->id(), {}};
    via_relay.addrs.insert(loopback(relay.port()));
    for (std::size_t i = 0; i < kShare; ++i) {
      auto conn = run(before->connect(via_relay, std::string(kMeshProtocol)));
      ASSERT_TRUE(conn) << conn.error().text();
      dead.push_back(*conn);
    }
    ASSERT_TRUE(eventually([&] { return held.open_from(before->id()) == kShare; }));
  }
  EndpointPtr after = bind(1, s);
  std::vector<ConnectionPtr> fresh;
  for (std::size_t i = 0; i < kShare; ++i) {
    auto conn = run(after->connect(b->local_addr(), std::string(kMeshProtocol)));
    ASSERT_TRUE(conn) << "dial " << i << ": " << conn.error().text();
    fresh.push_back(*conn);
  }
  EXPECT_TRUE(eventually([&] { return held.open_from(after->id()) == kShare; }));
  for (const ConnectionPtr& conn : fresh) EXPECT_FALSE(conn->close_info());
}

// A clean stop tells every peer at once, though the run time stops right after the close:
// the peer hears the close, long before its idle timeout could end the connection.
TEST_F(QuicEndpointTest, AnEndpointClosedJustBeforeItsRunTimeStopsIsSeenGoneByItsPeer) {
  enum class How { Close, CloseFromItsRunTime, LastHandleDropped };
  struct Case {
    const char* name;
    How how;
  };
  const Case cases[] = {
      {"closed", How::Close},
      {"closed from a task of its own run time", How::CloseFromItsRunTime},
      {"its last handle dropped", How::LastHandleDropped},
  };
  Setup s = quick();
  s.tuning.idle_timeout = 20s;
  EndpointPtr b = bind(2, s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionPtr theirs;
    {
      Runtime own(2);
      Setup mine = quick();
      mine.tuning.idle_timeout = 20s;
      auto a = bind_quic_endpoint(own.executor(), signing_key_of(1), std::move(mine.options),
                                  mine.tuning);
      ASSERT_TRUE(a) << a.error().text();
      auto accepted = std::async(std::launch::async,
                                 [&] { return run(b->accept(std::string(kMeshProtocol))); });
      auto dialled = block_on(own, (*a)->connect(b->local_addr(), std::string(kMeshProtocol)));
      ASSERT_TRUE(dialled) << dialled.error().text();
      auto got = accepted.get();
      ASSERT_TRUE(got) << got.error().text();
      theirs = *got;
      switch (c.how) {
        case How::Close:
          (*a)->close();
          break;
        case How::CloseFromItsRunTime:
          block_on(own, [](EndpointPtr ep) -> Task<void> {
            ep->close();
            co_return;
          }(*a));
          break;
        case How::LastHandleDropped:
          break;
      }
      dialled->reset();
      a->reset();
    }
    const CloseInfo seen = run(theirs->closed());
    EXPECT_EQ(seen.by, ClosedBy::Peer) << seen.reason;
  }
}

TEST_F(QuicEndpointTest, ASendHalfDroppedUnfinishedResetsTheStream) {
  EndpointPtr a = bind(1), b = bind(2);
  auto [conn, theirs] = connect_pair(a, b);
  ASSERT_TRUE(conn && theirs);
  auto stream = run(conn->open_bidirectional());
  ASSERT_TRUE(stream);
  ASSERT_TRUE(run(stream->send->write_all(bytes_of("partial"))));
  stream->send.reset();
  auto t = run(theirs->accept_bidirectional());
  ASSERT_TRUE(t);
  auto got = run(read_to_end(*t->recv));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("reset"), std::string::npos) << got.error().text();
}

// Bytes a writer hands over while the send buffer has room are taken at once; once nobody
// can read them any more, however the stream or connection ended, a write fails instead.
TEST_F(QuicEndpointTest, WritesNoReaderCanTakeAnyMoreFail) {
  enum class Ending { OurFinish, PeerStopsReading, ConnectionClosed };
  struct Case {
    const char* name;
    Ending ending;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"after our finish", Ending::OurFinish, ErrorKind::InvalidInput},
      {"after the peer dropped its reading half", Ending::PeerStopsReading, ErrorKind::WriteZero},
      {"after the connection was closed", Ending::ConnectionClosed, ErrorKind::Other},
  };
  EndpointPtr a = bind(1), b = bind(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = stream_both_sides_see(a, b, "first");
    ASSERT_TRUE(seen);
    auto& [conn, stream, t, peer_conn] = *seen;
    switch (c.ending) {
      case Ending::OurFinish:
        ASSERT_TRUE(run(stream.send->finish()));
        break;
      case Ending::PeerStopsReading:
        t.recv.reset();
        break;
      case Ending::ConnectionClosed:
        conn->close(7, "done");
        break;
    }
    // The news travels on its own: writes that still fit are taken until it arrives.
    const Bytes piece(1024, 1);
    Status st;
    for (int i = 0; i < 100'000 && st; ++i) st = run(stream.send->write_all(piece));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, c.kind) << st.error().text();
  }
}

TEST_F(QuicEndpointTest, DroppingTheReadingHalfLeavesTheSendingHalfWorking) {
  EndpointPtr a = bind(1), b = bind(2);
  auto seen = stream_both_sides_see(a, b, "first ");
  ASSERT_TRUE(seen);
  auto& [conn, stream, t, peer_conn] = *seen;
  // Our side asks the peer to stop sending; what we send is another direction.
  stream.recv.reset();
  const Bytes rest(256 << 10, 9);
  ASSERT_TRUE(run(write_and_finish(*stream.send, rest)));
  auto got = run(read_to_end(*t.recv));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->size(), 6 + rest.size());
}

TEST_F(QuicEndpointTest, APeerKilledMidStreamEndsTheConnectionWithinTheIdleTimeout) {
  Setup s = quick();
  s.tuning.idle_timeout = 1s;
  s.tuning.keep_alive = 300ms;
  // A free port for the child: bind, note it, let it go.
  std::uint16_t port = 0;
  {
    auto probe = platform::UdpSocket::bind(*platform::parse_sock_addr("127.0.0.1:0"), 1 << 16);
    ASSERT_TRUE(probe);
    port = probe->bound().port();
  }
  // A real second process, which says "r" once its endpoint is bound.
#if defined(_WIN32)
  const std::string program = vyr::testing::program_beside_tests(L"vyr_quic_peer_child.exe");
#else
  const std::string program = VYR_QUIC_PEER_CHILD;
#endif
  auto child = platform::spawn_piped(program, {std::to_string(port), "1000", "300"});
  ASSERT_TRUE(child) << child.error().text();
  std::byte r{};
  auto said = child->output.read(std::span(&r, 1));
  ASSERT_TRUE(said && *said == 1 && r == std::byte{'r'});

  EndpointPtr a = bind(1, s);
  auto conn = run(a->connect({id_of(2), {loopback(port)}}, std::string(kMeshProtocol)));
  ASSERT_TRUE(conn) << conn.error().text();
  auto stream = run((*conn)->open_bidirectional());
  ASSERT_TRUE(stream);
  ASSERT_TRUE(run(stream->send->write_all(Bytes(100000, 1))));
  ASSERT_TRUE(child->process.kill());
  ASSERT_TRUE(child->process.wait());
  const auto start = std::chrono::steady_clock::now();
  const CloseInfo info = run((*conn)->closed());
  EXPECT_EQ(info.by, ClosedBy::Transport) << info.reason;
  EXPECT_NE(info.reason.find("timed out"), std::string::npos) << info.reason;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // A read on the dead connection ends with the connection's error, not a hang.
  std::array<std::uint8_t, 16> buf;
  EXPECT_FALSE(run(stream->recv->read_some(buf)));
}

// A host that stops its run time without closing its endpoints first: the tasks parked in
// the endpoints' waits are destroyed without running, and every endpoint must go with them,
// its socket closed and its connections and streams freed.
TEST(QuicEndpointLifetime, EndpointsLeftOpenWhenTheRunTimeStopsAreFreedWithIt) {
  std::vector<std::uint16_t> ports;
  {
    Runtime rt(4);
    auto bind_loopback = [&](std::uint8_t key) {
      EndpointOptions o;
      o.bind_addrs = {"127.0.0.1:0"};
      o.accept_protocols = {std::string(kMeshProtocol)};
      auto ep = bind_quic_endpoint(rt.executor(), signing_key_of(key), std::move(o));
      EXPECT_TRUE(ep) << ep.error().text();
      return ep ? *ep : nullptr;
    };
    EndpointPtr a = bind_loopback(1), b = bind_loopback(2);
    ASSERT_TRUE(a && b);
    for (const EndpointPtr& ep : {a, b})
      ports.push_back(std::get<IpSocketAddr>(*ep->local_addr().addrs.begin()).port);
    asio::co_spawn(rt.executor(), echo_server(b, std::string(kMeshProtocol)), asio::detached);

    // A dialer with a stream half sent, parked in a read the echo never answers (it waits
    // for the end of the stream): connection tables, streams and unacknowledged bytes on
    // both sides when the run time stops.
    std::promise<std::string> parked;
    auto park = [](EndpointPtr from, EndpointAddr to,
                   std::promise<std::string>* parked) -> Task<void> {
      auto conn = co_await from->connect(std::move(to), std::string(kMeshProtocol));
      if (!conn) {
        parked->set_value(conn.error().text());
        co_return;
      }
      auto s = co_await (*conn)->open_bidirectional();
      if (!s) {
        parked->set_value(s.error().text());
        co_return;
      }
      const Bytes half(100000, 7);
      (void)co_await s->send->write_all(half);
      parked->set_value({});
      std::array<std::uint8_t, 1> buf;
      (void)co_await s->recv->read_some(buf);
    };
    asio::co_spawn(rt.executor(), park(a, b->local_addr(), &parked), asio::detached);
    const std::string failure = parked.get_future().get();
    ASSERT_EQ(failure, "");
    // The tasks hold the endpoints now; the run time stops with them open.
  }
  // A leaked endpoint would still hold its socket, and its port.
  for (std::uint16_t port : ports) {
    auto addr = platform::parse_sock_addr(fmt::format("127.0.0.1:{}", port));
    ASSERT_TRUE(addr);
    auto again = platform::UdpSocket::bind(*addr, 1 << 16);
    EXPECT_TRUE(again) << "port " << port << " still bound: " << again.error().text();
  }
#if defined(__SANITIZE_ADDRESS__)
  // And nothing of them is left on the heap.
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

}  // namespace
}  // namespace vyr::net
