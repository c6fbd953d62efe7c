// The batched UDP socket on loopback: whatever mix of sizes and peers a batch holds, each
// datagram arrives whole, once, in order, from the sender's address, also where the system
// sends runs of them segmented and hands them over coalesced. A wildcard-bound socket
// tells each datagram's local address and chooses its sources, and the host's reports of
// unreachable ports do not stop it.
#include "platform/udp_socket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/udp_wait.h"
#include "support/wine.h"

namespace vyr::platform {
namespace {

using namespace std::chrono_literals;
using testing::Readiness;
using testing::receive_one;
using testing::wait_ready;
using Bytes = std::vector<std::uint8_t>;

// The largest datagram the QUIC endpoint sends: the size a segmented run is made of.
constexpr std::size_t kFull = 1452;

UdpSocket bind_at(const std::string& text) {
  auto addr = parse_sock_addr(text);
  EXPECT_TRUE(addr) << text;
  auto socket = UdpSocket::bind(addr.value(), 4 << 20);
  EXPECT_TRUE(socket) << text << ": " << socket.error().text();
  return std::move(socket.value());
}

UdpSocket bind_loopback() {
  return bind_at("127.0.0.1:0");
}

SockAddr addr_of(const std::string& text) {
  auto addr = parse_sock_addr(text);
  EXPECT_TRUE(addr) << text;
  return addr.value();
}

// Sends each of `slots` from `socket`, waiting for room when the system has none.
void send_all(UdpSocket& socket, std::span<const SendSlot> slots) {
  std::size_t done = 0;
  while (done < slots.size()) {
    auto n = socket.send_batch(slots.subspan(done));
    ASSERT_TRUE(n) << n.error().text();
    if (*n == 0) {
      ASSERT_TRUE(wait_ready(socket.native_handle(), Readiness::Write));
    }
    done += *n;
  }
}

// Datagram `index` of a batch: `size` bytes that say which one it is.
Bytes datagram(std::size_t index, std::size_t size) {
  Bytes out(size, static_cast<std::uint8_t>(index * 7 + 1));
  if (size >= 2) {
    out[0] = static_cast<std::uint8_t>(index);
    out[1] = static_cast<std::uint8_t>(index >> 8);
  }
  return out;
}

// Receives on `socket` until `count` datagrams came, each split out of its slot.
std::vector<Bytes> receive(UdpSocket& socket, std::size_t count, const SockAddr& from) {
  std::vector<Bytes> got;
  Bytes storage(8 * UdpSocket::kCoalescedSlot);
  std::vector<RecvSlot> slots(8);
  for (std::size_t i = 0; i < slots.size(); ++i)
    slots[i].buffer = {storage.data() + i * UdpSocket::kCoalescedSlot, UdpSocket::kCoalescedSlot};
  while (got.size() < count) {
    auto n = socket.recv_batch(slots);
    EXPECT_TRUE(n) << n.error().text();
    if (!n) break;
    if (*n == 0) {
      if (!wait_ready(socket.native_handle(), Readiness::Read)) break;
      continue;
    }
    for (std::size_t i = 0; i < *n; ++i) {
      const RecvSlot& s = slots[i];
      EXPECT_EQ(s.peer, from);
      EXPECT_EQ(s.local, socket.bound());
      const std::size_t step = s.segment_size == 0 ? s.size : s.segment_size;
      for (std::size_t at = 0; at < s.size; at += step)
        got.emplace_back(
            s.buffer.begin() + static_cast<std::ptrdiff_t>(at),
            s.buffer.begin() + static_cast<std::ptrdiff_t>(std::min(at + step, s.size)));
    }
  }
  return got;
}

TEST(UdpSocketBatch, EveryDatagramArrivesWholeInOrderWhateverTheMixOfSizesAndPeers) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::vector<int> to;  // which receiver each datagram goes to
  };
  const std::vector<std::size_t> equal(60, kFull);  // more than one run can carry
  std::vector<std::size_t> short_last(20, kFull);
  short_last.push_back(300);
  std::vector<std::size_t> short_middle(10, kFull);
  short_middle.push_back(17);
  short_middle.insert(short_middle.end(), 10, kFull);
  const std::vector<std::size_t> growing{100, 200, 300, kFull, kFull, 50, 1, 1, 1};
  const Case cases[] = {
      {"equal sizes to one peer", equal, std::vector<int>(equal.size(), 0)},
      {"a short last datagram", short_last, std::vector<int>(short_last.size(), 0)},
      {"a short datagram in the middle", short_middle, std::vector<int>(short_middle.size(), 0)},
      {"sizes that grow and shrink", growing, std::vector<int>(growing.size(), 0)},
      {"alternating peers",
       std::vector<std::size_t>(12, kFull),
       {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}},
      {"runs to each peer in turn",
       std::vector<std::size_t>(12, kFull),
       {0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.sizes.size(), c.to.size());
    UdpSocket sender = bind_loopback();
    UdpSocket receivers[2] = {bind_loopback(), bind_loopback()};
    std::vector<Bytes> sent;
    std::vector<SendSlot> slots;
    std::map<int, std::vector<Bytes>> expected;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) sent.push_back(datagram(i, c.sizes[i]));
    for (std::size_t i = 0; i < sent.size(); ++i) {
      slots.push_back({sent[i], receivers[c.to[i]].bound(), {}});
      expected[c.to[i]].push_back(sent[i]);
    }
    send_all(sender, slots);
    for (int r = 0; r < 2; ++r)
      EXPECT_EQ(receive(receivers[r], expected[r].size(), sender.bound()), expected[r])
          << "at receiver " << r;
  }
}

TEST(UdpSocketWildcard, ReportsEachDatagramsPlainSenderAndTheAddressItWasSentTo) {
  struct Case {
    const char* bind;
    const char* sender;
    const char* to;  // the receiver's address the datagram is sent to, less its port
  };
  const Case cases[] = {
      {"[::]:0", "127.0.0.1:0", "127.0.0.1"},  // IPv4 on a dual-stack socket
      {"[::]:0", "127.0.0.1:0", "127.0.0.2"},
      {"[::]:0", "[::1]:0", "[::1]"},
      {"0.0.0.0:0", "127.0.0.1:0", "127.0.0.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} from {} to {}", c.bind, c.sender, c.to));
    UdpSocket receiver = bind_at(c.bind);
    UdpSocket sender = bind_at(c.sender);
    const SockAddr to = addr_of(fmt::format("{}:{}", c.to, receiver.bound().port()));
    const Bytes sent = datagram(1, 100);
    const SendSlot slot{sent, to, {}};
    send_all(sender, {&slot, 1});
    const auto got = receive_one(receiver);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes, sent);
    EXPECT_EQ(got->peer, sender.bound()) << got->peer.text();
    EXPECT_EQ(got->local, to) << got->local.text();
  }
}

TEST(UdpSocketWildcard, SendsFromTheLocalAddressTheSlotNames) {
#if defined(_WIN32)
  VYR_SKIP_UNDER_WINE("the source address a WSASendMsg packet-info block names");
#endif
  for (const char* bind : {"0.0.0.0:0", "[::]:0"}) {
    SCOPED_TRACE(bind);
    UdpSocket sender = bind_at(bind);
    UdpSocket receiver = bind_loopback();
    const Bytes sent = datagram(2, 100);
    const SendSlot slot{sent, receiver.bound(), addr_of("127.0.0.3:0")};
    send_all(sender, {&slot, 1});
    const auto got = receive_one(receiver);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes, sent);
    EXPECT_EQ(got->peer, addr_of(fmt::format("127.0.0.3:{}", sender.bound().port())))
        << got->peer.text();
  }
}

// Windows hands the report of an earlier send's unreachable port to the next receive.
TEST(UdpSocketErrors, AnUnreachablePortNeitherFailsTheSendNorStopsTheReceives) {
  UdpSocket socket = bind_loopback();
  UdpSocket peer = bind_loopback();
  const Bytes lost = datagram(3, 50);
  const SendSlot to_nobody{lost, testing::closed_port(), {}};
  for (int i = 0; i < 2; ++i) {
    auto n = socket.send_batch({&to_nobody, 1});
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, 1u);
  }
  const Bytes answer = datagram(4, 50);
  const SendSlot to_socket{answer, socket.bound(), {}};
  send_all(peer, {&to_socket, 1});
  const auto got = receive_one(socket);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bytes, answer);
  EXPECT_EQ(got->peer, peer.bound());
}

// A full socket announces its room with a readiness event; a system short of buffers does
// not, and the socket may look writable all the while: the two must not be taken for one.
TEST(UdpSocketErrors, ASendTellsAFullSocketFromASystemShortOfBuffers) {
  using detail::SendBlock;
  struct Case {
    const char* what;
    int code;
    SendBlock block;
  };
#if defined(_WIN32)
  const Case cases[] = {
      {"no room now", WSAEWOULDBLOCK, SendBlock::Full},
      {"short of buffers", WSAENOBUFS, SendBlock::ShortOfBuffers},
      {"too large", WSAEMSGSIZE, SendBlock::None},
      {"unreachable", WSAEHOSTUNREACH, SendBlock::None},
  };
#else
  const Case cases[] = {
      {"no room now", EAGAIN, SendBlock::Full},
      {"no room now", EWOULDBLOCK, SendBlock::Full},
      {"short of buffers", ENOBUFS, SendBlock::ShortOfBuffers},
      {"too large", EMSGSIZE, SendBlock::None},
      {"refused", ECONNREFUSED, SendBlock::None},
  };
#endif
  for (const Case& c : cases) EXPECT_EQ(detail::send_block_of(c.code), c.block) << c.what;
  // A send that went out leaves no shortage behind.
  UdpSocket socket = bind_loopback();
  UdpSocket peer = bind_loopback();
  const Bytes bytes = datagram(5, 50);
  const SendSlot slot{bytes, peer.bound(), {}};
  ASSERT_EQ(socket.send_batch({&slot, 1}).value_or(0), 1u);
  EXPECT_FALSE(socket.short_of_buffers());
}

// The QUIC endpoint's event loop waits on a handle of its own.
TEST(UdpSocketHandle, ADuplicateShowsTheSocketsReadinessAndClosingItLeavesTheSocketOpen) {
  UdpSocket socket = bind_loopback();
  UdpSocket peer = bind_loopback();
  auto duplicate = socket.duplicate_handle();
  ASSERT_TRUE(duplicate) << duplicate.error().text();
  const Bytes first = datagram(5, 10), second = datagram(6, 10);
  const SendSlot slots[] = {{first, socket.bound(), {}}, {second, socket.bound(), {}}};
  send_all(peer, {&slots[0], 1});
  EXPECT_TRUE(wait_ready(duplicate->get(), Readiness::Read));
  duplicate->reset();
  send_all(peer, {&slots[1], 1});
  for (const Bytes& expected : {first, second}) {
    const auto got = receive_one(socket);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes, expected);
  }
}

TEST(UdpSocketAddresses, InterfaceAddressesListTheLoopbackWithNoPortAndNoLinkLocal) {
  struct Case {
    int family;
    const char* loopback;
  };
  for (const Case& c : {Case{AF_INET, "127.0.0.1:0"}, Case{AF_INET6, "[::1]:0"}}) {
    SCOPED_TRACE(c.loopback);
    auto addresses = interface_addresses(c.family);
    ASSERT_TRUE(addresses) << addresses.error().text();
    EXPECT_NE(std::find(addresses->begin(), addresses->end(), addr_of(c.loopback)),
              addresses->end());
    for (const SockAddr& a : *addresses) {
      EXPECT_EQ(a.family(), c.family) << a.text();
      EXPECT_EQ(a.port(), 0) << a.text();
      EXPECT_FALSE(a.text().starts_with("[fe80:")) << a.text();
    }
  }
}

TEST(UdpSocketAddresses, TheSourceForALoopbackPeerIsTheLoopback) {
  for (const char* peer : {"127.0.0.1:9", "[::1]:9"}) {
    auto source = source_address_for(addr_of(peer));
    ASSERT_TRUE(source) << peer << ": " << source.error().text();
    SockAddr expected = addr_of(peer);
    expected.set_port(0);
    EXPECT_EQ(*source, expected) << peer;
  }
}

}  // namespace
}  // namespace vyr::platform
