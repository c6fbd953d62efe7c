// The QUIC endpoint on loopback: real sockets, real handshakes, two (or three) endpoints in
// one process on a four-thread pool, and a peer in a child process killed mid-stream.
#include "net/quic_endpoint.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstring>
#include <future>
#include <numeric>

#include <fmt/format.h>

#include "store/identity.h"

namespace vyr::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

store::KeyBytes secret_of(std::uint8_t fill) {
  store::KeyBytes k;
  k.fill(fill);
  return k;
}

QuicId id_of(std::uint8_t fill) {
  return store::signing_key_from_bytes(secret_of(fill)).verifying_key().bytes();
}

platform::SockAddr loopback(std::uint16_t port = 0) {
  return *platform::parse_sock_addr(fmt::format("127.0.0.1:{}", port));
}

// Reads until the end of the stream.
asio::awaitable<Result<Bytes>> read_to_end(QuicStream& s) {
  Bytes out;
  std::array<std::uint8_t, 65536> buf;
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

class QuicEndpointTest : public ::testing::Test {
 protected:
  QuicOptions quick_options() {
    QuicOptions o;
    o.handshake_timeout = 2s;
    return o;
  }

  QuicEndpoint bind(std::uint8_t key, QuicOptions options) {
    auto ep =
        QuicEndpoint::bind(pool_.get_executor(), secret_of(key), loopback(), std::move(options));
    EXPECT_TRUE(ep.has_value()) << ep.error().text();
    return *ep;
  }
  QuicEndpoint bind(std::uint8_t key) { return bind(key, quick_options()); }

  // Runs a coroutine on the pool and waits for its result here.
  template <class T>
  T run(asio::awaitable<T> work) {
    auto f = asio::co_spawn(pool_, std::move(work), asio::use_future);
    if (f.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "timed out";
      std::abort();
    }
    return f.get();
  }

  asio::thread_pool pool_{4};
};

// An acceptor that echoes every stream of every connection until the connection ends.
asio::awaitable<void> echo_server(QuicEndpoint ep, std::string protocol) {
  for (;;) {
    auto conn = co_await ep.accept(protocol);
    if (!conn) co_return;
    auto serve = [](QuicConnection c) -> asio::awaitable<void> {
      for (;;) {
        auto s = co_await c.accept_bi();
        if (!s) co_return;
        auto data = co_await read_to_end(*s);
        if (!data) continue;
        (void)co_await s->write_all(*data);
        (void)co_await s->finish();
      }
    };
    asio::co_spawn(co_await asio::this_coro::executor, serve(*conn), asio::detached);
  }
}

TEST_F(QuicEndpointTest, DialerAndAcceptorLearnEachOthersIdAndEchoAStream) {
  QuicEndpoint a = bind(1), b = bind(2);
  EXPECT_EQ(a.id(), id_of(1));
  asio::co_spawn(pool_, echo_server(b, std::string(kProtoMesh)), asio::detached);

  auto conn = run(a.connect(b.id(), b.local_addrs(), std::string(kProtoMesh)));
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ(conn->remote_id(), b.id());
  EXPECT_EQ(conn->protocol(), kProtoMesh);
  ASSERT_TRUE(conn->remote_addr());
  EXPECT_EQ(*conn->remote_addr(), b.local_addrs().front());

  auto reply = run([](QuicConnection c) -> asio::awaitable<Result<Bytes>> {
    auto s = co_await c.open_bi();
    if (!s) co_return std::unexpected(s.error());
    const Bytes hello = bytes_of("hello");
    if (auto st = co_await s->write_all(hello); !st) co_return std::unexpected(st.error());
    if (auto st = co_await s->finish(); !st) co_return std::unexpected(st.error());
    co_return co_await read_to_end(*s);
  }(*conn));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(*reply, bytes_of("hello"));
}

TEST_F(QuicEndpointTest, AcceptorLearnsTheDialersIdAndEitherSideOpensStreams) {
  QuicEndpoint a = bind(1), b = bind(2);
  auto accepted =
      std::async(std::launch::async, [&] { return run(b.accept(std::string(kProtoPair))); });
  auto conn = run(a.connect(b.id(), b.local_addrs(), std::string(kProtoPair)));
  ASSERT_TRUE(conn) << conn.error().text();
  auto theirs = accepted.get();
  ASSERT_TRUE(theirs) << theirs.error().text();
  EXPECT_EQ(theirs->remote_id(), a.id());
  EXPECT_EQ(theirs->protocol(), kProtoPair);

  // The acceptor opens, the dialer accepts: streams go both ways on one connection.
  auto got = run([](QuicConnection opener, QuicConnection taker) -> asio::awaitable<Result<Bytes>> {
    auto s = co_await opener.open_bi();
    if (!s) co_return std::unexpected(s.error());
    const Bytes ping = bytes_of("from the acceptor");
    (void)co_await s->write_all(ping);
    (void)co_await s->finish();
    auto t = co_await taker.accept_bi();
    if (!t) co_return std::unexpected(t.error());
    Bytes buf(ping.size());
    if (auto st = co_await t->read_exact(buf); !st) co_return std::unexpected(st.error());
    co_return buf;
  }(*theirs, *conn));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, bytes_of("from the acceptor"));
}

// Every way a handshake must be refused, with the side that refuses it.
TEST_F(QuicEndpointTest, HandshakesThatMustFailAreRefused) {
  struct Case {
    const char* name;
    std::optional<QuicId> acceptor_presents;  // the acceptor is an impostor showing this key
    std::optional<QuicId> dialer_presents;    // the dialer is an impostor showing this key
    bool dial_wrong_id;
    std::string protocol;
    const char* error_part;
  };
  const Case cases[] = {
      {"wrong id", std::nullopt, std::nullopt, true, std::string(kProtoMesh), "TLS alert"},
      {"impostor acceptor", id_of(9), std::nullopt, false, std::string(kProtoMesh), "TLS alert"},
      {"impostor dialer", std::nullopt, id_of(9), false, std::string(kProtoMesh), "TLS alert"},
      {"unknown protocol", std::nullopt, std::nullopt, false, "vyr-core/other/0", "TLS alert 120"},
  };
  QuicEndpoint genuine9 = bind(9);  // the endpoint whose key the impostors show
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuicOptions ao = quick_options(), dopt = quick_options();
    ao.presented_key = c.acceptor_presents;
    dopt.presented_key = c.dialer_presents;
    QuicEndpoint acceptor = bind(2, ao), dialer = bind(1, dopt);
    // Every protocol is listened for: a refusal must come from the handshake itself.
    for (const std::string& p : ao.protocols)
      asio::co_spawn(pool_, echo_server(acceptor, p), asio::detached);
    const QuicId want = c.dial_wrong_id ? id_of(7) : acceptor.id();
    auto conn = run(dialer.connect(want, acceptor.local_addrs(), c.protocol));
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().text().find(c.error_part), std::string::npos) << conn.error().text();
    acceptor.shutdown();
    dialer.shutdown();
  }
}

TEST_F(QuicEndpointTest, DialToAnAddressThatNeverAnswersFailsWithinTheHandshakeBound) {
  QuicOptions o = quick_options();
  o.handshake_timeout = 300ms;
  QuicEndpoint a = bind(1, o);
  // A bound socket that never reads: datagrams vanish without an error.
  auto silent = platform::UdpSocket::bind(loopback(), 1 << 16);
  ASSERT_TRUE(silent);
  const auto start = std::chrono::steady_clock::now();
  auto conn = run(a.connect(id_of(2), {silent->bound()}, std::string(kProtoMesh)));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().text().find("timed out"), std::string::npos) << conn.error().text();
  EXPECT_LT(took, 2s);
}

TEST_F(QuicEndpointTest, CloseCodeAndReasonReachThePeer) {
  QuicEndpoint a = bind(1), b = bind(2);
  auto accepted =
      std::async(std::launch::async, [&] { return run(b.accept(std::string(kProtoMesh))); });
  auto conn = run(a.connect(b.id(), b.local_addrs(), std::string(kProtoMesh)));
  ASSERT_TRUE(conn) << conn.error().text();
  auto theirs = accepted.get();
  ASSERT_TRUE(theirs);
  conn->close(42, "bye");
  const QuicCloseInfo seen = run(theirs->closed());
  EXPECT_EQ(seen.kind, QuicCloseInfo::Kind::Application);
  EXPECT_TRUE(seen.by_peer);
  EXPECT_EQ(seen.code, 42u);
  EXPECT_EQ(seen.reason, "bye");
  EXPECT_TRUE(theirs->is_closed());
  EXPECT_FALSE(theirs->remote_addr());
  const QuicCloseInfo mine = run(conn->closed());
  EXPECT_FALSE(mine.by_peer);
  EXPECT_EQ(mine.code, 42u);
  // A stream on a closed connection fails with the close's text.
  auto s = run(theirs->open_bi());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("bye"), std::string::npos) << s.error().text();
}

TEST_F(QuicEndpointTest, SixtyFourMebibytesEachWayArriveIntact) {
  QuicEndpoint a = bind(1), b = bind(2);
  asio::co_spawn(pool_, echo_server(b, std::string(kProtoMesh)), asio::detached);
  auto conn = run(a.connect(b.id(), b.local_addrs(), std::string(kProtoMesh)));
  ASSERT_TRUE(conn) << conn.error().text();
  constexpr std::size_t kSize = 64u << 20;
  Bytes data(kSize);
  std::uint32_t x = 12345;
  for (auto& byte : data) {
    x = x * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(x >> 24);
  }
  // Writer and reader run at once: the echo sends back while we still send.
  auto echoed = run([](QuicConnection c, const Bytes& data) -> asio::awaitable<Result<Bytes>> {
    auto s = co_await c.open_bi();
    if (!s) co_return std::unexpected(s.error());
    auto writer = [](QuicStream s, const Bytes& data) -> asio::awaitable<Status> {
      if (auto st = co_await s.write_all(data); !st) co_return st;
      co_return co_await s.finish();
    };
    auto [st, got] = co_await (writer(*s, data) && read_to_end(*s));
    if (!st) co_return std::unexpected(st.error());
    co_return got;
  }(*conn, data));
  ASSERT_TRUE(echoed) << echoed.error().text();
  ASSERT_EQ(echoed->size(), data.size());
  EXPECT_TRUE(*echoed == data);
}

TEST_F(QuicEndpointTest, ASlowReaderHoldsTheWriterBack) {
  QuicOptions o = quick_options();
  o.stream_window = 64 << 10;
  o.send_buffer = 64 << 10;
  QuicEndpoint a = bind(1, o), b = bind(2, o);
  auto accepted =
      std::async(std::launch::async, [&] { return run(b.accept(std::string(kProtoMesh))); });
  auto conn = run(a.connect(b.id(), b.local_addrs(), std::string(kProtoMesh)));
  ASSERT_TRUE(conn);
  auto theirs = accepted.get();
  ASSERT_TRUE(theirs);
  auto s = run(conn->open_bi());
  ASSERT_TRUE(s);
  // Far more than the window plus the send buffer: the write cannot finish unread.
  const Bytes big(1 << 20, 7);
  auto writing = asio::co_spawn(pool_, s->write_all(big), asio::use_future);
  EXPECT_EQ(writing.wait_for(300ms), std::future_status::timeout);
  auto t = run(theirs->accept_bi());
  ASSERT_TRUE(t);
  Bytes sink(big.size());
  auto read = run(t->read_exact(sink));
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_EQ(writing.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(writing.get());
  EXPECT_EQ(sink, big);
}

TEST_F(QuicEndpointTest, ManyStreamsOneAfterAnotherExceedTheConcurrentLimit) {
  QuicOptions o = quick_options();
  o.max_streams = 4;
  QuicEndpoint a = bind(1, o), b = bind(2, o);
  asio::co_spawn(pool_, echo_server(b, std::string(kProtoMesh)), asio::detached);
  auto conn = run(a.connect(b.id(), b.local_addrs(), std::string(kProtoMesh)));
  ASSERT_TRUE(conn);
  for (int i = 0; i < 20; ++i) {
    auto reply = run([](QuicConnection c, int i) -> asio::awaitable<Result<Bytes>> {
      auto s = co_await c.open_bi();
      if (!s) co_return std::unexpected(s.error());
      const Bytes msg = bytes_of(fmt::format("stream {}", i));
      (void)co_await s->write_all(msg);
      (void)co_await s->finish();
      co_return co_await read_to_end(*s);
    }(*conn, i));
    ASSERT_TRUE(reply) << i << ": " << reply.error().text();
    EXPECT_EQ(*reply, bytes_of(fmt::format("stream {}", i)));
  }
}

TEST_F(QuicEndpointTest, APeerKilledMidStreamEndsTheConnectionWithinTheIdleTimeout) {
  QuicOptions o = quick_options();
  o.idle_timeout = 1s;
  o.keep_alive = 300ms;
  // A free port for the child: bind, note it, let it go.
  std::uint16_t port = 0;
  {
    auto probe = platform::UdpSocket::bind(loopback(), 1 << 16);
    ASSERT_TRUE(probe);
    port = probe->bound().port();
  }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    asio::thread_pool pool(1);
    auto ep = QuicEndpoint::bind(pool.get_executor(), secret_of(2), loopback(port), o);
    if (!ep) ::_exit(2);
    // Reads and never answers with data; it only waits to be killed.
    asio::co_spawn(
        pool,
        [](QuicEndpoint ep) -> asio::awaitable<void> {
          auto c = co_await ep.accept(std::string(kProtoMesh));
          if (!c) co_return;
          auto s = co_await c->accept_bi();
          if (!s) co_return;
          std::array<std::uint8_t, 4096> buf;
          while (true) {
            auto n = co_await s->read_some(buf);
            if (!n || *n == 0) co_return;
          }
        }(*ep),
        asio::detached);
    (void)::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char r;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  ::close(ready[0]);

  QuicEndpoint a = bind(1, o);
  auto conn = run(a.connect(id_of(2), {loopback(port)}, std::string(kProtoMesh)));
  ASSERT_TRUE(conn) << conn.error().text();
  auto s = run(conn->open_bi());
  ASSERT_TRUE(s);
  const Bytes some(100000, 1);
  ASSERT_TRUE(run(s->write_all(some)));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  const auto start = std::chrono::steady_clock::now();
  const QuicCloseInfo info = run(conn->closed());
  EXPECT_EQ(info.kind, QuicCloseInfo::Kind::IdleTimeout) << info.text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // A read on the dead connection ends with the connection's error, not a hang.
  std::array<std::uint8_t, 16> buf;
  auto n = run(s->read_some(buf));
  EXPECT_FALSE(n);
}

}  // namespace
}  // namespace vyr::net
