// The parts of the batched UDP socket that read the same on every system: socket
// addresses, their text and parsing, and the IPv4-in-IPv6 mapping of a dual-stack socket.
// Binding, moving datagrams and asking the system about its interfaces are the backend's.
#include "platform/udp_socket.h"

#if !defined(_WIN32)
#include <arpa/inet.h>
#endif

#include <cstring>

#include <fmt/format.h>

namespace vyr::platform {

// `port` is expected in network byte order and stored as it is: callers either apply `htons` or
// pass on the field of another socket address. `len` becomes the size of the family's own
// structure, not of the whole storage.
SockAddr detail::make_addr(const in_addr& ip, std::uint16_t port) {
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_port = port;
  a4.sin_addr = ip;
  SockAddr out;
  std::memcpy(&out.storage, &a4, sizeof a4);
  out.len = sizeof a4;
  return out;
}

SockAddr detail::make_addr(const in6_addr& ip, std::uint16_t port) {
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_port = port;
  a6.sin6_addr = ip;
  SockAddr out;
  std::memcpy(&out.storage, &a6, sizeof a6);
  out.len = sizeof a6;
  return out;
}

void detail::unmap(SockAddr& addr) {
  if (addr.family() != AF_INET6) return;
  const auto& a6 = *reinterpret_cast<const sockaddr_in6*>(&addr.storage);
  if (!IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) return;
  in_addr ip;
  // The last 4 of the 16 bytes are the IPv4 address, already in network order. They are copied out
  // first because `a6` looks into the very `addr` that is overwritten next.
  std::memcpy(&ip, &a6.sin6_addr.s6_addr[12], 4);
  addr = make_addr(ip, a6.sin6_port);
}

// The reverse of `unmap`, needed because an IPv6 socket takes only IPv6 addresses. An IPv6 address
// for an IPv4 socket is returned unchanged, not refused.
SockAddr detail::for_socket(const SockAddr& addr, int socket_family) {
  if (socket_family != AF_INET6 || addr.family() != AF_INET) return addr;
  const auto& a4 = *reinterpret_cast<const sockaddr_in*>(&addr.storage);
  // Starts as zeros, so bytes 0 to 9 are already right; two 0xff bytes and the IPv4 address
  // complete ::ffff:a.b.c.d.
  in6_addr mapped{};
  mapped.s6_addr[10] = 0xff;
  mapped.s6_addr[11] = 0xff;
  std::memcpy(&mapped.s6_addr[12], &a4.sin_addr, 4);
  return make_addr(mapped, a4.sin_port);
}

std::uint16_t SockAddr::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (family() == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

// Takes the port in host byte order, unlike `make_addr`; an address of another family is left
// alone.
void SockAddr::set_port(std::uint16_t port) {
  if (family() == AF_INET) reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(port);
  if (family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(port);
}

bool SockAddr::is_unspecified() const {
  if (family() == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr == INADDR_ANY;
  if (family() == AF_INET6)
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr);
  return false;
}

std::string SockAddr::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, buf,
                sizeof buf);
    return fmt::format("{}:{}", buf, port());
  }
  if (family() == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, buf,
                sizeof buf);
    return fmt::format("[{}]:{}", buf, port());
  }
  return "?";
}

// Compares family, port and IP only, so padding, flow label and scope id do not count. An IPv4
// address and its mapped IPv6 form differ here; `unmap` brings them to one form first.
bool operator==(const SockAddr& a, const SockAddr& b) {
  if (a.family() != b.family() || a.port() != b.port()) return false;
  if (a.family() == AF_INET)
    return std::memcmp(&reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr,
                       &reinterpret_cast<const sockaddr_in*>(&b.storage)->sin_addr, 4) == 0;
  if (a.family() == AF_INET6)
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(&b.storage)->sin6_addr, 16) == 0;
  return a.len == b.len;
}

// Accepts numeric addresses only and never asks a resolver.
Result<SockAddr> parse_sock_addr(std::string_view text) {
  auto bad = [&] {
    return fail(ErrorKind::InvalidInput, fmt::format("bad socket address: {}", text));
  };
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= text.size()) return bad();
  std::string host(text.substr(0, colon));
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return bad();
    port = port * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so `port` never exceeds 655359 (65535 * 10 + 9) and cannot
    // overflow, however long the text is.
    if (port > 65535) return bad();
  }
  // Gives each port one spelling: "0" passes, "080" does not.
  if (port_text.size() > 1 && port_text.front() == '0') return bad();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    in6_addr ip;
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &ip) != 1) return bad();
    return detail::make_addr(ip, htons(static_cast<std::uint16_t>(port)));
  }
  in_addr ip;
  // An IPv6 literal without brackets ends up here and is refused, as "::1" is not an IPv4 address.
  if (::inet_pton(AF_INET, host.c_str(), &ip) != 1) return bad();
  return detail::make_addr(ip, htons(static_cast<std::uint16_t>(port)));
}

}  // namespace vyr::platform
