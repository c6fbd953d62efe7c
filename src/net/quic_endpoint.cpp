// The endpoint core's routing and receive loop, and the binding of an endpoint. The rules
// every part of the QUIC endpoint follows are in net/quic_detail.h.
#include "net/quic_endpoint.h"

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sodium.h>

#include <fmt/format.h>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "net/quic_adapters.h"
#include "net/quic_conn.h"
#include "net/quic_endpoint_core.h"

namespace vyr::net {

namespace quic_detail {

namespace {

// Receive slots per system call where a slot may hold a coalesced run: each is as large as
// a run can be, so fewer of them keep the receive buffer's size in bounds.
constexpr std::size_t kCoalescedBatch = 16;
// Receive batches handled before the strand is offered to other work.
constexpr int kRecvRoundsPerTurn = 16;
// How long sending pauses when the system was short of buffers, which come back as queued
// datagrams leave the device: short enough that the connections hardly notice (their loss
// recovery rides out far longer gaps), long enough that a lasting shortage costs a couple
// of hundred wake-ups a second rather than a busy core.
constexpr std::chrono::milliseconds kShortOfBuffersRetry{5};
// The system socket buffers: large enough that a burst of a full congestion window on a
// fast path is not dropped by our own host.
constexpr int kSocketBuffer = 4 << 20;
// How long the token of our Retry is good for: the dialer echoes it within a round trip, or
// within a couple of probe timeouts when its Initial is lost; any longer only widens the
// window in which a token seen on the path can be replayed from the same address.
constexpr std::chrono::milliseconds kRetryTokenLifetime{5000};

// Why a new dialer's handshake is refused; the dialer reads it in its connect's error.
constexpr std::string_view kTableFull = "too many connections";
constexpr std::string_view kTooManyHandshakes = "too many handshakes in progress";
constexpr std::string_view kTooManyFromAddress = "too many handshakes from this address";

// The same host, whatever the port: what the handshake bound per address counts by.
bool same_ip(const sockaddr& a, const sockaddr& b) {
  if (a.sa_family != b.sa_family) return false;
  if (a.sa_family == AF_INET)
    return std::memcmp(&reinterpret_cast<const sockaddr_in&>(a).sin_addr,
                       &reinterpret_cast<const sockaddr_in&>(b).sin_addr, sizeof(in_addr)) == 0;
  if (a.sa_family == AF_INET6)
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
  return false;
}
// A peer's connection that a newer one of the same peer replaces is closed as an ordinary
// close, with this reason.
constexpr std::uint64_t kReplacedCode = 0;
constexpr std::string_view kReplacedReason = "replaced by a newer connection from this peer";
// What every connection is closed with when its endpoint shuts down.
constexpr std::string_view kEndpointClosedReason = "endpoint closed";
// How long a shutdown waits for a full socket to take the closes, and how often it looks.
constexpr auto kCloseDrainBound = std::chrono::milliseconds(250);
constexpr auto kCloseDrainPoll = std::chrono::milliseconds(1);

}  // namespace

Result<std::shared_ptr<EndpointCore>> EndpointCore::make(const asio::any_io_executor& ex,
                                                         platform::UdpSocket socket,
                                                         TlsIdentity identity,
                                                         QuicSettings settings) {
  auto wait_handle = socket.duplicate_handle();
  if (!wait_handle) return std::unexpected(std::move(wait_handle.error()));
  const auto protocol =
      socket.bound().family() == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4();
  auto core = std::make_shared<EndpointCore>(Made{}, ex, std::move(socket), std::move(identity),
                                             std::move(settings));
  asio::error_code ec;
  core->waiter_.assign(protocol, wait_handle->get(), ec);
  if (ec) return fail(ErrorKind::Other, fmt::format("UDP readiness waiter: {}", ec.message()));
  (void)wait_handle->release();  // the waiter's now
  return core;
}

EndpointCore::EndpointCore(Made, const asio::any_io_executor& ex, platform::UdpSocket socket,
                           TlsIdentity identity, QuicSettings settings)
    : strand_(asio::make_strand(ex)),
      socket_(std::move(socket)),
      waiter_(strand_),
      buffers_wait_(strand_),
      identity_(std::move(identity)),
      options_(std::move(settings)) {
  random_bytes(reset_secret_);
  random_bytes(token_secret_);
  for (const std::string& p : options_.protocols)
    accept_queues_.emplace(p, std::make_unique<AcceptQueue>(strand_));
}

EndpointCore::~EndpointCore() {
  // Reached without a shutdown when the run time stops first: the connections still here
  // must not keep their pointer to this endpoint, nor their streams keep them.
  teardown_all();
  // The waiter closes its own handle to the socket when it goes; the socket's stays open
  // until the socket goes.
  asio::error_code ignored;
  waiter_.cancel(ignored);
}

AcceptQueue* EndpointCore::accept_queue(std::string_view protocol) const {
  auto it = accept_queues_.find(protocol);
  return it == accept_queues_.end() ? nullptr : it->second.get();
}

void EndpointCore::start() {
  spawn_detached(strand_, receive_loop(shared_from_this()), "QUIC receive loop");
}

Result<std::shared_ptr<ConnCore>> EndpointCore::start_dial(const store::KeyBytes& id,
                                                           const platform::SockAddr& remote,
                                                           const std::string& protocol) {
  if (closed_) return std::unexpected(quic_error("endpoint closed"));
  if (conns_.size() >= options_.max_connections)
    return std::unexpected(quic_error("too many connections"));
  platform::SockAddr local = socket_.bound();
  if (!local.is_unspecified() && local.family() != remote.family())
    return std::unexpected(quic_error("the socket has no address of this family"));
  if (local.is_unspecified()) {
    auto src = platform::source_address_for(remote);
    if (!src) return std::unexpected(src.error());
    local = *src;
    local.set_port(socket_.bound().port());
  }
  auto c = std::make_shared<ConnCore>(*this, false);
  if (auto st = c->init_client(id, local, remote, protocol); !st) {
    forget(c.get());
    return std::unexpected(st.error());
  }
  conns_.push_back(c);
  // The library's own bound ends the handshake; this one also covers its last step, the
  // acceptor's check of our key, which comes after our side is done.
  c->start_handshake_bound(options_.handshake_bound);
  c->flush();
  send_pending();
  return c;
}

void EndpointCore::feed(std::span<const std::uint8_t> bytes, const platform::SockAddr& peer) {
  Touched touched;
  if (!closed_) handle_datagram({bytes, peer, socket_.bound()}, touched);
  flush_touched(touched);
}

void EndpointCore::route(std::string key, std::shared_ptr<ConnCore> conn) {
  by_cid_[std::move(key)] = std::move(conn);
}

void EndpointCore::unroute(std::string_view key, const ConnCore* conn) {
  auto it = by_cid_.find(key);
  if (it != by_cid_.end() && it->second.get() == conn) by_cid_.erase(it);
}

void EndpointCore::make_room_for(const ConnCore& newcomer) {
  std::vector<std::shared_ptr<ConnCore>> others;
  for (const auto& c : conns_) {
    if (c.get() != &newcomer && c->server_ && c->state_ == ConnCore::State::Open &&
        c->remote_id_ == newcomer.remote_id_ && std::ranges::find(replaced_, c) == replaced_.end())
      others.push_back(c);
  }
  const std::size_t keep = std::max<std::size_t>(options_.max_connections_per_peer, 1) - 1;
  if (others.size() <= keep) return;
  // Least used first: one without open streams before one with, then the one heard from
  // longest ago (a dead connection of a restarted peer is heard from no more).
  auto use = [](const std::shared_ptr<ConnCore>& c) {
    return std::pair(c->open_streams() > 0, c->last_heard());
  };
  std::ranges::sort(others, {}, use);
  replaced_.insert(replaced_.end(), others.begin(),
                   others.begin() + static_cast<std::ptrdiff_t>(others.size() - keep));
}

void EndpointCore::close_replaced() {
  // A close changes the tables: take the list first.
  const auto chosen = std::exchange(replaced_, {});
  for (const auto& c : chosen) {
    for (auto& [name, queue] : accept_queues_) std::erase(queue->conns, c);
    c->close_app(kReplacedCode, kReplacedReason);
  }
}

std::uint8_t* EndpointCore::next_packet_buffer() {
  if (send_blocked_) return nullptr;
  if (batch_.count == kBatch && !send_pending()) return nullptr;
  return batch_.storage.data() + batch_.count * kMaxPacket;
}

void EndpointCore::commit_packet(std::size_t len, const ngtcp2_path& path) {
  commit_to(len, to_sock_addr(path.remote), to_sock_addr(path.local));
}

void EndpointCore::commit_to(std::size_t len, const platform::SockAddr& peer,
                             const platform::SockAddr& local) {
  platform::SendSlot& slot = batch_.slots[batch_.count];
  slot.bytes = {batch_.storage.data() + batch_.count * kMaxPacket, len};
  slot.peer = peer;
  slot.local = local;
  ++batch_.count;
}

void EndpointCore::send_copy(std::span<const std::uint8_t> bytes, const ngtcp2_path& path) {
  std::uint8_t* buf = next_packet_buffer();
  if (buf == nullptr || bytes.size() > kMaxPacket) return;  // lost like any datagram
  std::memcpy(buf, bytes.data(), bytes.size());
  commit_packet(bytes.size(), path);
}

void EndpointCore::forget(ConnCore* conn) {
  for (const std::string& key : conn->cids_) {
    auto it = by_cid_.find(key);
    if (it != by_cid_.end() && it->second.get() == conn) by_cid_.erase(it);
  }
  conn->cids_.clear();
  std::erase_if(conns_, [&](const auto& c) { return c.get() == conn; });
  for (auto& [name, queue] : accept_queues_)
    std::erase_if(queue->conns, [&](const auto& c) { return c.get() == conn; });
}

bool EndpointCore::send_pending() {
  while (batch_.front < batch_.count) {
    auto sent =
        socket_.send_batch({batch_.slots.data() + batch_.front, batch_.count - batch_.front});
    if (!sent || *sent == 0) {
      // A hard socket error loses these datagrams like a lossy path would.
      if (!sent) batch_.front = batch_.count;
      break;
    }
    batch_.front += *sent;
  }
  if (batch_.front == batch_.count) {
    batch_.front = batch_.count = 0;
    return true;
  }
  if (!send_blocked_) {
    send_blocked_ = true;
    wait_writable();
  }
  return false;
}

void EndpointCore::wait_writable() {
  auto resume = [self = shared_from_this()](const asio::error_code& ec) {
    self->send_blocked_ = false;
    if (ec || self->closed_) return;
    if (self->send_pending()) self->flush_all();
  };
  if (socket_.short_of_buffers()) {
    // No event announces buffers coming back, and the socket may look writable meanwhile.
    buffers_wait_.expires_after(kShortOfBuffersRetry);
    buffers_wait_.async_wait(std::move(resume));
    return;
  }
  waiter_.async_wait(asio::socket_base::wait_write, std::move(resume));
}

void EndpointCore::flush_all() {
  // A copy: a flush can tear a connection down and change the list.
  const auto all = conns_;
  for (const auto& c : all) c->flush();
  send_pending();
}

void EndpointCore::handle_slot(const platform::RecvSlot& slot, Touched& touched) {
  const std::span<const std::uint8_t> all(slot.buffer.data(), slot.size);
  const std::size_t step = slot.segment_size == 0 ? all.size() : slot.segment_size;
  for (std::size_t at = 0; at < all.size(); at += step)
    handle_datagram({all.subspan(at, std::min(step, all.size() - at)), slot.peer, slot.local},
                    touched);
}

void EndpointCore::handle_datagram(const Datagram& d, Touched& touched) {
  // An empty datagram is legal UDP, but the library's decoder asserts on one.
  if (d.bytes.empty()) return;
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, d.bytes.data(), d.bytes.size(), kCidLen) != 0)
    return;  // not a packet of a version we speak
  auto it = by_cid_.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it == by_cid_.end()) {
    if (vc.version != 0) accept_new(d, touched);
    return;
  }
  // Once touched, `touched` holds the connection alive through whatever the datagram
  // does to the tables; only the first datagram of a batch pays for a reference.
  if (it->second->touched_) {
    it->second->on_datagram(d);
    return;
  }
  std::shared_ptr<ConnCore> c = it->second;
  c->touched_ = true;
  touched.push_back(c);
  c->on_datagram(d);
}

void EndpointCore::accept_new(const Datagram& d, Touched& touched) {
  // An endpoint that accepts no protocol only dials.
  if (closed_ || options_.protocols.empty()) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, d.bytes.data(), d.bytes.size()) != 0 || hd.type != NGTCP2_PKT_INITIAL)
    return;
  // Only our Retry tokens mean anything here; any other token is as good as none.
  std::optional<ngtcp2_cid> original;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    original = retried_from(hd, d.peer);
    if (!original) {
      // Forged, replayed from elsewhere or stale: the dialer is told, and nothing is held.
      send_refusal(hd, d, NGTCP2_INVALID_TOKEN, {});
      return;
    }
  }
  const HandshakeCount held = handshakes_in_progress(d.peer);
  if (!original && held.total >= options_.retry_threshold) {
    send_retry(hd, d);
    return;
  }
  if (auto reason = refusal(held)) {
    send_refusal(hd, d, NGTCP2_CONNECTION_REFUSED, *reason);
    return;
  }
  auto c = std::make_shared<ConnCore>(*this, true);
  if (!c->init_server(hd, d.local, d.peer, original ? &*original : nullptr)) {
    forget(c.get());
    return;
  }
  conns_.push_back(c);
  c->on_datagram(d);
  c->touched_ = true;
  touched.push_back(std::move(c));
}

EndpointCore::HandshakeCount EndpointCore::handshakes_in_progress(
    const platform::SockAddr& from) const {
  HandshakeCount n;
  for (const auto& c : conns_) {
    if (c->state_ == ConnCore::State::Handshaking || c->state_ == ConnCore::State::Open) ++n.live;
    if (!c->server_ || c->state_ != ConnCore::State::Handshaking) continue;
    ++n.total;
    if (same_ip(*c->ps_.path.remote.addr, *from.get())) ++n.from_address;
  }
  return n;
}

std::optional<std::string_view> EndpointCore::refusal(const HandshakeCount& held) const {
  if (held.live >= options_.max_connections) return kTableFull;
  if (held.total >= options_.max_handshakes) return kTooManyHandshakes;
  if (held.from_address >= options_.max_handshakes_per_address) return kTooManyFromAddress;
  return std::nullopt;
}

std::optional<ngtcp2_cid> EndpointCore::retried_from(const ngtcp2_pkt_hd& hd,
                                                     const platform::SockAddr& peer) const {
  ngtcp2_cid original;
  if (ngtcp2_crypto_verify_retry_token(&original, hd.token.base, hd.token.len, token_secret_.data(),
                                       token_secret_.size(), hd.version, peer.get(), peer.len,
                                       &hd.dcid, to_duration(kRetryTokenLifetime), now_ts()) != 0)
    return std::nullopt;
  return original;
}

void EndpointCore::send_retry(const ngtcp2_pkt_hd& hd, const Datagram& d) {
  std::array<std::uint8_t, kCidLen> id{};
  random_bytes(id);
  ngtcp2_cid retry_scid;
  ngtcp2_cid_init(&retry_scid, id.data(), id.size());
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  const ngtcp2_ssize token_len = ngtcp2_crypto_generate_retry_token(
      token.data(), token_secret_.data(), token_secret_.size(), hd.version, d.peer.get(),
      d.peer.len, &retry_scid, &hd.dcid, now_ts());
  if (token_len < 0) return;
  std::uint8_t* buf = next_packet_buffer();
  if (buf == nullptr) return;  // lost like any datagram; the dialer sends its Initial again
  const ngtcp2_ssize n =
      ngtcp2_crypto_write_retry(buf, kMaxPacket, hd.version, &hd.scid, &retry_scid, &hd.dcid,
                                token.data(), static_cast<std::size_t>(token_len));
  if (n > 0) commit_to(static_cast<std::size_t>(n), d.peer, d.local);
}

void EndpointCore::send_refusal(const ngtcp2_pkt_hd& hd, const Datagram& d,
                                std::uint64_t error_code, std::string_view reason) {
  std::uint8_t* buf = next_packet_buffer();
  if (buf == nullptr) return;
  // Sealed with the keys of the id the dialer chose, the only ones it holds yet.
  const ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(
      buf, kMaxPacket, hd.version, &hd.scid, &hd.dcid, error_code,
      reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  if (n > 0) commit_to(static_cast<std::size_t>(n), d.peer, d.local);
}

void EndpointCore::flush_touched(Touched& touched) {
  close_replaced();
  for (auto& c : touched) {
    c->touched_ = false;
    c->flush();
  }
  touched.clear();
  send_pending();
}

asio::awaitable<void> EndpointCore::receive_loop(std::shared_ptr<EndpointCore> self) {
  const bool coalesced = self->socket_.receives_coalesced();
  const std::size_t slot_size = coalesced ? platform::UdpSocket::kCoalescedSlot : kRecvSlot;
  std::vector<platform::RecvSlot> slots(coalesced ? kCoalescedBatch : kBatch);
  std::vector<std::uint8_t> storage(slots.size() * slot_size);
  for (std::size_t i = 0; i < slots.size(); ++i)
    slots[i].buffer = {storage.data() + i * slot_size, slot_size};
  Touched touched;
  while (!self->closed_) {
    bool drained = false;
    for (int round = 0; round < kRecvRoundsPerTurn && !self->closed_; ++round) {
      auto got = self->socket_.recv_batch(slots);
      if (!got || *got == 0) {
        drained = true;
        break;
      }
      for (std::size_t i = 0; i < *got; ++i) self->handle_slot(slots[i], touched);
      self->flush_touched(touched);
    }
    if (self->closed_) break;
    if (drained) {
      auto [ec] = co_await self->waiter_.async_wait(asio::socket_base::wait_read, kAsTuple);
      if (ec) break;
    } else {
      co_await asio::post(self->strand_, asio::use_awaitable);
    }
  }
}

void EndpointCore::shutdown_now() {
  if (closed_) return;
  closed_ = true;
  for (auto& [name, queue] : accept_queues_) queue->ready.notify();
  spawn_detached(strand_, close_all(shared_from_this()), "QUIC endpoint shutdown");
}

asio::awaitable<void> EndpointCore::close_all(std::shared_ptr<EndpointCore> self) {
  // Every peer is to hear of the close at once, not at its idle timeout: each close goes
  // into the socket, waiting (briefly) while the socket is full, before the connections
  // are torn down.
  const auto deadline = Clock::now() + kCloseDrainBound;
  asio::steady_timer pause(self->strand_);
  // A close can tear its connection down at once, which changes the list: walk a copy.
  const auto all = self->conns_;
  for (const auto& c : all) {
    while (self->next_packet_buffer() == nullptr && Clock::now() < deadline) {
      pause.expires_after(kCloseDrainPoll);
      co_await pause.async_wait(kAsTuple);
    }
    c->close_app(0, kEndpointClosedReason);
  }
  while (!self->send_pending() && Clock::now() < deadline) {
    pause.expires_after(kCloseDrainPoll);
    co_await pause.async_wait(kAsTuple);
  }
  self->teardown_all();
  asio::error_code ignored;
  self->waiter_.cancel(ignored);
  self->buffers_wait_.cancel();
  self->shut_down_.set_value();
}

void EndpointCore::teardown_all() {
  // Teardown takes each connection out of the tables, so walk a copy.
  const auto all = conns_;
  for (const auto& c : all) c->teardown({Ending::Kind::EndpointClosed, false, 0, {}});
}

}  // namespace quic_detail

EndpointResult<EndpointPtr> bind_quic_endpoint(asio::any_io_executor executor,
                                               const store::SigningKey& key,
                                               EndpointOptions options, QuicTuning tuning) {
  using namespace quic_detail;
  if (options.bind_addrs.size() > 1)
    return std::unexpected(
        EndpointError::bind("one bind address only: one socket serves both IP versions"));
  const std::string where =
      options.bind_addrs.empty() ? std::string(kDefaultQuicBind) : options.bind_addrs.front();
  auto addr = platform::parse_sock_addr(where);
  if (!addr) return std::unexpected(EndpointError::bind(addr.error().text()));
  store::KeyBytes secret = store::signing_key_bytes(key);
  auto identity = TlsIdentity::from_seed(secret, tuning.presented_key);
  sodium_memzero(secret.data(), secret.size());
  if (!identity) return std::unexpected(EndpointError::bind(identity.error().text()));
  auto socket = platform::UdpSocket::bind(*addr, kSocketBuffer);
  if (!socket) return std::unexpected(EndpointError::bind(socket.error().text()));
  QuicSettings settings;
  static_cast<QuicTuning&>(settings) = std::move(tuning);
  settings.protocols = std::move(options.accept_protocols);
  settings.handshake_bound = options.handshake_bound;
  auto made =
      EndpointCore::make(executor, std::move(*socket), std::move(*identity), std::move(settings));
  if (!made) return std::unexpected(EndpointError::bind(made.error().text()));
  std::shared_ptr<EndpointCore> core = std::move(*made);
  core->start();
  EndpointPtr ep = make_endpoint(core, id_of(core->identity().id()), options.lookup);
  if (options.lookup) {
    if (auto st = options.lookup->publish(ep->local_addr()); !st)
      return std::unexpected(EndpointError::bind(st.error().text()));
  }
  return ep;
}

}  // namespace vyr::net
