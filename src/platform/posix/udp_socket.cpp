#include "platform/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vyr::platform {

namespace {

using detail::make_addr;
using detail::unmap;

// One system call moves at most this many datagrams; the callers' batches are not larger.
constexpr std::size_t kMaxBatch = 64;
// The system takes at most this many segments in one segmented send.
constexpr std::size_t kMaxSegments = 64;
// A segmented send is one IP packet before the system cuts it: its payload stays within
// what an IPv4 header can describe (65535 less the IP and UDP headers).
constexpr std::size_t kMaxSegmentedBytes = 65507;

// Room for the control messages of one datagram header: packet info of either family and
// a segment size. Aligned as control headers must be.
struct alignas(cmsghdr) Control {
  std::array<std::uint8_t, CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo)) +
                               CMSG_SPACE(sizeof(int))>
      bytes;
};

// The headers of one batch call: message i names its address and covers a run of the
// data vectors.
struct MsgBatch {
  std::array<mmsghdr, kMaxBatch> msgs{};
  std::array<iovec, kMaxBatch> iovs{};
  std::array<Control, kMaxBatch> controls;

  msghdr& describe(std::size_t i, SockAddr& name, socklen_t name_len, std::size_t first_iov,
                   std::size_t iov_count) {
    msghdr& h = msgs[i].msg_hdr;
    h.msg_name = &name.storage;
    h.msg_namelen = name_len;
    h.msg_iov = &iovs[first_iov];
    h.msg_iovlen = iov_count;
    return h;
  }
};

// Appends control messages to one header's room.
class ControlWriter {
 public:
  ControlWriter(msghdr& msg, Control& room) : msg_(msg), room_(room) {
    msg_.msg_control = nullptr;
    msg_.msg_controllen = 0;
  }
  template <class T>
  void add(int level, int type, const T& value) {
    auto* c = reinterpret_cast<cmsghdr*>(room_.bytes.data() + used_);
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(sizeof value);
    std::memcpy(CMSG_DATA(c), &value, sizeof value);
    used_ += CMSG_SPACE(sizeof value);
    msg_.msg_control = room_.bytes.data();
    msg_.msg_controllen = used_;
  }

 private:
  msghdr& msg_;
  Control& room_;
  std::size_t used_ = 0;
};

Status set_int_option(int fd, int level, int name, int value, std::string_view what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0)
    return std::unexpected(IoError::from_errno(errno, what));
  return {};
}

// Reads the packet-info message into `local` (port left 0; the caller sets it) and the
// segment size of a coalesced run into `segment_size`.
void read_control(msghdr& msg, SockAddr& local, std::size_t& segment_size) {
  local = {};
  segment_size = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      if (size > 0) segment_size = static_cast<std::size_t>(size);
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      local = make_addr(info.ipi_addr, 0);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      local = make_addr(info.ipi6_addr, 0);
      unmap(local);
    }
  }
}

// Chooses `local` as the source of a datagram; nothing when no source is chosen.
void write_local(ControlWriter& control, const SockAddr& local) {
  if (local.len == 0 || local.is_unspecified()) return;
  if (local.family() == AF_INET) {
    in_pktinfo info{};
    info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(&local.storage)->sin_addr;
    control.add(IPPROTO_IP, IP_PKTINFO, info);
  } else {
    in6_pktinfo info{};
    info.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(&local.storage)->sin6_addr;
    control.add(IPPROTO_IPV6, IPV6_PKTINFO, info);
  }
}

// How many slots from the front of `slots` can leave as one segmented send: one peer, one
// source, every datagram the size of the first but the last, which may be shorter.
std::size_t segment_run(std::span<const SendSlot> slots) {
  const SendSlot& first = slots.front();
  const std::size_t size = first.bytes.size();
  if (size == 0) return 1;
  const std::size_t max = std::min(kMaxSegments, kMaxSegmentedBytes / size);
  std::size_t n = 1;
  while (n < slots.size() && n < max) {
    const SendSlot& next = slots[n];
    if (next.bytes.size() > size || next.bytes.empty() || !(next.peer == first.peer) ||
        !(next.local == first.local))
      break;
    ++n;
    if (next.bytes.size() < size) break;
  }
  return n;
}

}  // namespace

Result<UdpSocket> UdpSocket::bind(const SockAddr& addr, int buffer_bytes) {
  OwnedSocket fd(::socket(addr.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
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
  // Segmented sends and coalesced receives are optional: without them every datagram
  // simply costs the system its own pass.
  int segment = 0;
  socklen_t segment_len = sizeof segment;
  const bool segmented = ::getsockopt(f, SOL_UDP, UDP_SEGMENT, &segment, &segment_len) == 0;
  const bool coalesced =
      set_int_option(f, SOL_UDP, UDP_GRO, 1, "udp coalesced receive").has_value();
  if (::bind(f, addr.get(), addr.len) != 0)
    return std::unexpected(IoError::from_errno(errno, fmt::format("udp bind {}", addr.text())));
  SockAddr bound;
  bound.len = sizeof bound.storage;
  if (::getsockname(f, bound.get(), &bound.len) != 0)
    return std::unexpected(IoError::from_errno(errno, "udp getsockname"));
  unmap(bound);
  UdpSocket out(std::move(fd), bound);
  out.segmented_send_ = segmented;
  out.coalesced_receive_ = coalesced;
  return out;
}

Result<std::size_t> UdpSocket::recv_batch(std::span<RecvSlot> slots) {
  const std::size_t n = std::min(slots.size(), kMaxBatch);
  MsgBatch batch;
  for (std::size_t i = 0; i < n; ++i) {
    batch.iovs[i] = {slots[i].buffer.data(), slots[i].buffer.size()};
    msghdr& h = batch.describe(i, slots[i].peer, sizeof slots[i].peer.storage, i, 1);
    h.msg_control = batch.controls[i].bytes.data();
    h.msg_controllen = batch.controls[i].bytes.size();
  }
  int got;
  do {
    got = ::recvmmsg(socket_.get(), batch.msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT,
                     nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    // A refused earlier send (ICMP port unreachable) surfaces here; it is not this read's fault.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED) return 0;
    return std::unexpected(IoError::from_errno(errno, "udp receive"));
  }
  for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
    RecvSlot& s = slots[i];
    msghdr& h = batch.msgs[i].msg_hdr;
    s.size = batch.msgs[i].msg_len;
    s.peer.len = h.msg_namelen;
    unmap(s.peer);
    read_control(h, s.local, s.segment_size);
    if (s.segment_size >= s.size) s.segment_size = 0;
    if (s.local.len == 0) s.local = bound_;
    s.local.set_port(bound_.port());
  }
  return static_cast<std::size_t>(got);
}

namespace detail {

SendBlock send_block_of(int code) {
  if (code == EAGAIN || code == EWOULDBLOCK) return SendBlock::Full;
  if (code == ENOBUFS) return SendBlock::ShortOfBuffers;
  return SendBlock::None;
}

}  // namespace detail

Result<std::size_t> UdpSocket::send_batch(std::span<const SendSlot> slots) {
  const std::size_t n = std::min(slots.size(), kMaxBatch);
  MsgBatch batch;
  std::array<SockAddr, kMaxBatch> peers;
  std::array<std::size_t, kMaxBatch> covers{};  // slots each message carries
  const bool choose_source = bound_.is_unspecified();
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; i += covers[count++]) {
    const std::size_t run = segmented_send_ ? segment_run(slots.subspan(i, n - i)) : 1;
    for (std::size_t k = 0; k < run; ++k) {
      const auto bytes = slots[i + k].bytes;
      batch.iovs[i + k] = {const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    }
    peers[count] = detail::for_socket(slots[i].peer, bound_.family());
    msghdr& h = batch.describe(count, peers[count], peers[count].len, i, run);
    ControlWriter control(h, batch.controls[count]);
    if (choose_source) write_local(control, slots[i].local);
    if (run > 1)
      control.add(SOL_UDP, UDP_SEGMENT, static_cast<std::uint16_t>(slots[i].bytes.size()));
    covers[count] = run;
  }
  std::size_t sent_msgs = 0, sent = 0;
  short_of_buffers_ = false;
  while (sent_msgs < count) {
    const int got = ::sendmmsg(socket_.get(), batch.msgs.data() + sent_msgs,
                               static_cast<unsigned>(count - sent_msgs), 0);
    if (got >= 0) {
      for (int k = 0; k < got; ++k) sent += covers[sent_msgs++];
      continue;
    }
    if (errno == EINTR) continue;
    if (const auto block = detail::send_block_of(errno); block != detail::SendBlock::None) {
      short_of_buffers_ = block == detail::SendBlock::ShortOfBuffers;
      break;
    }
    if (covers[sent_msgs] > 1 && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP)) {
      // The path cannot take segmented sends (no checksum offload on its device): send
      // each datagram on its own from here on; the caller retries the rest.
      segmented_send_ = false;
      break;
    }
    // This datagram (or run) cannot go to its destination; drop it and go on with the rest.
    sent += covers[sent_msgs++];
  }
  return sent;
}

Result<OwnedSocket> UdpSocket::duplicate_handle() const {
  OwnedSocket copy(::fcntl(socket_.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) return std::unexpected(IoError::from_errno(errno, "udp socket duplicate"));
  return copy;
}

Result<SockAddr> source_address_for(const SockAddr& peer) {
  OwnedSocket fd(::socket(peer.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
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
