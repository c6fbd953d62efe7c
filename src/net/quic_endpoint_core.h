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
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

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

// Rules of the endpoint core:
// - Fixed at bind and read from any thread: the strand, the bound address, the settings, the
//   identity, the reset secret and the table of accept queues (a queue's contents are the
//   strand's).
// - Everything else is the strand's: the routing table, the connections, the outgoing batch
//   and the closed mark. The application's side reaches it through `start_dial`,
//   `accept_queue`, `is_closed`, `feed` and `shutdown_now`; the connections through the
//   routing and sending verbs below, and the endpoint reads their state as their friend.
class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
  struct Made {};  // only `make` constructs one

 public:
  // An endpoint core on `socket`, not yet receiving (`start`). Fails only for want of
  // handles or memory, when the readiness waiter cannot have a handle of its own.
  static Result<std::shared_ptr<EndpointCore>> make(const asio::any_io_executor& ex,
                                                    platform::UdpSocket socket,
                                                    TlsIdentity identity, QuicSettings settings);
  EndpointCore(Made, const asio::any_io_executor& ex, platform::UdpSocket socket,
               TlsIdentity identity, QuicSettings settings);
  ~EndpointCore();

  // ---- any thread: fixed at bind ----
  const Strand& strand() const { return strand_; }
  const platform::SockAddr& bound() const { return socket_.bound(); }
  const QuicSettings& options() const { return options_; }
  const TlsIdentity& identity() const { return identity_; }
  std::span<const std::uint8_t> reset_secret() const { return reset_secret_; }
  // The queue of connections handshaken under `protocol`, or none when this endpoint does
  // not accept it.
  AcceptQueue* accept_queue(std::string_view protocol) const;

  // ---- strand only: the application's side ----
  void start();
  bool is_closed() const { return closed_; }
  // A new connection to `remote` whose handshake has begun, within the handshake bound.
  Result<std::shared_ptr<ConnCore>> start_dial(const store::KeyBytes& id,
                                               const platform::SockAddr& remote,
                                               const std::string& protocol);
  // One datagram as if it had arrived from `peer` (the tests' way to inject one).
  void feed(std::span<const std::uint8_t> bytes, const platform::SockAddr& peer);
  void shutdown_now();

  // ---- strand only: for the connections ----
  // Routes datagrams for connection id `key` to `conn`, or stops doing so.
  void route(std::string key, std::shared_ptr<ConnCore> conn);
  void unroute(std::string_view key, const ConnCore* conn);
  // The open connections a peer has made to us.
  std::size_t accepted_from(const store::KeyBytes& peer) const;
  // A buffer for the next datagram, or none while the socket cannot take more.
  std::uint8_t* next_packet_buffer();
  void commit_packet(std::size_t len, const ngtcp2_path& path);
  void send_copy(std::span<const std::uint8_t> bytes, const ngtcp2_path& path);
  // Sends what the batch holds; false when the socket is full (the rest waits for it).
  bool send_pending();
  // Takes `conn` out of every table.
  void forget(ConnCore* conn);

 private:
  using Touched = std::vector<std::shared_ptr<ConnCore>>;

  static asio::awaitable<void> receive_loop(std::shared_ptr<EndpointCore> self);
  void wait_writable();
  void flush_all();
  // Each datagram of a received slot; the connections they reached are added to `touched`.
  void handle_slot(const platform::RecvSlot& slot, Touched& touched);
  void handle_datagram(const Datagram& d, Touched& touched);
  void accept_new(const Datagram& d, Touched& touched);
  // Flushes every connection the last datagrams reached and sends what they wrote.
  void flush_touched(Touched& touched);
  void teardown_all();

  static platform::SockAddr to_sock_addr(const ngtcp2_addr& a) {
    platform::SockAddr out;
    out.len = std::min<socklen_t>(a.addrlen, sizeof out.storage);
    std::memcpy(&out.storage, a.addr, out.len);
    return out;
  }

  const Strand strand_;
  platform::UdpSocket socket_;
  // Readiness of `socket_`, waited for through a handle of the waiter's own: an asio socket
  // object closes what it holds, and on Windows it cannot hand a borrowed handle back first
  // (wine lacks the call that would), so each handle has exactly one owner.
  asio::ip::udp::socket waiter_;
  // The send's wait while the system is short of buffers (see `UdpSocket::short_of_buffers`).
  asio::steady_timer buffers_wait_;
  const TlsIdentity identity_;
  const QuicSettings options_;
  std::array<std::uint8_t, 32> reset_secret_{};
  std::map<std::string, std::unique_ptr<AcceptQueue>, std::less<>> accept_queues_;

  std::unordered_map<std::string, std::shared_ptr<ConnCore>, CidHash, std::equal_to<>> by_cid_;
  std::vector<std::shared_ptr<ConnCore>> conns_;
  SendBatch batch_;
  bool send_blocked_ = false;
  bool closed_ = false;
};

}  // namespace vyr::net::quic_detail
