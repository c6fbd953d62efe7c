/*
 * Opens a datagram socket tied to one server and moves single datagrams over it. The socket
 * blocks, and the time-outs set while opening bound each wait, so sending and receiving need no
 * address or timer of their own. Both retry after a signal and report an expired wait as TimedOut.
 */
#include "platform/udp.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include <fmt/format.h>

namespace vyr::platform {

namespace {

// Splits the time because the microseconds part must stay below one million: 1500 ms gives 1 s and
// 500000 us. Zero gives {0, 0}, which the socket options take as no time-out.
timeval to_timeval(std::chrono::milliseconds timeout) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout - secs);
  return timeval{static_cast<time_t>(secs.count()), static_cast<suseconds_t>(micros.count())};
}

IoError os_error(std::string_view context) {
  return IoError::from_errno(errno, context);
}

}  // namespace

Status detail::ready_lookup() {
  return {};
}

// EAI_SYSTEM means the reason is in errno, so call this before anything else can change it.
IoError detail::lookup_failure(int code, std::string_view host_port) {
  if (code == EAI_SYSTEM) return os_error(host_port);
  return IoError::make(ErrorKind::NotFound, fmt::format("{}: {}", host_port, ::gai_strerror(code)));
}

Result<ConnectedUdpSocket> ConnectedUdpSocket::open(const UdpAddress& server,
                                                    std::chrono::milliseconds timeout) {
  const sockaddr* address = server.address();
  UniqueFd fd(::socket(address->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(os_error("UDP socket"));

  const timeval bound = to_timeval(timeout);
  for (const int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    if (::setsockopt(fd.get(), SOL_SOCKET, option, &bound, sizeof bound) != 0) {
      return std::unexpected(os_error("UDP socket time-out"));
    }
  }
  // Connecting binds a free local port of the same family and fixes the only peer.
  if (::connect(fd.get(), address, static_cast<socklen_t>(server.length_)) != 0) {
    return std::unexpected(os_error(server.text()));
  }
  return ConnectedUdpSocket(std::move(fd));
}

Status ConnectedUdpSocket::send(std::span<const std::uint8_t> datagram) {
  for (;;) {
    const ssize_t sent = ::send(socket_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      if (static_cast<std::size_t>(sent) == datagram.size()) return {};
      return fail(ErrorKind::WriteZero, "UDP datagram sent in part");
    }
    // The retry starts a full time-out again, so interrupted calls can wait longer in total.
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(ErrorKind::TimedOut, "UDP send");
    return std::unexpected(os_error("UDP send"));
  }
}

Result<std::size_t> ConnectedUdpSocket::receive(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t got = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
    // Zero is an empty datagram, not an end of stream. A datagram longer than the buffer is cut,
    // and the count does not show it.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(ErrorKind::TimedOut, "UDP receive");
    return std::unexpected(os_error("UDP receive"));
  }
}

}  // namespace vyr::platform
