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
#include <future>
#include <map>
#include <memory>
#include <optional>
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
//   identity, the reset and token secrets and the table of accept queues (a queue's contents are
//   the strand's); and the shutdown's end, a shared future the strand sets once.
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
  // Waits, at most `bound`, until a shutdown has sent its closes and torn the connections
  // down; whether it has. Never on a thread the strand runs on.
  bool wait_shut_down(std::chrono::milliseconds bound) const {
    return shut_down_done_.wait_for(bound) == std::future_status::ready;
  }

  // ---- strand only: the application's side ----
  void start();
  bool is_closed() const { return closed_; }
  // A new connection to `remote` whose handshake has begun, within the handshake bound.
  Result<std::shared_ptr<ConnCore>> start_dial(const store::KeyBytes& id,
                                               const platform::SockAddr& remote,
                                               const std::string& protocol);
  // One datagram as if it had arrived from `peer` (the tests' way to inject one).
  void feed(std::span<const std::uint8_t> bytes, const platform::SockAddr& peer);
  // Stops accepting and dialling, closes every connection and, once the socket has taken
  // the closes (or a short bound passed), tears everything down (`wait_shut_down`).
  void shutdown_now();

  // ---- strand only: for the connections ----
  // Routes datagrams for connection id `key` to `conn`, or stops doing so.
  void route(std::string key, std::shared_ptr<ConnCore> conn);
  void unroute(std::string_view key, const ConnCore* conn);
  // Keeps the peer of `newcomer`, a connection it made to us that just completed its
  // handshake, within its share: the least used of its others past the share are closed
  // once the library call under way returns (the next `flush_touched`).
  void make_room_for(const ConnCore& newcomer);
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
  // Closes the connections `make_room_for` chose.
  void close_replaced();
  static asio::awaitable<void> close_all(std::shared_ptr<EndpointCore> self);
  void accept_new(const Datagram& d, Touched& touched);
  // Flushes every connection the last datagrams reached and sends what they wrote.
  void flush_touched(Touched& touched);
  void teardown_all();

  // The stateless answers to a new dialer's Initial: none of them takes state here.
  struct HandshakeCount {
    std::size_t total = 0;
    std::size_t from_address = 0;
    // Connections not yet closing: one closing (replaced by a newer one of its peer, say)
    // only waits out a few probe timeouts and must not keep a newcomer out meanwhile.
    std::size_t live = 0;
  };
  HandshakeCount handshakes_in_progress(const platform::SockAddr& from) const;
  // The reason a new handshake from an address holding `held` is refused; none when it may
  // begin.
  std::optional<std::string_view> refusal(const HandshakeCount& held) const;
  // The dialer's first destination id, when `hd` carries a token of our Retry that is
  // still fresh and was issued to this address for this destination id.
  std::optional<ngtcp2_cid> retried_from(const ngtcp2_pkt_hd& hd,
                                         const platform::SockAddr& peer) const;
  void send_retry(const ngtcp2_pkt_hd& hd, const Datagram& d);
  void send_refusal(const ngtcp2_pkt_hd& hd, const Datagram& d, std::uint64_t error_code,
                    std::string_view reason);
  void commit_to(std::size_t len, const platform::SockAddr& peer, const platform::SockAddr& local);

  static platform::SockAddr to_sock_addr(const ngtcp2_addr& a) {
    if (a.addr->sa_family == AF_INET) {
      const auto& a4 = *reinterpret_cast<const sockaddr_in*>(a.addr);
      return platform::detail::make_addr(a4.sin_addr, a4.sin_port);
    }
    if (a.addr->sa_family != AF_INET6) return {};
    const auto& a6 = *reinterpret_cast<const sockaddr_in6*>(a.addr);
    platform::SockAddr out = platform::detail::make_addr(a6.sin6_addr, a6.sin6_port);
    // A link-local peer is reachable only through the interface it was heard on.
    reinterpret_cast<sockaddr_in6*>(&out.storage)->sin6_scope_id = a6.sin6_scope_id;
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
  // Seals the tokens our Retry packets carry; random per endpoint, so a token is good only
  // here and only while this endpoint lives.
  std::array<std::uint8_t, 32> token_secret_{};
  std::map<std::string, std::unique_ptr<AcceptQueue>, std::less<>> accept_queues_;

  std::unordered_map<std::string, std::shared_ptr<ConnCore>, CidHash, std::equal_to<>> by_cid_;
  std::vector<std::shared_ptr<ConnCore>> conns_;
  std::vector<std::shared_ptr<ConnCore>> replaced_;  // chosen, not closed yet
  SendBatch batch_;
  bool send_blocked_ = false;
  bool closed_ = false;
  std::promise<void> shut_down_;  // set by the strand once, at the end of a shutdown
  const std::shared_future<void> shut_down_done_ = shut_down_.get_future().share();
};

}  // namespace vyr::net::quic_detail
