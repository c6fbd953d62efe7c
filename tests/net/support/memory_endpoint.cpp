/*
 * Connects endpoints inside one process: a dial looks its target up in a shared map, checks the id
 * and the protocol, and builds one connection state with two sides. The dialer gets a handle on
 * side 0, while a handle on side 1 waits in the peer's queue for that protocol until an accept
 * takes it. Streams work the same way one level down: opening one makes a pipe, keeps one end and
 * queues the other on the opposite side. Waits for connections, streams and closes recheck their
 * condition under the mutex of the state concerned, and wake-ups are sent after that mutex is
 * released.
 */
#include "net/support/memory_endpoint.h"

#include <array>
#include <deque>
#include <vector>

#include <fmt/format.h>

#include "base/pipe.h"
#include "base/runtime.h"
#include "base/wait_list.h"
#include "net/lookup.h"
#include "net/pipe_stream.h"

namespace vyr::testing {

using net::BiStream;
using net::ClosedBy;
using net::CloseInfo;
using net::ConnectionPtr;
using net::EndpointAddr;
using net::EndpointError;
using net::EndpointId;
using net::EndpointPtr;
using net::EndpointResult;
using net::stream_of;

namespace {

// Both sides of one connection. Side 0 dialed, side 1 accepted.
struct ConnState {
  std::mutex mutex;  // guards every field below
  struct Side {
    Side(EndpointId i, net::IpSocketAddr a) : id(i), addr(a) {}
    EndpointId id;
    net::IpSocketAddr addr;
    std::deque<BiStream> incoming;  // streams the other side opened, not yet accepted
    WaitList incoming_wait;
    std::optional<CloseInfo> closed;
    WaitList closed_wait;
  };
  std::array<std::unique_ptr<Side>, 2> sides;
  std::vector<PipeBreaker> pipes;
  std::string protocol;

  // Dereferences `closed`, so the caller must hold the mutex and have seen that this side is
  // closed.
  IoError closed_error(int side) const {
    const CloseInfo& info = *sides[side]->closed;
    return IoError::make(ErrorKind::Other,
                         fmt::format("connection closed ({}, code {}: {})",
                                     net::closed_by_name(info.by), info.code, info.reason));
  }

  void close_from(int side, std::uint64_t code, std::string_view reason) {
    {
      std::lock_guard lock(mutex);
      // The first close wins. Both sides are marked together below, so a later close from either
      // side, including the one in a handle's destructor, changes neither code nor reason.
      if (sides[side]->closed) return;
      sides[side]->closed = CloseInfo{ClosedBy::Local, code, std::string(reason)};
      sides[1 - side]->closed = CloseInfo{ClosedBy::Peer, code, std::string(reason)};
      sides[0]->incoming.clear();
      sides[1]->incoming.clear();
    }
    // Runs without the mutex: `open_bidirectional` adds a pipe only while the connection is open,
    // and both sides were marked closed under the mutex above, so the list no longer changes.
    for (const auto& pipe : pipes)
      pipe.break_pipe(IoError::make(ErrorKind::Other, "connection closed"));
    for (auto& s : sides) {
      s->incoming_wait.notify_all();
      s->closed_wait.notify_all();
    }
  }
};

class MemoryConnection final : public net::Connection {
 public:
  MemoryConnection(std::shared_ptr<ConnState> state, int side)
      : state_(std::move(state)), side_(side) {}
  // Dropping a handle closes the connection for both sides with code 0 and no reason, unless it
  // was closed before.
  ~MemoryConnection() override { state_->close_from(side_, 0, ""); }

  // Read without the mutex, as `handshake` sets ids and protocol before anyone else sees the state
  // and nothing changes them later.
  const EndpointId& remote_id() const override { return state_->sides[1 - side_]->id; }
  std::string_view protocol() const override { return state_->protocol; }
  // The peer's address is listed only while the connection is open; after a close the id alone is
  // returned.
  EndpointAddr remote_addr() const override {
    EndpointAddr out = EndpointAddr::id_only(remote_id());
    std::lock_guard lock(state_->mutex);
    if (!state_->sides[side_]->closed) out.addrs.insert(state_->sides[1 - side_]->addr);
    return out;
  }

  // Does not wait for the peer to accept: the far end is queued and the near end returned at once.
  // The breaker is stored in the same locked step that checks `closed`, so a close either breaks
  // this pipe or makes the open fail.
  Task<Result<BiStream>> open_bidirectional() override {
    Pipe pipe = make_pipe();
    {
      std::lock_guard lock(state_->mutex);
      if (state_->sides[side_]->closed) co_return std::unexpected(state_->closed_error(side_));
      state_->pipes.push_back(pipe.breaker);
      state_->sides[1 - side_]->incoming.push_back(stream_of(std::move(pipe.b)));
    }
    state_->sides[1 - side_]->incoming_wait.notify_all();
    co_return stream_of(std::move(pipe.a));
  }

  Task<Result<BiStream>> accept_bidirectional() override {
    // The frame owns the state: a cancelled wait unwinds after the handle may be gone.
    const auto state = state_;
    auto& side = *state->sides[side_];
    std::unique_lock lock(state->mutex);
    while (side.incoming.empty() && !side.closed) co_await side.incoming_wait.wait(lock);
    // Checked before the queue, so a close fails the wait instead of handing out a stream.
    if (side.closed) co_return std::unexpected(state->closed_error(side_));
    BiStream stream = std::move(side.incoming.front());
    side.incoming.pop_front();
    co_return stream;
  }

  void close(std::uint64_t code, std::string_view reason) override {
    state_->close_from(side_, code, reason);
  }

  Task<CloseInfo> closed() override {
    const auto state = state_;
    auto& side = *state->sides[side_];
    std::unique_lock lock(state->mutex);
    while (!side.closed) co_await side.closed_wait.wait(lock);
    co_return *side.closed;
  }

  std::optional<CloseInfo> close_info() const override {
    std::lock_guard lock(state_->mutex);
    return state_->sides[side_]->closed;
  }

 private:
  std::shared_ptr<ConnState> state_;
  int side_;
};

}  // namespace

// The part of an endpoint that can outlive its handle: the network refers to it weakly, while the
// handle, a waiting `accept` and a dial in progress each share ownership.
struct MemoryNetwork::EndpointState {
  EndpointState(EndpointId i, net::IpSocketAddr a, net::EndpointOptions o, bool silent)
      : id(i), addr(a), options(std::move(o)), silent_peer(silent) {}
  const EndpointId id;
  const net::IpSocketAddr addr;
  const net::EndpointOptions options;
  const bool silent_peer;

  std::mutex mutex;  // guards every field below
  bool closed = false;
  std::map<std::string, std::deque<ConnectionPtr>> incoming;  // by protocol
  WaitList incoming_wait;
  // Weak, so that listing a connection does not keep it alive. Entries for connections that have
  // gone stay until `close`, which skips them.
  std::vector<std::weak_ptr<ConnState>> connections;

  bool accepts(std::string_view protocol) const {
    if (silent_peer) return true;
    for (const auto& p : options.accept_protocols) {
      if (p == protocol) return true;
    }
    return false;
  }
};

class MemoryEndpoint final : public net::Endpoint {
 public:
  MemoryEndpoint(std::shared_ptr<MemoryNetwork> network,
                 std::shared_ptr<MemoryNetwork::EndpointState> state)
      : network_(std::move(network)), state_(std::move(state)) {}
  ~MemoryEndpoint() override { close(); }

  const EndpointId& id() const override { return state_->id; }
  EndpointAddr local_addr() const override {
    EndpointAddr out = EndpointAddr::id_only(state_->id);
    out.addrs.insert(state_->addr);
    return out;
  }

  // Tries the addresses in order and returns the first connection made; when none succeeds, only
  // the last failure is reported. Unanswered addresses add up: two of them with a bound of 100 ms
  // take about 200 ms.
  Task<EndpointResult<ConnectionPtr>> connect(EndpointAddr addr, std::string protocol) override {
    {
      // The lock ends with this block, so the mutex is not held across the sleeps below.
      std::lock_guard lock(state_->mutex);
      if (state_->closed) co_return std::unexpected(EndpointError::connect("endpoint closed"));
    }
    auto ips = net::direct_addrs_for(addr, state_->options.lookup.get());
    if (!ips) co_return std::unexpected(EndpointError::connect(ips.error()));
    std::string last_error;
    for (const auto& ip : *ips) {
      auto peer = network_->find(ip);
      if (!peer) {
        // Nothing answers there: the handshake waits out its bound, as over a network.
        co_await sleep_for(state_->options.handshake_bound);
        last_error = fmt::format("handshake with {} timed out after {} ms", ip.text(),
                                 state_->options.handshake_bound.count());
        continue;
      }
      // A wrong id is known at once, so unlike an unanswered address it costs no wait.
      if (peer->id != addr.id) {
        last_error = fmt::format("peer at {} is not {}", ip.text(), net::endpoint_id_hex(addr.id));
        continue;
      }
      auto made = handshake(peer, protocol);
      if (made) co_return std::move(*made);
      last_error = made.error();
    }
    co_return std::unexpected(EndpointError::connect(last_error));
  }

  Task<Result<ConnectionPtr>> accept(std::string protocol) override {
    // Without this check, a caller asking for a protocol that dials are refused for would wait
    // until the endpoint closes.
    if (!state_->accepts(protocol)) {
      co_return fail(ErrorKind::InvalidInput,
                     fmt::format("endpoint does not accept protocol \"{}\"", protocol));
    }
    const auto state = state_;
    std::unique_lock lock(state->mutex);
    // The reference is kept across waits. Adding queues for other protocols does not move this
    // one, since `std::map` leaves references to its elements valid.
    auto& queue = state->incoming[protocol];
    // `closed` first: a close swaps the queues out, so `queue` is gone once it is set.
    while (!state->closed && queue.empty()) co_await state->incoming_wait.wait(lock);
    if (state->closed) co_return fail(ErrorKind::Other, "endpoint closed");
    ConnectionPtr next = std::move(queue.front());
    queue.pop_front();
    co_return next;
  }

  void close() override {
    // Both are swapped out under the lock and used after it. Unclaimed handles are destroyed on
    // return, when their connections already carry the reason "endpoint closed", so the empty
    // reason of the handle's destructor does not replace it.
    std::vector<std::weak_ptr<ConnState>> connections;
    std::map<std::string, std::deque<ConnectionPtr>> unclaimed;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return;
      state_->closed = true;
      connections.swap(state_->connections);
      unclaimed.swap(state_->incoming);
    }
    // From here a new dial finds nothing and waits out its bound; one that already holds this
    // state is refused by the `closed` check in `handshake`.
    network_->forget(state_->addr);
    if (state_->options.lookup) state_->options.lookup->withdraw(state_->id);
    for (auto& weak : connections) {
      auto conn = weak.lock();
      if (!conn) continue;
      for (int side = 0; side < 2; ++side) {
        // The id alone is not enough, since two endpoints bound with one key share it; their
        // addresses differ. If an endpoint dialed itself, both sides match and the second close
        // does nothing.
        if (conn->sides[side]->id == state_->id && conn->sides[side]->addr == state_->addr) {
          conn->close_from(side, 0, "endpoint closed");
        }
      }
    }
    state_->incoming_wait.notify_all();
  }

 private:
  // Returns the dialer's handle, or the text of the refusal for `connect` to report. The two
  // endpoint mutexes are taken one after the other, never nested, so endpoints dialing each other
  // cannot deadlock and one can dial itself.
  std::expected<ConnectionPtr, std::string> handshake(
      const std::shared_ptr<MemoryNetwork::EndpointState>& peer, const std::string& protocol) {
    if (!peer->accepts(protocol)) {
      return std::unexpected(fmt::format("peer refused protocol \"{}\"", protocol));
    }
    auto conn = std::make_shared<ConnState>();
    conn->protocol = protocol;
    // Both sides must exist before a handle does, because the handle's destructor goes through
    // both of them, even on the early return below.
    conn->sides[0] = std::make_unique<ConnState::Side>(state_->id, state_->addr);
    conn->sides[1] = std::make_unique<ConnState::Side>(peer->id, peer->addr);
    auto accepted = std::make_shared<MemoryConnection>(conn, 1);
    {
      std::lock_guard lock(peer->mutex);
      // Checked under the lock that also covers the push: the peer's `close` either finds this
      // connection in its lists and closes it, or has already run and the dial is refused.
      if (peer->closed) return std::unexpected(std::string("peer endpoint closed"));
      peer->incoming[protocol].push_back(accepted);
      peer->connections.push_back(conn);
    }
    peer->incoming_wait.notify_all();
    {
      std::lock_guard lock(state_->mutex);
      state_->connections.push_back(conn);
    }
    return std::make_shared<MemoryConnection>(conn, 0);
  }

  std::shared_ptr<MemoryNetwork> network_;
  std::shared_ptr<MemoryNetwork::EndpointState> state_;
};

std::shared_ptr<MemoryNetwork> MemoryNetwork::create() {
  // The constructor is private, which rules out `std::make_shared`; shared ownership is required
  // because `bind_with` calls `shared_from_this`.
  return std::shared_ptr<MemoryNetwork>(new MemoryNetwork());
}

net::IpSocketAddr MemoryNetwork::next_addr() {
  std::lock_guard lock(mutex_);
  auto addr = net::IpSocketAddr::parse(fmt::format("127.0.0.1:{}", next_port_++));
  return *addr;
}

// Uses up an address without registering it, so `find` returns null for it and a dial sleeps for
// its bound.
net::IpSocketAddr MemoryNetwork::silent_addr() {
  return next_addr();
}

std::shared_ptr<MemoryNetwork::EndpointState> MemoryNetwork::find(
    const net::IpSocketAddr& addr) const {
  std::lock_guard lock(mutex_);
  auto it = endpoints_.find(addr);
  // Null both for an address that is not registered and for one whose endpoint state has gone.
  return it == endpoints_.end() ? nullptr : it->second.lock();
}

void MemoryNetwork::forget(const net::IpSocketAddr& addr) {
  std::lock_guard lock(mutex_);
  endpoints_.erase(addr);
}

EndpointResult<EndpointPtr> MemoryNetwork::bind(const store::SigningKey& key,
                                                net::EndpointOptions options) {
  return bind_with(key, std::move(options), false);
}

EndpointResult<EndpointPtr> MemoryNetwork::bind_with(const store::SigningKey& key,
                                                     net::EndpointOptions options,
                                                     bool silent_peer) {
  auto state = std::make_shared<EndpointState>(key.verifying_key(), next_addr(), std::move(options),
                                               silent_peer);
  {
    std::lock_guard lock(mutex_);
    // Registered before the address is published, so whoever learns it from the lookup can already
    // dial it.
    endpoints_[state->addr] = state;
  }
  auto endpoint = std::make_shared<MemoryEndpoint>(shared_from_this(), state);
  if (state->options.lookup) {
    // On failure the only handle is dropped on return, and its destructor closes the endpoint,
    // which removes the map entry again.
    if (auto published = state->options.lookup->publish(endpoint->local_addr()); !published) {
      return std::unexpected(EndpointError::bind(published.error().text()));
    }
  }
  return endpoint;
}

EndpointResult<EndpointPtr> MemoryNetwork::bind_silent_peer(const store::SigningKey& key) {
  // Every protocol is accepted; nothing ever takes a connection or a stream.
  return bind_with(key, {}, true);
}

}  // namespace vyr::testing
