// A non-blocking UDP socket that moves datagrams in batches (one system call for many
// datagrams each way) and reports, per received datagram, the local address it arrived on,
// so one socket bound to a wildcard address can still tell its peers' paths apart.
//
// The socket never blocks: a batch call that finds nothing to read, or no room to write,
// returns 0 and the caller waits for readiness on the socket's handle with its own event
// loop, or, when the system was short of buffers rather than the socket full, for a short
// while (`short_of_buffers`): no readiness event announces buffers coming back.
//
// Where the system offers it (Linux), a run of equal-sized datagrams to one peer leaves as
// one segmented send, and such a run may also arrive as one coalesced slot
// (`segment_size`): the system's per-datagram cost is paid once per run. Elsewhere a batch
// moves datagram by datagram.
#pragma once

#if defined(_WIN32)
// Winsock's own header first: the other two build on it.
#include <winsock2.h>

#include <mswsock.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/io_error.h"
#include "platform/os_handle.h"

namespace vyr::platform {

// An IPv4 or IPv6 socket address. An IPv4 peer of a dual-stack socket is always held in
// its plain IPv4 form, never as an IPv4-mapped IPv6 address.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
  std::uint16_t port() const;
  void set_port(std::uint16_t port);
  // True for 0.0.0.0 and ::.
  bool is_unspecified() const;
  // "1.2.3.4:5" or "[::1]:5".
  std::string text() const;
  friend bool operator==(const SockAddr& a, const SockAddr& b);
};

// One received datagram: `size` bytes were written to the front of the slot's buffer. On
// a socket that receives coalesced runs, the slot may hold several datagrams of one peer
// back to back: each `segment_size` bytes long but the last, which may be shorter.
struct RecvSlot {
  std::span<std::uint8_t> buffer;
  std::size_t size = 0;
  std::size_t segment_size = 0;  // 0: the slot holds one datagram
  SockAddr peer;
  SockAddr local;  // the address the datagram was sent to (its port is the socket's)
};

// One datagram to send; `local` chooses the source address on a wildcard-bound socket
// (left empty, the system chooses).
struct SendSlot {
  std::span<const std::uint8_t> bytes;
  SockAddr peer;
  SockAddr local;
};

class UdpSocket {
 public:
  // Binds `addr` (port 0 picks a free port). An IPv6 wildcard also receives IPv4. The
  // system buffers are raised to `buffer_bytes` each way where the system allows it.
  static Result<UdpSocket> bind(const SockAddr& addr, int buffer_bytes);

  // Room a receive slot needs to take a coalesced run whole; a smaller slot cuts it short.
  static constexpr std::size_t kCoalescedSlot = 65536;

  // The socket's own handle, for a readiness wait that only borrows it; the socket closes it.
  NativeSocket native_handle() const { return socket_.get(); }
  // A second handle to this socket, owned by the caller, for an event loop that must own
  // what it waits on: an asio socket object closes its handle when it goes, and on Windows
  // cannot hand it back first. Readiness is the socket's own, whichever handle is asked;
  // closing the second handle leaves the socket open.
  Result<OwnedSocket> duplicate_handle() const;
  // Whether received slots may hold coalesced runs (see `RecvSlot`).
  bool receives_coalesced() const { return coalesced_receive_; }
  // The bound address with its real port (the address may be a wildcard).
  const SockAddr& bound() const { return bound_; }

  // Receives up to `slots.size()` datagrams; 0 when none is waiting.
  Result<std::size_t> recv_batch(std::span<RecvSlot> slots);
  // Sends datagrams from the front of `slots`; how many went out, 0 when the system
  // buffer is full. A datagram the system refuses for its destination (unreachable,
  // too large) counts as sent: UDP gives no promise and the protocol above recovers.
  Result<std::size_t> send_batch(std::span<const SendSlot> slots);
  // Whether the last `send_batch` stopped short because the system was short of buffers
  // (ENOBUFS) rather than because the socket was full. The socket may well report itself
  // writable meanwhile, so a wait for that would wake at once, again and again: the
  // caller retries after a delay instead.
  bool short_of_buffers() const { return short_of_buffers_; }

 private:
  UdpSocket(OwnedSocket socket, SockAddr bound) : socket_(std::move(socket)), bound_(bound) {}
  OwnedSocket socket_;
  SockAddr bound_;
  bool segmented_send_ = false;
  bool coalesced_receive_ = false;
  bool short_of_buffers_ = false;
#if defined(_WIN32)
  // Winsock's message calls, which carry a datagram's local address; asked of the socket's
  // provider at bind, null where it has none.
  LPFN_WSARECVMSG recv_msg_ = nullptr;
  LPFN_WSASENDMSG send_msg_ = nullptr;
#endif
};

// Parses "1.2.3.4:5" or "[::1]:5".
Result<SockAddr> parse_sock_addr(std::string_view text);
// The addresses of the host's interfaces that are up, of the given family (AF_INET or
// AF_INET6), each with port 0; link-local IPv6 addresses are left out.
Result<std::vector<SockAddr>> interface_addresses(int family);

// The local address the system would send from to reach `peer` (port 0); a socket bound
// to a wildcard needs it to name its side of a path before any answer has arrived.
Result<SockAddr> source_address_for(const SockAddr& peer);

// Written once beside this header for both backends.
namespace detail {
// A socket address of `ip` and `port` (in network byte order).
SockAddr make_addr(const in_addr& ip, std::uint16_t port);
SockAddr make_addr(const in6_addr& ip, std::uint16_t port);
// What a send's error code says about the socket: no room now (wait until it is
// writable), the system short of buffers (retry after a delay), or nothing (the fault is
// the datagram's or its destination's). Each backend reads its own system's codes.
enum class SendBlock { None, Full, ShortOfBuffers };
SendBlock send_block_of(int code);
// An IPv4-mapped IPv6 address (as a dual-stack socket reports an IPv4 peer) in its plain
// IPv4 form; any other address as it is.
void unmap(SockAddr& addr);
// The address a socket of `socket_family` needs in order to reach `addr`: an IPv4 address
// mapped into IPv6 for an IPv6 socket.
SockAddr for_socket(const SockAddr& addr, int socket_family);
}  // namespace detail

}  // namespace vyr::platform
