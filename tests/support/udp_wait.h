// The UDP tests' waits, the same on POSIX and Windows: a socket's readiness (poll there,
// WSAPoll here) and one whole datagram on a batched socket. Bounded, so a datagram that
// never comes fails the test instead of hanging it.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/os_handle.h"
#include "platform/udp_socket.h"

namespace vyr::testing {

enum class Readiness { Read, Write };

// Longer than any loopback datagram takes, short enough that a lost one fails soon.
inline constexpr int kReadyWaitMs = 5000;

inline bool wait_ready(platform::NativeSocket socket, Readiness what) {
#if defined(_WIN32)
  WSAPOLLFD entry{socket, static_cast<SHORT>(what == Readiness::Read ? POLLRDNORM : POLLWRNORM), 0};
  return WSAPoll(&entry, 1, kReadyWaitMs) == 1;
#else
  pollfd entry{socket, static_cast<short>(what == Readiness::Read ? POLLIN : POLLOUT), 0};
  return ::poll(&entry, 1, kReadyWaitMs) == 1;
#endif
}

struct Received {
  std::vector<std::uint8_t> bytes;
  platform::SockAddr peer;
  platform::SockAddr local;
};

// The next datagram `socket` receives; none when nothing came in time or the receive
// failed.
inline std::optional<Received> receive_one(platform::UdpSocket& socket) {
  std::vector<std::uint8_t> buffer(platform::UdpSocket::kCoalescedSlot);
  platform::RecvSlot slot{buffer};
  for (;;) {
    auto n = socket.recv_batch({&slot, 1});
    if (!n) return std::nullopt;
    if (*n == 1) {
      buffer.resize(slot.size);
      return Received{std::move(buffer), slot.peer, slot.local};
    }
    if (!wait_ready(socket.native_handle(), Readiness::Read)) return std::nullopt;
  }
}

// An address on loopback where nobody listens: a port just bound and given up.
inline platform::SockAddr closed_port() {
  auto addr = platform::parse_sock_addr("127.0.0.1:0");
  return platform::UdpSocket::bind(addr.value(), 0).value().bound();
}

}  // namespace vyr::testing
