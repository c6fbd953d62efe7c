// The parts of UDP to one server that read the same on every system: the host:port text,
// the address's text and name resolution (getaddrinfo exists on both); opening, sending and
// receiving are the backend's.
#include "platform/udp.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <charconv>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace vyr::platform {

namespace {

// The header keeps the storage opaque, so its size and alignment can only be checked here, where
// the system's type is known. The copy in `resolve_udp` and the casts in `address` and `text` rely
// on it.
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
  // `from_chars` takes no sign or leading space and reports a value too large for 16 bits, so "-1"
  // and "65536" fail by `err`. The check of `end` catches digits followed by something else, such
  // as "123x". Port 0 passes.
  if (port.empty() || err != std::errc{} || end != port.data() + port.size()) {
    return fail(ErrorKind::InvalidInput, fmt::format("{}: bad port", text));
  }
  // "[::1]:123" was split into "[::1]" and "123"; the resolver wants the literal bare, as "::1".
  // The test for an empty host comes after this step so that "[]:123" is refused too.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return fail(ErrorKind::InvalidInput, fmt::format("{}: no host", text));
  // The port is written anew from its number, so "0123" goes on as "123".
  return HostPort{std::string(host), std::to_string(number)};
}

}  // namespace

const sockaddr* UdpAddress::address() const {
  return reinterpret_cast<const sockaddr*>(storage_.data());
}

std::string UdpAddress::text() const {
  const sockaddr* addr = address();
  char host[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(addr);
    ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    // Socket addresses hold the port in network byte order, hence `ntohs` before printing.
    return fmt::format("{}:{}", host, ntohs(v4->sin_port));
  }
  if (addr->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(addr);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(v6->sin6_port));
  }
  // A default-made address ends here, since its zeroed storage names neither family.
  return fmt::format("(address family {})", addr->sa_family);
}

Result<std::vector<UdpAddress>> resolve_udp(std::string_view host_port) {
  auto parts = split_host_port(host_port);
  if (!parts) return std::unexpected(std::move(parts.error()));
  if (auto ready = detail::ready_lookup(); !ready) return std::unexpected(ready.error());

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type, and the
  // result would hold duplicates.
  hints.ai_socktype = SOCK_DGRAM;
  // The port is already digits, so no service name has to be looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  const int rc = ::getaddrinfo(parts->host.c_str(), parts->port.c_str(), &hints, &raw);
  if (rc != 0) return std::unexpected(detail::lookup_failure(rc, host_port));
  // Owns the list from here on, so each return below frees it; the addresses are copied out and do
  // not point into it.
  const std::unique_ptr<addrinfo, AddrInfoFree> list(raw);

  std::vector<UdpAddress> addresses;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    // Bounds the copy below: `storage_` is known to hold a `sockaddr_storage`, and nothing longer.
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    UdpAddress address;
    std::memcpy(address.storage_.data(), entry->ai_addr, entry->ai_addrlen);
    address.length_ = static_cast<std::uint32_t>(entry->ai_addrlen);
    addresses.push_back(address);
  }
  // The lookup can succeed and still leave nothing after the skips above. A successful result
  // therefore holds at least one address.
  if (addresses.empty()) {
    return fail(ErrorKind::NotFound, fmt::format("{}: no IPv4 or IPv6 address", host_port));
  }
  return addresses;
}

Result<ConnectedUdpSocket> ConnectedUdpSocket::connect(const UdpAddress& server,
                                                       std::chrono::milliseconds timeout) {
  // Socket time-out options such as SO_RCVTIMEO read zero as no limit, so a zero must not get as
  // far as the backend.
  if (timeout <= std::chrono::milliseconds::zero()) {
    return fail(ErrorKind::InvalidInput, "a UDP time-out must be positive");
  }
  return open(server, timeout);
}

}  // namespace vyr::platform
