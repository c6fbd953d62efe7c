// UDP to one server on Winsock. The rules are those of the interface; what differs from
// POSIX: the time-outs are a DWORD of milliseconds, a datagram longer than the buffer
// fails the receive with WSAEMSGSIZE after copying what fit, and the server's "port
// unreachable" arrives as WSAECONNRESET on the next receive (Windows' name for it on a
// datagram socket), given to the caller as the refused connection it is. Wine 8 does not
// report the port unreachable at all: there such a receive waits out its time-out.
#include "platform/udp.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <limits>

#include "platform/win32/winsock.h"

namespace vyr::platform {

namespace {

// Winsock counts a buffer's bytes in an int.
int winsock_length(std::size_t size) {
  return static_cast<int>(std::min<std::size_t>(size, INT_MAX));
}

}  // namespace

Status detail::ready_lookup() {
  return win32::start_winsock();
}

IoError detail::lookup_failure(int code, std::string_view host_port) {
  IoError error = win32::socket_error(code, host_port);
  error.kind = ErrorKind::NotFound;
  return error;
}

Result<ConnectedUdpSocket> ConnectedUdpSocket::open(const UdpAddress& server,
                                                    std::chrono::milliseconds timeout) {
  const sockaddr* address = server.address();
  auto socket = win32::open_udp_socket(address->sa_family);
  if (!socket) return std::unexpected(std::move(socket.error()));

  // Zero would mean "no bound" to Winsock; the time-out is positive, and a longer one than
  // a DWORD holds is bounded at the most it holds.
  const DWORD bound = static_cast<DWORD>(
      std::min<std::chrono::milliseconds::rep>(timeout.count(), std::numeric_limits<DWORD>::max()));
  for (const int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    if (::setsockopt(socket->get(), SOL_SOCKET, option, reinterpret_cast<const char*>(&bound),
                     sizeof bound) != 0) {
      return std::unexpected(win32::last_socket_error("UDP socket time-out"));
    }
  }
  // Connecting binds a free local port of the same family and fixes the only peer.
  if (::connect(socket->get(), address, static_cast<int>(server.length_)) != 0) {
    return std::unexpected(win32::last_socket_error(server.text()));
  }
  return ConnectedUdpSocket(std::move(*socket));
}

Status ConnectedUdpSocket::send(std::span<const std::uint8_t> datagram) {
  const int length = winsock_length(datagram.size());
  const int sent = ::send(socket_.get(), reinterpret_cast<const char*>(datagram.data()), length, 0);
  if (sent != SOCKET_ERROR) {
    if (static_cast<std::size_t>(sent) == datagram.size()) return {};
    return fail(ErrorKind::WriteZero, "UDP datagram sent in part");
  }
  const int code = WSAGetLastError();
  if (code == WSAETIMEDOUT || code == WSAEWOULDBLOCK) return fail(ErrorKind::TimedOut, "UDP send");
  return std::unexpected(win32::socket_error(code, "UDP send"));
}

Result<std::size_t> ConnectedUdpSocket::receive(std::span<std::uint8_t> buffer) {
  const int length = winsock_length(buffer.size());
  const int got = ::recv(socket_.get(), reinterpret_cast<char*>(buffer.data()), length, 0);
  if (got != SOCKET_ERROR) return static_cast<std::size_t>(got);
  switch (const int code = WSAGetLastError()) {
    case WSAEMSGSIZE:
      // The buffer was filled and the rest of the datagram dropped.
      return static_cast<std::size_t>(length);
    case WSAETIMEDOUT:
    case WSAEWOULDBLOCK:
      return fail(ErrorKind::TimedOut, "UDP receive");
    case WSAECONNRESET:
    case WSAECONNREFUSED:
      return std::unexpected(win32::socket_error(WSAECONNREFUSED, "UDP receive"));
    default:
      return std::unexpected(win32::socket_error(code, "UDP receive"));
  }
}

}  // namespace vyr::platform
