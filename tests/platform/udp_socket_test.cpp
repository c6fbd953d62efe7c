// The batched UDP socket on loopback: whatever mix of sizes and peers a batch holds, each
// datagram arrives whole, once, in order, from the sender's address, also where the system
// sends runs of them segmented and hands them over coalesced.
#include "platform/udp_socket.h"

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

#include <gtest/gtest.h>

namespace vyr::platform {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The largest datagram the QUIC endpoint sends: the size a segmented run is made of.
constexpr std::size_t kFull = 1452;

UdpSocket bind_loopback() {
  auto addr = parse_sock_addr("127.0.0.1:0");
  EXPECT_TRUE(addr);
  auto socket = UdpSocket::bind(*addr, 4 << 20);
  EXPECT_TRUE(socket) << socket.error().text();
  return std::move(*socket);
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

bool wait_ready(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, 5000) == 1;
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
      if (!wait_ready(socket.fd(), POLLIN)) break;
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
    std::size_t done = 0;
    while (done < slots.size()) {
      auto n = sender.send_batch(std::span(slots).subspan(done));
      ASSERT_TRUE(n) << n.error().text();
      if (*n == 0) {
        ASSERT_TRUE(wait_ready(sender.fd(), POLLOUT));
      }
      done += *n;
    }
    for (int r = 0; r < 2; ++r)
      EXPECT_EQ(receive(receivers[r], expected[r].size(), sender.bound()), expected[r])
          << "at receiver " << r;
  }
}

}  // namespace
}  // namespace vyr::platform
