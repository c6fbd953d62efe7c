#include "platform/udp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace vyr::platform {

namespace {

static_assert(sizeof(sockaddr_storage) <= UdpAddress::kStorage && alignof(sockaddr_storage) <= 8,
              "UdpAddress's storage must hold any socket address");

struct AddrInfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

struct HostPort {
  std::string host;
  std::string port;
};

// Splits at the last ':' so that a bracketed IPv6 literal keeps its own colons.
Result<HostPort> split_host_port(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return fail(ErrorKind::InvalidInput, fmt::format("{}: no port (expected host:port)", text));
  }
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  std::uint16_t number = 0;
  const auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || err != std::errc{} || end != port.data() + port.size()) {
    return fail(ErrorKind::InvalidInput, fmt::format("{}: bad port", text));
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return fail(ErrorKind::InvalidInput, fmt::format("{}: no host", text));
  return HostPort{std::string(host), std::to_string(number)};
}

const sockaddr* as_sockaddr(const std::array<std::byte, UdpAddress::kStorage>& storage) {
  return reinterpret_cast<const sockaddr*>(storage.data());
}

timeval to_timeval(std::chrono::milliseconds timeout) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout - secs);
  return timeval{static_cast<time_t>(secs.count()), static_cast<suseconds_t>(micros.count())};
}

IoError os_error(std::string_view context) {
  return IoError::from_errno(errno, context);
}

}  // namespace

std::string UdpAddress::text() const {
  const sockaddr* address = as_sockaddr(storage_);
  char host[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(v4->sin_port));
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(v6->sin6_port));
  }
  return fmt::format("(address family {})", address->sa_family);
}

Result<std::vector<UdpAddress>> resolve_udp(std::string_view host_port) {
  auto parts = split_host_port(host_port);
  if (!parts) return std::unexpected(std::move(parts.error()));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  const int rc = ::getaddrinfo(parts->host.c_str(), parts->port.c_str(), &hints, &raw);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return std::unexpected(os_error(host_port));
    return fail(ErrorKind::NotFound, fmt::format("{}: {}", host_port, ::gai_strerror(rc)));
  }
  const std::unique_ptr<addrinfo, AddrInfoFree> list(raw);

  std::vector<UdpAddress> addresses;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    UdpAddress address;
    std::memcpy(address.storage_.data(), entry->ai_addr, entry->ai_addrlen);
    address.length_ = static_cast<std::uint32_t>(entry->ai_addrlen);
    addresses.push_back(address);
  }
  if (addresses.empty()) {
    return fail(ErrorKind::NotFound, fmt::format("{}: no IPv4 or IPv6 address", host_port));
  }
  return addresses;
}

Result<ConnectedUdpSocket> ConnectedUdpSocket::connect(const UdpAddress& server,
                                                       std::chrono::milliseconds timeout) {
  if (timeout <= std::chrono::milliseconds::zero()) {
    return fail(ErrorKind::InvalidInput, "a UDP time-out must be positive");
  }
  const sockaddr* address = as_sockaddr(server.storage_);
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
    const ssize_t sent = ::send(fd_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      if (static_cast<std::size_t>(sent) == datagram.size()) return {};
      return fail(ErrorKind::WriteZero, "UDP datagram sent in part");
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(ErrorKind::TimedOut, "UDP send");
    return std::unexpected(os_error("UDP send"));
  }
}

Result<std::size_t> ConnectedUdpSocket::receive(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t got = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(ErrorKind::TimedOut, "UDP receive");
    return std::unexpected(os_error("UDP receive"));
  }
}

}  // namespace vyr::platform
