#include "platform/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/ip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vyr::platform {

namespace {

// Room for one packet-info message of either family.
constexpr std::size_t kControlBytes =
    CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo));
// One system call moves at most this many datagrams; the callers' batches are not larger.
constexpr std::size_t kMaxBatch = 64;

bool is_v4_mapped(const sockaddr_in6& a) {
  return IN6_IS_ADDR_V4MAPPED(&a.sin6_addr);
}

// A dual-stack socket reports IPv4 peers as IPv4-mapped IPv6 addresses; callers only
// ever see the plain IPv4 form.
void unmap(SockAddr& addr) {
  if (addr.family() != AF_INET6) return;
  const auto& a6 = *reinterpret_cast<const sockaddr_in6*>(&addr.storage);
  if (!is_v4_mapped(a6)) return;
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_port = a6.sin6_port;
  std::memcpy(&a4.sin_addr, &a6.sin6_addr.s6_addr[12], 4);
  addr.storage = {};
  std::memcpy(&addr.storage, &a4, sizeof a4);
  addr.len = sizeof a4;
}

// The address an IPv6 socket needs in order to reach `addr`.
SockAddr for_socket(const SockAddr& addr, int socket_family) {
  if (socket_family != AF_INET6 || addr.family() != AF_INET) return addr;
  const auto& a4 = *reinterpret_cast<const sockaddr_in*>(&addr.storage);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_port = a4.sin_port;
  a6.sin6_addr.s6_addr[10] = 0xff;
  a6.sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&a6.sin6_addr.s6_addr[12], &a4.sin_addr, 4);
  SockAddr out;
  std::memcpy(&out.storage, &a6, sizeof a6);
  out.len = sizeof a6;
  return out;
}

Status set_int_option(int fd, int level, int name, int value, std::string_view what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0)
    return std::unexpected(IoError::from_errno(errno, what));
  return {};
}

// Reads the packet-info message into `local` (port left 0; the caller sets it).
void read_local(msghdr& msg, SockAddr& local) {
  local = {};
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      sockaddr_in a4{};
      a4.sin_family = AF_INET;
      a4.sin_addr = info.ipi_addr;
      std::memcpy(&local.storage, &a4, sizeof a4);
      local.len = sizeof a4;
      return;
    }
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      sockaddr_in6 a6{};
      a6.sin6_family = AF_INET6;
      a6.sin6_addr = info.ipi6_addr;
      std::memcpy(&local.storage, &a6, sizeof a6);
      local.len = sizeof a6;
      unmap(local);
      return;
    }
  }
}

// Writes a packet-info message choosing `local` as the source; the control length is 0
// when no source is chosen.
void write_local(msghdr& msg, const SockAddr& local, std::span<std::uint8_t> control) {
  msg.msg_control = nullptr;
  msg.msg_controllen = 0;
  if (local.len == 0 || local.is_unspecified()) return;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (local.family() == AF_INET) {
    in_pktinfo info{};
    info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(&local.storage)->sin_addr;
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    msg.msg_controllen = CMSG_SPACE(sizeof info);
  } else {
    in6_pktinfo info{};
    info.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(&local.storage)->sin6_addr;
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    msg.msg_controllen = CMSG_SPACE(sizeof info);
  }
}

}  // namespace

std::uint16_t SockAddr::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (family() == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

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
    if (port > 65535) return bad();
  }
  if (port_text.size() > 1 && port_text.front() == '0') return bad();
  SockAddr out;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6.sin6_addr) != 1)
      return bad();
    std::memcpy(&out.storage, &a6, sizeof a6);
    out.len = sizeof a6;
    return out;
  }
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &a4.sin_addr) != 1) return bad();
  std::memcpy(&out.storage, &a4, sizeof a4);
  out.len = sizeof a4;
  return out;
}

Result<UdpSocket> UdpSocket::bind(const SockAddr& addr, int buffer_bytes) {
  UniqueFd fd(::socket(addr.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(IoError::from_errno(errno, "udp socket"));
  const int f = fd.get();
  if (addr.family() == AF_INET6) {
    if (auto st = set_int_option(f, IPPROTO_IPV6, IPV6_V6ONLY, addr.is_unspecified() ? 0 : 1,
                                 "udp dual stack");
        !st)
      return std::unexpected(st.error());
    if (auto st = set_int_option(f, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1, "udp packet info"); !st)
      return std::unexpected(st.error());
  }
  if (addr.family() == AF_INET || addr.is_unspecified()) {
    if (auto st = set_int_option(f, IPPROTO_IP, IP_PKTINFO, 1, "udp packet info"); !st)
      return std::unexpected(st.error());
  }
  // The buffers only need to be large; a system that caps them lower is still usable.
  (void)set_int_option(f, SOL_SOCKET, SO_RCVBUF, buffer_bytes, "udp receive buffer");
  (void)set_int_option(f, SOL_SOCKET, SO_SNDBUF, buffer_bytes, "udp send buffer");
  if (::bind(f, addr.get(), addr.len) != 0)
    return std::unexpected(IoError::from_errno(errno, fmt::format("udp bind {}", addr.text())));
  SockAddr bound;
  bound.len = sizeof bound.storage;
  if (::getsockname(f, bound.get(), &bound.len) != 0)
    return std::unexpected(IoError::from_errno(errno, "udp getsockname"));
  unmap(bound);
  return UdpSocket(std::move(fd), bound);
}

Result<std::size_t> UdpSocket::recv_batch(std::span<RecvSlot> slots) {
  const std::size_t n = std::min(slots.size(), kMaxBatch);
  std::array<mmsghdr, kMaxBatch> msgs{};
  std::array<iovec, kMaxBatch> iovs{};
  std::array<std::array<std::uint8_t, kControlBytes>, kMaxBatch> controls;
  for (std::size_t i = 0; i < n; ++i) {
    iovs[i] = {slots[i].buffer.data(), slots[i].buffer.size()};
    msghdr& h = msgs[i].msg_hdr;
    h.msg_name = &slots[i].peer.storage;
    h.msg_namelen = sizeof slots[i].peer.storage;
    h.msg_iov = &iovs[i];
    h.msg_iovlen = 1;
    h.msg_control = controls[i].data();
    h.msg_controllen = controls[i].size();
  }
  int got;
  do {
    got = ::recvmmsg(fd_.get(), msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    // A refused earlier send (ICMP port unreachable) surfaces here; it is not this read's fault.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED) return 0;
    return std::unexpected(IoError::from_errno(errno, "udp receive"));
  }
  for (int i = 0; i < got; ++i) {
    RecvSlot& s = slots[static_cast<std::size_t>(i)];
    s.size = msgs[static_cast<std::size_t>(i)].msg_len;
    s.peer.len = msgs[static_cast<std::size_t>(i)].msg_hdr.msg_namelen;
    unmap(s.peer);
    read_local(msgs[static_cast<std::size_t>(i)].msg_hdr, s.local);
    if (s.local.len == 0) s.local = bound_;
    s.local.set_port(bound_.port());
  }
  return static_cast<std::size_t>(got);
}

Result<std::size_t> UdpSocket::send_batch(std::span<const SendSlot> slots) {
  const std::size_t n = std::min(slots.size(), kMaxBatch);
  std::array<mmsghdr, kMaxBatch> msgs{};
  std::array<iovec, kMaxBatch> iovs{};
  std::array<SockAddr, kMaxBatch> peers;
  std::array<std::array<std::uint8_t, kControlBytes>, kMaxBatch> controls{};
  const bool choose_source = bound_.is_unspecified();
  for (std::size_t i = 0; i < n; ++i) {
    peers[i] = for_socket(slots[i].peer, bound_.family());
    iovs[i] = {const_cast<std::uint8_t*>(slots[i].bytes.data()), slots[i].bytes.size()};
    msghdr& h = msgs[i].msg_hdr;
    h.msg_name = &peers[i].storage;
    h.msg_namelen = peers[i].len;
    h.msg_iov = &iovs[i];
    h.msg_iovlen = 1;
    if (choose_source) write_local(h, slots[i].local, controls[i]);
  }
  std::size_t sent = 0;
  while (sent < n) {
    const int got = ::sendmmsg(fd_.get(), msgs.data() + sent, static_cast<unsigned>(n - sent), 0);
    if (got >= 0) {
      sent += static_cast<std::size_t>(got);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) break;
    // This datagram cannot go to its destination; drop it and go on with the rest.
    ++sent;
  }
  return sent;
}

Result<SockAddr> source_address_for(const SockAddr& peer) {
  UniqueFd fd(::socket(peer.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(IoError::from_errno(errno, "udp socket"));
  // Connecting a datagram socket sends nothing; it only asks the routing table.
  if (::connect(fd.get(), peer.get(), peer.len) != 0)
    return std::unexpected(IoError::from_errno(errno, fmt::format("no route to {}", peer.text())));
  SockAddr local;
  local.len = sizeof local.storage;
  if (::getsockname(fd.get(), local.get(), &local.len) != 0)
    return std::unexpected(IoError::from_errno(errno, "udp getsockname"));
  local.set_port(0);
  return local;
}

Result<std::vector<SockAddr>> interface_addresses(int family) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(IoError::from_errno(errno, "getifaddrs"));
  std::vector<SockAddr> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != family) continue;
    if ((i->ifa_flags & IFF_UP) == 0) continue;
    SockAddr a;
    a.len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    std::memcpy(&a.storage, i->ifa_addr, a.len);
    if (family == AF_INET6 &&
        IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr))
      continue;
    a.set_port(0);
    if (family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_scope_id = 0;
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace vyr::platform
