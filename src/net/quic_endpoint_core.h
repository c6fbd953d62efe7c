// The endpoint core: one UDP socket, the table that routes datagrams to connections by
// connection id, the queues of handshaken connections waiting for `accept`, and the batch of
// datagrams going out. It lives on the endpoint's strand (net/quic_detail.h).
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/ip/udp.hpp>

#include "base/runtime.h"
#include "net/quic_detail.h"
#include "net/quic_tls.h"
#include "platform/udp_socket.h"

namespace vyr::net::quic_detail {

// Datagrams moved per system call each way.
inline constexpr std::size_t kBatch = 64;

struct AcceptQueue {
  explicit AcceptQueue(const Strand& strand) : ready(strand) {}
  std::deque<std::shared_ptr<ConnCore>> conns;
  Signal ready;
};

// One batch of datagrams waiting to go out, with their bytes.
struct SendBatch {
  std::vector<std::uint8_t> storage = std::vector<std::uint8_t>(kBatch * kMaxPacket);
  std::array<platform::SendSlot, kBatch> slots{};
  std::size_t count = 0;  // slots filled
  std::size_t front = 0;  // slots already sent
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(const asio::any_io_executor& ex, platform::UdpSocket sock, TlsIdentity ident,
               QuicSettings opts)
      : strand(asio::make_strand(ex)),
        socket(std::move(sock)),
        waiter(strand),
        identity(std::move(ident)),
        options(std::move(opts)) {
    // The waiter owns a second handle to the socket, so each handle has exactly one owner
    // to close it: an asio socket object closes what it holds, and on Windows it cannot
    // hand a borrowed handle back first (wine lacks the call that would). Both steps fail
    // only for want of handles or memory, which asio's assignment reports by throwing; a
    // failed duplicate is thrown the same way.
    auto wait_handle = socket.duplicate_handle();
    if (!wait_handle) throw std::runtime_error(wait_handle.error().text());
    waiter.assign(socket.bound().family() == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4(),
                  wait_handle->get());
    (void)wait_handle->release();
    random_bytes(reset_secret);
    for (const std::string& p : options.protocols)
      accept_queues.emplace(p, std::make_unique<AcceptQueue>(strand));
  }
  ~EndpointCore() {
    // Reached without a shutdown when the run time stops first: the connections still
    // here must not keep their pointer to this endpoint, nor their streams keep them.
    teardown_all();
    // The waiter closes its own handle to the socket when it goes; the socket's stays open
    // until the socket goes.
    asio::error_code ignored;
    waiter.cancel(ignored);
  }

  Strand strand;
  platform::UdpSocket socket;
  // Readiness of `socket`, waited for through a handle of the waiter's own.
  asio::ip::udp::socket waiter;
  TlsIdentity identity;
  QuicSettings options;
  std::array<std::uint8_t, 32> reset_secret{};
  std::unordered_map<std::string, std::shared_ptr<ConnCore>, CidHash, std::equal_to<>> by_cid;
  std::vector<std::shared_ptr<ConnCore>> conns;
  std::map<std::string, std::unique_ptr<AcceptQueue>, std::less<>> accept_queues;
  SendBatch batch;
  bool send_blocked = false;
  bool closed = false;

  void start() { spawn_detached(strand, receive_loop(shared_from_this()), "QUIC receive loop"); }

  // A buffer for the next datagram, or none while the socket cannot take more.
  std::uint8_t* next_packet_buffer() {
    if (send_blocked) return nullptr;
    if (batch.count == kBatch && !send_pending()) return nullptr;
    return batch.storage.data() + batch.count * kMaxPacket;
  }
  void commit_packet(std::size_t len, const ngtcp2_path& path) {
    platform::SendSlot& slot = batch.slots[batch.count];
    slot.bytes = {batch.storage.data() + batch.count * kMaxPacket, len};
    slot.peer = to_sock_addr(path.remote);
    slot.local = to_sock_addr(path.local);
    ++batch.count;
  }
  void send_copy(std::span<const std::uint8_t> bytes, const ngtcp2_path& path) {
    std::uint8_t* buf = next_packet_buffer();
    if (buf == nullptr || bytes.size() > kMaxPacket) return;  // lost like any datagram
    std::memcpy(buf, bytes.data(), bytes.size());
    commit_packet(bytes.size(), path);
  }

  // Sends what the batch holds; false when the socket is full (the rest waits for it).
  bool send_pending();
  void flush_all();
  using Touched = std::vector<std::shared_ptr<ConnCore>>;
  // Each datagram of a received slot; the connections they reached are added to `touched`.
  void handle_slot(const platform::RecvSlot& slot, Touched& touched);
  void handle_datagram(const Datagram& d, Touched& touched);
  void accept_new(const Datagram& d, Touched& touched);
  // Flushes every connection the last datagrams reached and sends what they wrote.
  void flush_touched(Touched& touched);
  void shutdown_now();
  void teardown_all();
  void forget(ConnCore* conn);

  static platform::SockAddr to_sock_addr(const ngtcp2_addr& a) {
    platform::SockAddr out;
    out.len = std::min<socklen_t>(a.addrlen, sizeof out.storage);
    std::memcpy(&out.storage, a.addr, out.len);
    return out;
  }

 private:
  static asio::awaitable<void> receive_loop(std::shared_ptr<EndpointCore> self);
  void wait_writable();
};

}  // namespace vyr::net::quic_detail
