#include "platform/udp.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vyr::platform {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace vyr::platform
