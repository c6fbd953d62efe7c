// The batched UDP socket on Winsock. Winsock has no batch calls, and segmented sends and
// coalesced receives are left out here, so a batch moves datagram by datagram.
//
// The local address of a received datagram comes from WSARecvMsg with IP_PKTINFO and
// IPV6_PKTINFO (a dual-stack socket asks for both: an IPv4 datagram carries IP_PKTINFO).
// A send on a wildcard-bound socket that names its source goes through WSASendMsg with
// one packet-info block: IP_PKTINFO for an IPv4 source, also on a dual-stack socket, and
// IPV6_PKTINFO for an IPv6 one. Both calls are asked of the socket's provider at bind
// (SIO_GET_EXTENSION_FUNCTION_POINTER). A provider without them gets recvfrom and sendto:
// a datagram's local address is then the bound one, exact for a socket bound to one
// address, and the system picks each source.
//
// Wine 8 has both calls and reports packet info on receive, but it sends from the address
// its routing picks whatever the packet-info block names. There a wildcard socket answers
// from the address the route to the peer leaves by, which is the one the peer wrote to
// whenever the host has one address on that path; the source-choosing test skips there.
//
// Windows reports an ICMP error caused by an earlier send (port unreachable) on the next
// receive, as WSAECONNRESET. SIO_UDP_CONNRESET turns that off; where it cannot, a receive
// passes over such a report and reads on.
#include "platform/udp_socket.h"

#include <iphlpapi.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "base/win32/win_error.h"
#include "platform/win32/winsock.h"

namespace vyr::platform {

namespace {

using detail::make_addr;
using detail::unmap;

// Room for the packet-info blocks of one datagram, of either family; aligned as control
// headers must be.
struct alignas(WSACMSGHDR) Control {
  std::array<char, WSA_CMSG_SPACE(sizeof(IN6_PKTINFO)) + WSA_CMSG_SPACE(sizeof(IN_PKTINFO))>
      bytes{};
};

// Winsock counts a buffer's bytes in a ULONG and a send's or receive's in an int.
ULONG winsock_length(std::size_t size) {
  return static_cast<ULONG>(std::min<std::size_t>(size, INT_MAX));
}

Status set_option(SOCKET s, int level, int name, DWORD value, std::string_view what) {
  if (::setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0)
    return std::unexpected(win32::last_socket_error(what));
  return {};
}

template <class Fn>
Fn extension(SOCKET s, GUID id) {
  Fn fn = nullptr;
  DWORD size = 0;
  if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn, sizeof fn, &size,
               nullptr, nullptr) != 0)
    return nullptr;
  return fn;
}

// The packet-info address of a received datagram (port left 0; the caller sets it), or an
// empty address when there is none.
SockAddr read_local(WSAMSG& msg) {
  SockAddr local;
  for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c != nullptr; c = WSA_CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      IN_PKTINFO info;
      std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
      local = make_addr(info.ipi_addr, 0);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      IN6_PKTINFO info;
      std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
      local = make_addr(info.ipi6_addr, 0);
      unmap(local);
    }
  }
  return local;
}

// Writes the packet-info block that makes `local` a datagram's source into `room`; its
// length.
ULONG write_local(Control& room, const SockAddr& local) {
  auto* c = reinterpret_cast<WSACMSGHDR*>(room.bytes.data());
  if (local.family() == AF_INET) {
    IN_PKTINFO info{};
    info.ipi_addr = reinterpret_cast<const sockaddr_in*>(&local.storage)->sin_addr;
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = WSA_CMSG_LEN(sizeof info);
    std::memcpy(WSA_CMSG_DATA(c), &info, sizeof info);
    return WSA_CMSG_SPACE(sizeof info);
  }
  IN6_PKTINFO info{};
  info.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(&local.storage)->sin6_addr;
  c->cmsg_level = IPPROTO_IPV6;
  c->cmsg_type = IPV6_PKTINFO;
  c->cmsg_len = WSA_CMSG_LEN(sizeof info);
  std::memcpy(WSA_CMSG_DATA(c), &info, sizeof info);
  return WSA_CMSG_SPACE(sizeof info);
}

// ICMP reports (port unreachable, time exceeded) of an earlier send that Windows hands to
// the next receive: they are not about the datagram being read.
bool earlier_send_report(int code) {
  return code == WSAECONNRESET || code == WSAENETRESET;
}

}  // namespace

Result<UdpSocket> UdpSocket::bind(const SockAddr& addr, int buffer_bytes) {
  auto opened = win32::open_udp_socket(addr.family());
  if (!opened) return std::unexpected(std::move(opened.error()));
  const SOCKET s = opened->get();
  if (addr.family() == AF_INET6) {
    if (auto st = set_option(s, IPPROTO_IPV6, IPV6_V6ONLY, addr.is_unspecified() ? 0 : 1,
                             "udp dual stack");
        !st)
      return std::unexpected(st.error());
    if (auto st = set_option(s, IPPROTO_IPV6, IPV6_PKTINFO, 1, "udp packet info"); !st)
      return std::unexpected(st.error());
  }
  if (addr.family() == AF_INET || addr.is_unspecified()) {
    if (auto st = set_option(s, IPPROTO_IP, IP_PKTINFO, 1, "udp packet info"); !st)
      return std::unexpected(st.error());
  }
  // The buffers only need to be large; a system that caps them lower is still usable.
  const auto buffer = static_cast<DWORD>(std::max(buffer_bytes, 0));
  (void)set_option(s, SOL_SOCKET, SO_RCVBUF, buffer, "udp receive buffer");
  (void)set_option(s, SOL_SOCKET, SO_SNDBUF, buffer, "udp send buffer");
  // Without it, receives pass over the reports one by one.
  BOOL report_refusals = FALSE;
  DWORD ignored = 0;
  (void)WSAIoctl(s, SIO_UDP_CONNRESET, &report_refusals, sizeof report_refusals, nullptr, 0,
                 &ignored, nullptr, nullptr);
  u_long non_blocking = 1;
  if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0)
    return std::unexpected(win32::last_socket_error("udp non-blocking"));
  if (::bind(s, addr.get(), addr.len) != 0)
    return std::unexpected(win32::last_socket_error(fmt::format("udp bind {}", addr.text())));
  SockAddr bound;
  bound.len = sizeof bound.storage;
  if (::getsockname(s, bound.get(), &bound.len) != 0)
    return std::unexpected(win32::last_socket_error("udp getsockname"));
  unmap(bound);
  UdpSocket out(std::move(*opened), bound);
  out.recv_msg_ = extension<LPFN_WSARECVMSG>(s, WSAID_WSARECVMSG);
  out.send_msg_ = extension<LPFN_WSASENDMSG>(s, WSAID_WSASENDMSG);
  return out;
}

Result<std::size_t> UdpSocket::recv_batch(std::span<RecvSlot> slots) {
  const SOCKET s = socket_.get();
  std::size_t got = 0;
  while (got < slots.size()) {
    RecvSlot& slot = slots[got];
    WSABUF data{winsock_length(slot.buffer.size()), reinterpret_cast<char*>(slot.buffer.data())};
    Control control;
    WSAMSG msg{};
    msg.name = slot.peer.get();
    msg.namelen = sizeof slot.peer.storage;
    msg.lpBuffers = &data;
    msg.dwBufferCount = 1;
    msg.Control = {static_cast<ULONG>(control.bytes.size()), control.bytes.data()};
    DWORD size = 0;
    int rc;
    if (recv_msg_ != nullptr) {
      rc = recv_msg_(s, &msg, &size, nullptr, nullptr);
    } else {
      rc = ::recvfrom(s, data.buf, static_cast<int>(data.len), 0, msg.name, &msg.namelen);
      if (rc != SOCKET_ERROR) size = static_cast<DWORD>(rc);
      msg.Control.len = 0;
    }
    if (rc == SOCKET_ERROR) {
      const int code = WSAGetLastError();
      if (code == WSAEWOULDBLOCK) break;
      if (earlier_send_report(code)) continue;
      if (code != WSAEMSGSIZE) {
        // What arrived before the error is delivered now; a lasting error shows again on
        // the next call.
        if (got > 0) break;
        return std::unexpected(win32::socket_error(code, "udp receive"));
      }
      // A datagram longer than the slot: the slot holds its front, the rest is dropped.
      size = data.len;
    }
    slot.size = size;
    slot.segment_size = 0;
    slot.peer.len = msg.namelen;
    unmap(slot.peer);
    slot.local = read_local(msg);
    if (slot.local.len == 0) slot.local = bound_;
    slot.local.set_port(bound_.port());
    ++got;
  }
  return got;
}

namespace detail {

// Errors a send meets when the system has no room for the datagram now; any other error
// is about this datagram or its destination.
SendBlock send_block_of(int code) {
  if (code == WSAEWOULDBLOCK) return SendBlock::Full;
  if (code == WSAENOBUFS) return SendBlock::ShortOfBuffers;
  return SendBlock::None;
}

}  // namespace detail

Result<std::size_t> UdpSocket::send_batch(std::span<const SendSlot> slots) {
  const SOCKET s = socket_.get();
  const bool choose_source = send_msg_ != nullptr && bound_.is_unspecified();
  std::size_t sent = 0;
  short_of_buffers_ = false;
  for (; sent < slots.size(); ++sent) {
    const SendSlot& slot = slots[sent];
    SockAddr peer = detail::for_socket(slot.peer, bound_.family());
    WSABUF data{winsock_length(slot.bytes.size()),
                reinterpret_cast<char*>(const_cast<std::uint8_t*>(slot.bytes.data()))};
    int rc;
    if (choose_source && slot.local.len != 0 && !slot.local.is_unspecified()) {
      Control control;
      WSAMSG msg{};
      msg.name = peer.get();
      msg.namelen = peer.len;
      msg.lpBuffers = &data;
      msg.dwBufferCount = 1;
      msg.Control = {write_local(control, slot.local), control.bytes.data()};
      DWORD size = 0;
      rc = send_msg_(s, &msg, 0, &size, nullptr, nullptr);
    } else {
      rc = ::sendto(s, data.buf, static_cast<int>(data.len), 0, peer.get(), peer.len);
    }
    // A datagram the system refuses for its destination is dropped and counts as sent.
    if (rc == SOCKET_ERROR) {
      const auto block = detail::send_block_of(WSAGetLastError());
      if (block != detail::SendBlock::None) {
        short_of_buffers_ = block == detail::SendBlock::ShortOfBuffers;
        break;
      }
    }
  }
  return sent;
}

Result<OwnedSocket> UdpSocket::duplicate_handle() const {
  WSAPROTOCOL_INFOW info{};
  if (WSADuplicateSocketW(socket_.get(), GetCurrentProcessId(), &info) != 0)
    return std::unexpected(win32::last_socket_error("udp socket duplicate"));
  OwnedSocket copy(WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!copy) return std::unexpected(win32::last_socket_error("udp socket duplicate"));
  return copy;
}

Result<SockAddr> source_address_for(const SockAddr& peer) {
  auto socket = win32::open_udp_socket(peer.family());
  if (!socket) return std::unexpected(std::move(socket.error()));
  // Connecting a datagram socket sends nothing; it only asks the routing table.
  if (::connect(socket->get(), peer.get(), peer.len) != 0)
    return std::unexpected(win32::last_socket_error(fmt::format("no route to {}", peer.text())));
  SockAddr local;
  local.len = sizeof local.storage;
  if (::getsockname(socket->get(), local.get(), &local.len) != 0)
    return std::unexpected(win32::last_socket_error("udp getsockname"));
  local.set_port(0);
  return local;
}

Result<std::vector<SockAddr>> interface_addresses(int family) {
  if (family != AF_INET && family != AF_INET6) return std::vector<SockAddr>{};
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                           GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME;
  // The list's size is known only by asking; it may grow between two asks.
  std::vector<std::uint64_t> room(16384 / sizeof(std::uint64_t));
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    ULONG size = static_cast<ULONG>(room.size() * sizeof(std::uint64_t));
    rc = GetAdaptersAddresses(static_cast<ULONG>(family), kFlags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(room.data()), &size);
    if (rc == ERROR_BUFFER_OVERFLOW) room.resize(size / sizeof(std::uint64_t) + 1);
  }
  std::vector<SockAddr> out;
  if (rc == ERROR_NO_DATA) return out;
  if (rc != ERROR_SUCCESS)
    return std::unexpected(vyr::win32::from_win32(rc, "GetAdaptersAddresses"));
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(room.data());
       adapter != nullptr; adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp) continue;
    for (auto* u = adapter->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const SOCKET_ADDRESS& where = u->Address;
      if (where.lpSockaddr == nullptr || where.lpSockaddr->sa_family != family) continue;
      SockAddr a;
      a.len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
      if (where.iSockaddrLength < a.len) continue;
      std::memcpy(&a.storage, where.lpSockaddr, static_cast<std::size_t>(a.len));
      if (family == AF_INET6 &&
          IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr))
        continue;
      a.set_port(0);
      if (family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_scope_id = 0;
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
  }
  return out;
}

}  // namespace vyr::platform
