// Name resolution of host:port texts, and the socket that speaks with one server, against
// a server made of the batched socket on loopback.
#include "platform/udp.h"

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <cerrno>
#endif

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/udp_socket.h"
#include "support/udp_wait.h"
#include "support/wine.h"

namespace vyr::platform {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The system's code for a refused connection, which a refused receive names.
#if defined(_WIN32)
constexpr int kRefusedCode = WSAECONNREFUSED;
#else
constexpr int kRefusedCode = ECONNREFUSED;
#endif

// Bounds the receives that are answered: far longer than loopback takes.
constexpr std::chrono::milliseconds kAnswered = 5s;

ConnectedUdpSocket connect_to(const SockAddr& server, std::chrono::milliseconds timeout) {
  auto addresses = resolve_udp(server.text());
  EXPECT_TRUE(addresses) << server.text();
  auto socket = ConnectedUdpSocket::connect(addresses.value().front(), timeout);
  EXPECT_TRUE(socket) << server.text() << ": " << socket.error().text();
  return std::move(socket.value());
}

// A server on loopback and a client connected to it whose first datagram reached the
// server, so the server knows where the client is.
struct Exchange {
  explicit Exchange(const char* loopback = "127.0.0.1:0")
      : server(UdpSocket::bind(parse_sock_addr(loopback).value(), 0).value()),
        client(connect_to(server.bound(), kAnswered)) {
    const Bytes hello{'h', 'i'};
    EXPECT_TRUE(client.send(hello));
    auto got = testing::receive_one(server);
    EXPECT_TRUE(got.has_value());
    if (got) {
      EXPECT_EQ(got->bytes, hello);
      client_at = got->peer;
    }
  }

  void answer(const Bytes& bytes) { send_from(server, bytes); }
  // Sends `bytes` to the client from `from`.
  void send_from(UdpSocket& from, const Bytes& bytes) {
    const SendSlot slot{bytes, client_at, {}};
    auto sent = from.send_batch({&slot, 1});
    ASSERT_TRUE(sent) << sent.error().text();
    ASSERT_EQ(*sent, 1u);
  }
  std::optional<Bytes> receive(std::size_t room) {
    Bytes buffer(room);
    auto got = client.receive(buffer);
    EXPECT_TRUE(got) << got.error().text();
    if (!got) return std::nullopt;
    buffer.resize(*got);
    return buffer;
  }

  UdpSocket server;
  ConnectedUdpSocket client;
  SockAddr client_at;
};

// Literal addresses only: nothing here asks a name server.
TEST(ResolveUdp, ReadsHostAndPortSplitAtTheLastColon) {
  struct Case {
    const char* text;
    const char* address;
  };
  const Case cases[] = {
      {"127.0.0.1:123", "127.0.0.1:123"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      {"[::1]:123", "[::1]:123"},
      {"::1:123", "[::1]:123"},
  };
  for (const Case& c : cases) {
    auto addresses = resolve_udp(c.text);
    ASSERT_TRUE(addresses.has_value()) << c.text << ": " << addresses.error().text();
    ASSERT_EQ(addresses->size(), 1u) << c.text;
    EXPECT_EQ(addresses->front().text(), c.address) << c.text;
  }
}

TEST(ResolveUdp, RefusesTextsThatAreNotHostAndPort) {
  for (const char* text : {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:x", "127.0.0.1:65536",
                           "127.0.0.1:-1", "127.0.0.1: 1", ":123", "[]:123", "off"}) {
    auto addresses = resolve_udp(text);
    ASSERT_FALSE(addresses.has_value()) << '"' << text << '"';
    EXPECT_EQ(addresses.error().kind, ErrorKind::InvalidInput) << '"' << text << '"';
  }
}

TEST(ConnectedUdpSocket, RefusesATimeOutThatIsNotPositive) {
  auto server = resolve_udp("127.0.0.1:9");
  ASSERT_TRUE(server.has_value());
  for (const auto timeout : {0ms, -1ms}) {
    auto socket = ConnectedUdpSocket::connect(server->front(), timeout);
    ASSERT_FALSE(socket.has_value());
    EXPECT_EQ(socket.error().kind, ErrorKind::InvalidInput);
  }
}

TEST(ConnectedUdpSocket, ExchangesDatagramsWithAServerOfEitherFamily) {
  for (const char* loopback : {"127.0.0.1:0", "[::1]:0"}) {
    SCOPED_TRACE(loopback);
    Exchange exchange(loopback);
    const Bytes reply(48, 0x24);
    exchange.answer(reply);
    EXPECT_EQ(exchange.receive(512), reply);
  }
}

TEST(ConnectedUdpSocket, TakesNoDatagramFromAnyOtherSender) {
  Exchange exchange;
  UdpSocket intruder = UdpSocket::bind(parse_sock_addr("127.0.0.1:0").value(), 0).value();
  // The intruder's datagram comes first; a socket that took any sender's would return it.
  exchange.send_from(intruder, Bytes{'x'});
  exchange.answer(Bytes{'o', 'k'});
  EXPECT_EQ(exchange.receive(512), (Bytes{'o', 'k'}));
}

TEST(ConnectedUdpSocket, ADatagramLongerThanTheBufferGivesWhatFitAndDropsTheRest) {
  Exchange exchange;
  Bytes longer(100);
  for (std::size_t i = 0; i < longer.size(); ++i) longer[i] = static_cast<std::uint8_t>(i);
  exchange.answer(longer);
  exchange.answer(Bytes{'n', 'e', 'x', 't'});
  EXPECT_EQ(exchange.receive(40), Bytes(longer.begin(), longer.begin() + 40));
  EXPECT_EQ(exchange.receive(40), (Bytes{'n', 'e', 'x', 't'}));
}

TEST(ConnectedUdpSocket, AReceiveThatGetsNothingTimesOut) {
  UdpSocket silent = UdpSocket::bind(parse_sock_addr("127.0.0.1:0").value(), 0).value();
  ConnectedUdpSocket client = connect_to(silent.bound(), 100ms);
  Bytes buffer(64);
  auto got = client.receive(buffer);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ErrorKind::TimedOut) << got.error().text();
}

// The host's "port unreachable" ends the wait as a refused receive: Windows reports it as a
// reset, which a caller must not take for a time-out or a stray failure.
TEST(ConnectedUdpSocket, AServerPortNobodyListensOnIsARefusedReceive) {
#if defined(_WIN32)
  VYR_SKIP_UNDER_WINE("the port-unreachable report on a connected UDP socket's receive");
#endif
  const auto started = std::chrono::steady_clock::now();
  ConnectedUdpSocket client = connect_to(testing::closed_port(), 20s);
  ASSERT_TRUE(client.send(Bytes{'?'}));
  Bytes buffer(64);
  auto got = client.receive(buffer);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().kind, ErrorKind::TimedOut);
  EXPECT_NE(got.error().text().find("(os error " + std::to_string(kRefusedCode) + ")"),
            std::string::npos)
      << got.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
}  // namespace vyr::platform
