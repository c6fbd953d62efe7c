// The endpoint core's routing and receive loop, and the binding of an endpoint. The rules
// every part of the QUIC endpoint follows are in net/quic_detail.h.
#include "net/quic_endpoint.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sodium.h>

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
// The system socket buffers: large enough that a burst of a full congestion window on a
// fast path is not dropped by our own host.
constexpr int kSocketBuffer = 4 << 20;

}  // namespace

void EndpointCore::forget(ConnCore* conn) {
  for (const std::string& key : conn->cids_) {
    auto it = by_cid.find(key);
    if (it != by_cid.end() && it->second.get() == conn) by_cid.erase(it);
  }
  conn->cids_.clear();
  std::erase_if(conns, [&](const auto& c) { return c.get() == conn; });
  for (auto& [name, queue] : accept_queues)
    std::erase_if(queue->conns, [&](const auto& c) { return c.get() == conn; });
}

bool EndpointCore::send_pending() {
  while (batch.front < batch.count) {
    auto sent = socket.send_batch({batch.slots.data() + batch.front, batch.count - batch.front});
    if (!sent || *sent == 0) {
      // A hard socket error loses these datagrams like a lossy path would.
      if (!sent) batch.front = batch.count;
      break;
    }
    batch.front += *sent;
  }
  if (batch.front == batch.count) {
    batch.front = batch.count = 0;
    return true;
  }
  if (!send_blocked) {
    send_blocked = true;
    wait_writable();
  }
  return false;
}

void EndpointCore::wait_writable() {
  waiter.async_wait(asio::socket_base::wait_write,
                    [self = shared_from_this()](const asio::error_code& ec) {
                      self->send_blocked = false;
                      if (ec || self->closed) return;
                      if (self->send_pending()) self->flush_all();
                    });
}

void EndpointCore::flush_all() {
  // A copy: a flush can tear a connection down and change the list.
  const auto all = conns;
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
  auto it = by_cid.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it == by_cid.end()) {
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
  if (closed || options.protocols.empty() || conns.size() >= options.max_connections) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, d.bytes.data(), d.bytes.size()) != 0) return;
  auto c = std::make_shared<ConnCore>(*this, true);
  if (!c->init_server(hd, d.local, d.peer)) {
    forget(c.get());
    return;
  }
  conns.push_back(c);
  c->on_datagram(d);
  c->touched_ = true;
  touched.push_back(std::move(c));
}

void EndpointCore::flush_touched(Touched& touched) {
  for (auto& c : touched) {
    c->touched_ = false;
    c->flush();
  }
  touched.clear();
  send_pending();
}

asio::awaitable<void> EndpointCore::receive_loop(std::shared_ptr<EndpointCore> self) {
  const bool coalesced = self->socket.receives_coalesced();
  const std::size_t slot_size = coalesced ? platform::UdpSocket::kCoalescedSlot : kRecvSlot;
  std::vector<platform::RecvSlot> slots(coalesced ? kCoalescedBatch : kBatch);
  std::vector<std::uint8_t> storage(slots.size() * slot_size);
  for (std::size_t i = 0; i < slots.size(); ++i)
    slots[i].buffer = {storage.data() + i * slot_size, slot_size};
  Touched touched;
  while (!self->closed) {
    bool drained = false;
    for (int round = 0; round < kRecvRoundsPerTurn && !self->closed; ++round) {
      auto got = self->socket.recv_batch(slots);
      if (!got || *got == 0) {
        drained = true;
        break;
      }
      for (std::size_t i = 0; i < *got; ++i) self->handle_slot(slots[i], touched);
      self->flush_touched(touched);
    }
    if (self->closed) break;
    if (drained) {
      auto [ec] = co_await self->waiter.async_wait(asio::socket_base::wait_read, kAsTuple);
      if (ec) break;
    } else {
      co_await asio::post(self->strand, asio::use_awaitable);
    }
  }
}

void EndpointCore::shutdown_now() {
  if (closed) return;
  closed = true;
  // A close can tear its connection down at once, which changes the list: walk a copy.
  const auto all = conns;
  for (const auto& c : all) c->close_app(0, "endpoint closed");
  send_pending();
  teardown_all();
  asio::error_code ignored;
  waiter.cancel(ignored);
  for (auto& [name, queue] : accept_queues) queue->ready.notify();
}

void EndpointCore::teardown_all() {
  // Teardown takes each connection out of the tables, so walk a copy.
  const auto all = conns;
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
  auto core = std::make_shared<EndpointCore>(executor, std::move(*socket), std::move(*identity),
                                             std::move(settings));
  core->start();
  EndpointPtr ep = make_endpoint(core, id_of(core->identity.id()), options.lookup);
  if (options.lookup) {
    if (auto st = options.lookup->publish(ep->local_addr()); !st)
      return std::unexpected(EndpointError::bind(st.error().text()));
  }
  return ep;
}

}  // namespace vyr::net
