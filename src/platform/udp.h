// UDP to one server: name resolution of a "host:port" text, and a datagram socket that
// talks to exactly one resolved address.
//
// A server text is a host and a decimal port joined by the last ':' ("pool.example:123",
// "127.0.0.1:123", "[::1]:123"); an IPv6 literal goes in brackets. Resolution gives every
// address of the host in the resolver's order, IPv4 and IPv6 alike.
//
// The socket is opened in the family of the address it is given (an IPv4 socket cannot
// reach an IPv6 address, and names such as "localhost" may resolve to either first) and is
// connected to it. A connected datagram socket takes datagrams from that address only: the
// kernel drops whatever any other sender aims at our port, so a third party that can reach
// this machine cannot slip in a reply. It also reports an ICMP "port unreachable" from the
// server as a refused receive instead of a silent wait.
//
// Every socket is kept from child processes (close-on-exec, or not inherited on Windows).
// One socket is used by one thread at a time.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "platform/os_handle.h"

struct sockaddr;

namespace vyr::platform {

// One resolved socket address (IPv4 or IPv6, with its port).
class UdpAddress {
 public:
  // Room for any system socket address (sockaddr_storage), kept opaque here.
  static constexpr std::size_t kStorage = 128;

  // "192.0.2.1:123" or "[2001:db8::1]:123".
  std::string text() const;

 private:
  friend Result<std::vector<UdpAddress>> resolve_udp(std::string_view host_port);
  friend class ConnectedUdpSocket;
  const sockaddr* address() const;
  alignas(8) std::array<std::byte, kStorage> storage_{};
  std::uint32_t length_ = 0;
};

// The addresses `host_port` resolves to, in order. Invalid input when the text has no ':'
// or no host, or its port is not a decimal number from 0 to 65535; not found when the host
// does not resolve.
Result<std::vector<UdpAddress>> resolve_udp(std::string_view host_port);

// A socket that speaks with one server only (a request and its reply). Named apart from the
// network endpoint's `UdpSocket` (udp_socket.h): one program links both.
class ConnectedUdpSocket {
 public:
  // Opens a socket in `server`'s family on a free local port, connects it to `server`, and
  // bounds every later send and receive by `timeout` (which must be positive).
  static Result<ConnectedUdpSocket> connect(const UdpAddress& server,
                                            std::chrono::milliseconds timeout);

  ConnectedUdpSocket(ConnectedUdpSocket&&) noexcept = default;
  ConnectedUdpSocket& operator=(ConnectedUdpSocket&&) noexcept = default;
  ConnectedUdpSocket(const ConnectedUdpSocket&) = delete;
  ConnectedUdpSocket& operator=(const ConnectedUdpSocket&) = delete;
  ~ConnectedUdpSocket() = default;

  // Sends `datagram` whole as one datagram to the server.
  Status send(std::span<const std::uint8_t> datagram);
  // Waits for one datagram from the server and copies as much of it as fits into `buffer`
  // (the rest of a longer datagram is lost); gives the number of bytes copied. Timed out
  // when none arrives in time; the system's error (connection refused) when the server's
  // host reported the port unreachable.
  Result<std::size_t> receive(std::span<std::uint8_t> buffer);

 private:
  explicit ConnectedUdpSocket(OwnedSocket socket) : socket_(std::move(socket)) {}
  // The backend's part of `connect`, once the time-out is known to be positive.
  static Result<ConnectedUdpSocket> open(const UdpAddress& server,
                                         std::chrono::milliseconds timeout);
  OwnedSocket socket_;
};

namespace detail {
// The backend's parts of `resolve_udp`, which is written once: readying the system's
// resolver before the first lookup (Winsock must be started once per process; POSIX has
// nothing to do), and the error of a failed getaddrinfo from its return code.
Status ready_lookup();
IoError lookup_failure(int code, std::string_view host_port);
}  // namespace detail

}  // namespace vyr::platform
