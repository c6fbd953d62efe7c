// The `Endpoint` interface over the cores: each operation runs its step on the endpoint's
// strand, or, for a stream's bytes, under the stream's own lock (net/quic_detail.h).
#include "net/quic_adapters.h"

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "net/quic_conn.h"
#include "net/quic_endpoint_core.h"
#include "net/quic_testing.h"

namespace vyr::net {

namespace quic_detail {

namespace {

// Runs `work` on the strand and brings its result back to the caller's executor. A
// cancellation of the caller is carried over to the strand, where the work's waits are,
// rather than emitted from the caller's thread into state the strand owns.
template <class T>
Task<T> on_strand(const Strand& strand, Task<T> work) {
  auto forward = std::make_shared<asio::cancellation_signal>();
  auto initiate = [strand, forward, work = std::move(work)](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected())
      slot.assign([strand, forward](asio::cancellation_type type) {
        asio::post(strand, [forward, type] { forward->emit(type); });
      });
    asio::co_spawn(strand, std::move(work),
                   asio::bind_cancellation_slot(forward->slot(), std::move(handler)));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::exception_ptr, T)>(std::move(initiate),
                                                                       asio::use_awaitable);
}

template <class Step>
Task<std::invoke_result_t<Step&>> run_step(Step step) {
  co_return step();
}

template <class Attempt>
Task<typename std::invoke_result_t<Attempt&>::value_type> retry_on_strand(Signal* signal,
                                                                          Attempt attempt) {
  for (;;) {
    auto result = attempt();
    if (result) co_return std::move(*result);
    co_await signal->wait();
  }
}

// Runs `step` once on the strand. Callers pass a named step, never a temporary: g++ 12
// mishandles temporaries that live across a co_await in the caller's expression.
template <class Step>
Task<std::invoke_result_t<Step&>> once_on_strand(const Strand& strand, Step&& step) {
  return on_strand(strand, run_step(std::forward<Step>(step)));
}

// Runs `attempt` on the strand until it gives a result, waiting on `signal` between tries.
template <class Attempt>
Task<typename std::invoke_result_t<Attempt&>::value_type> until_ready(const Strand& strand,
                                                                      Signal& signal,
                                                                      Attempt&& attempt) {
  return on_strand(strand, retry_on_strand(&signal, std::forward<Attempt>(attempt)));
}

// How long an endpoint's close waits for the closes of its connections to go out.
constexpr auto kCloseWait = std::chrono::milliseconds(500);

// Whether the calling thread may wait for work queued on `strand`: not when it is one of
// the threads that run such work (it would wait on itself), nor once they have stopped.
bool may_wait_for(const Strand& strand) {
  if (strand.running_in_this_thread()) return false;
  using IoExecutor = asio::io_context::executor_type;
  const asio::any_io_executor inner = strand.get_inner_executor();
  std::optional<IoExecutor> io;
  if (const auto* plain = inner.target<IoExecutor>())
    io = *plain;
  else if (const auto* stranded = inner.target<asio::strand<IoExecutor>>())
    io = stranded->get_inner_executor();
  return io && !io->context().stopped() && !io->running_in_this_thread();
}

platform::SockAddr to_sock_addr(const IpSocketAddr& ip) {
  platform::SockAddr out;
  if (ip.v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(ip.port);
    std::memcpy(&a.sin6_addr, ip.bytes.data(), 16);
    std::memcpy(&out.storage, &a, sizeof a);
    out.len = sizeof a;
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(ip.port);
    std::memcpy(&a.sin_addr, ip.bytes.data(), 4);
    std::memcpy(&out.storage, &a, sizeof a);
    out.len = sizeof a;
  }
  return out;
}

IpSocketAddr to_ip(const platform::SockAddr& addr) {
  IpSocketAddr out;
  out.port = addr.port();
  if (addr.family() == AF_INET6) {
    out.v6 = true;
    std::memcpy(out.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(&addr.storage)->sin6_addr,
                16);
  } else {
    std::memcpy(out.bytes.data(), &reinterpret_cast<const sockaddr_in*>(&addr.storage)->sin_addr,
                4);
  }
  return out;
}

}  // namespace

EndpointId id_of(const store::KeyBytes& bytes) {
  auto id = store::verifying_key_from_bytes(bytes);
  // The handshake only admits keys the TLS library took as Ed25519 points.
  if (!id) throw std::logic_error("an authenticated endpoint id is not an Ed25519 key");
  return *id;
}

namespace {

class QuicSendStream final : public SendStream {
 public:
  explicit QuicSendStream(std::shared_ptr<StreamCore> s) : s_(std::move(s)) {}
  // Dropped before `finish`: the peer sees the stream reset, not a clean end.
  ~QuicSendStream() override {
    asio::post(s_->conn()->strand(), [s = s_] { s->conn()->reset_send(*s); });
  }

  Task<Status> write_all(std::span<const std::uint8_t> bytes) override {
    auto s = s_;
    std::span<const std::uint8_t> rest = bytes;
    // While the send buffer has room nothing needs the strand but the flush.
    s->write_buffered(rest);
    if (rest.empty()) co_return Status{};
    auto attempt = [s, &rest] { return s->conn()->try_write(*s, rest); };
    co_return co_await until_ready(s->conn()->strand(), s->writable(), std::move(attempt));
  }

  Task<Status> finish() override {
    auto step = [s = s_] { return s->conn()->finish(*s); };
    co_return co_await once_on_strand(s_->conn()->strand(), std::move(step));
  }

  Task<Status> acknowledged() override {
    auto attempt = [s = s_] { return s->conn()->try_acknowledged(*s); };
    co_return co_await until_ready(s_->conn()->strand(), s_->acked(), std::move(attempt));
  }

  std::uint64_t bytes_taken() const override { return s_->bytes_taken(); }

 private:
  std::shared_ptr<StreamCore> s_;
};

class QuicRecvStream final : public RecvStream {
 public:
  explicit QuicRecvStream(std::shared_ptr<StreamCore> s) : s_(std::move(s)) {}
  // Dropped before the end: the peer is asked to stop, and what arrived unread is given
  // back to the connection's credit.
  ~QuicRecvStream() override {
    asio::post(s_->conn()->strand(), [s = s_] { s->conn()->stop_recv(*s); });
  }

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    auto s = s_;
    // Bytes already here are taken without the strand; it is asked only for a batch of
    // credit, or when there is nothing to read.
    if (const std::size_t n = s->read_buffered(out); n > 0) co_return n;
    auto attempt = [s, out] { return s->conn()->try_read(*s, out); };
    co_return co_await until_ready(s->conn()->strand(), s->readable(), std::move(attempt));
  }

 private:
  std::shared_ptr<StreamCore> s_;
};

BiStream make_bi(std::shared_ptr<StreamCore> s) {
  BiStream bi;
  bi.send = std::make_unique<QuicSendStream>(s);
  bi.recv = std::make_unique<QuicRecvStream>(std::move(s));
  return bi;
}

// A stream a connection opened or took, as the halves the application gets.
std::optional<Result<BiStream>> to_bi(std::optional<Result<std::shared_ptr<StreamCore>>> s) {
  if (!s) return std::nullopt;
  if (!*s) return std::unexpected(std::move(s->error()));
  return make_bi(std::move(**s));
}

class QuicConnection final : public Connection {
 public:
  explicit QuicConnection(std::shared_ptr<ConnCore> core)
      : core_(std::move(core)), remote_(id_of(core_->remote_id())), protocol_(core_->protocol()) {}
  // The last handle: the connection closes with code 0.
  ~QuicConnection() override {
    asio::post(core_->strand(), [c = core_] { c->close_now(0, {}); });
  }

  const EndpointId& remote_id() const override { return remote_; }
  std::string_view protocol() const override { return protocol_; }

  EndpointAddr remote_addr() const override {
    EndpointAddr out{remote_, {}};
    if (auto remote = core_->remote_addr_view()) out.addrs.insert(to_ip(*remote));
    return out;
  }

  Task<Result<BiStream>> open_bidirectional() override {
    auto c = core_;
    auto attempt = [c] { return to_bi(c->open_stream()); };
    co_return co_await until_ready(c->strand(), c->streams_changed(), std::move(attempt));
  }

  Task<Result<BiStream>> accept_bidirectional() override {
    auto c = core_;
    auto attempt = [c] { return to_bi(c->take_incoming()); };
    co_return co_await until_ready(c->strand(), c->streams_changed(), std::move(attempt));
  }

  void close(std::uint64_t code, std::string_view reason) override {
    asio::post(core_->strand(),
               [c = core_, code, r = std::string(reason)] { c->close_now(code, r); });
  }

  Task<CloseInfo> closed() override {
    auto c = core_;
    auto attempt = [c] { return c->closed_info(); };
    co_return co_await until_ready(c->strand(), c->state_changed(), std::move(attempt));
  }

  std::optional<CloseInfo> close_info() const override { return core_->close_view(); }

 private:
  std::shared_ptr<ConnCore> core_;
  EndpointId remote_;
  std::string protocol_;

  friend std::optional<QuicPathStats> net::quic_path_stats(const ConnectionPtr&);
};

// Closes a dial that did not come through (failed, or its task was cancelled).
struct DialGuard {
  std::shared_ptr<ConnCore> conn;
  ~DialGuard() {
    if (!conn) return;
    asio::post(conn->strand(), [c = conn] { c->close_now(0, "dial abandoned"); });
  }
};

class QuicEndpointImpl final : public Endpoint {
 public:
  QuicEndpointImpl(std::shared_ptr<EndpointCore> core, EndpointId id, AddrLookupPtr lookup)
      : core_(std::move(core)), id_(std::move(id)), lookup_(std::move(lookup)) {}
  ~QuicEndpointImpl() override { close(); }

  const EndpointId& id() const override { return id_; }

  EndpointAddr local_addr() const override {
    EndpointAddr out{id_, {}};
    for (const platform::SockAddr& a : local_sock_addrs()) out.addrs.insert(to_ip(a));
    return out;
  }

  Task<EndpointResult<ConnectionPtr>> connect(EndpointAddr addr, std::string protocol) override {
    auto found = direct_addrs_for(addr, lookup_.get());
    if (!found) co_return std::unexpected(EndpointError::connect(found.error()));
    const std::vector<IpSocketAddr> ips = std::move(*found);
    std::string last;
    for (const IpSocketAddr& ip : ips) {
      auto conn = co_await dial(addr.id.bytes(), to_sock_addr(ip), protocol);
      if (conn) co_return std::move(*conn);
      last = ips.size() == 1 ? conn.error().message
                             : fmt::format("{}: {}", ip.text(), conn.error().message);
    }
    co_return std::unexpected(EndpointError::connect(last));
  }

  Task<Result<ConnectionPtr>> accept(std::string protocol) override {
    auto ep = core_;
    AcceptQueue* q = ep->accept_queue(protocol);
    if (q == nullptr)
      co_return fail(ErrorKind::InvalidInput,
                     fmt::format("this endpoint does not accept protocol {}", protocol));
    auto attempt = [ep, q]() -> std::optional<Result<ConnectionPtr>> {
      if (ep->is_closed()) return std::unexpected(quic_error("endpoint closed"));
      if (q->conns.empty()) return std::nullopt;
      auto c = std::move(q->conns.front());
      q->conns.pop_front();
      return std::make_shared<QuicConnection>(std::move(c));
    };
    co_return co_await until_ready(ep->strand(), q->ready, std::move(attempt));
  }

  // Returns once the closes are out, so that a process stopping its run time next still
  // tells every peer; a thread the endpoint's work runs on returns at once instead.
  void close() override {
    if (!closed_.exchange(true)) {
      if (lookup_) lookup_->withdraw(id_);
      asio::post(core_->strand(), [c = core_] { c->shutdown_now(); });
    }
    if (may_wait_for(core_->strand())) (void)core_->wait_shut_down(kCloseWait);
  }

  std::vector<platform::SockAddr> local_sock_addrs() const {
    const platform::SockAddr& bound = core_->bound();
    if (!bound.is_unspecified()) return {bound};
    std::vector<platform::SockAddr> out;
    std::vector<int> families{AF_INET};
    if (bound.family() == AF_INET6) families.push_back(AF_INET6);
    for (int family : families) {
      auto addrs = platform::interface_addresses(family);
      if (!addrs) continue;
      for (platform::SockAddr a : *addrs) {
        a.set_port(bound.port());
        out.push_back(a);
      }
    }
    return out;
  }

 private:
  // One handshake with one address, within the handshake bound.
  Task<std::expected<ConnectionPtr, IoError>> dial(store::KeyBytes id, platform::SockAddr remote,
                                                   std::string protocol) {
    auto ep = core_;
    auto step = [ep, id, remote, protocol] { return ep->start_dial(id, remote, protocol); };
    auto started = co_await once_on_strand(ep->strand(), std::move(step));
    if (!started) co_return std::unexpected(started.error());
    DialGuard guard{*started};
    auto c = *started;
    auto attempt = [c] { return c->handshake_outcome(); };
    auto outcome = co_await until_ready(ep->strand(), c->state_changed(), std::move(attempt));
    if (!outcome) co_return std::unexpected(outcome.error());
    guard.conn.reset();  // from here its handle closes it
    co_return std::make_shared<QuicConnection>(std::move(c));
  }

  std::shared_ptr<EndpointCore> core_;
  EndpointId id_;
  AddrLookupPtr lookup_;
  std::atomic<bool> closed_{false};

  friend void net::quic_feed_datagram(const EndpointPtr&, std::span<const std::uint8_t>,
                                      std::string_view);
};

}  // namespace

EndpointPtr make_endpoint(std::shared_ptr<EndpointCore> core, EndpointId id, AddrLookupPtr lookup) {
  return std::make_shared<QuicEndpointImpl>(std::move(core), std::move(id), std::move(lookup));
}

}  // namespace quic_detail

void quic_feed_datagram(const EndpointPtr& endpoint, std::span<const std::uint8_t> bytes,
                        std::string_view from) {
  using namespace quic_detail;
  auto* impl = dynamic_cast<QuicEndpointImpl*>(endpoint.get());
  auto peer = platform::parse_sock_addr(from);
  if (impl == nullptr || !peer) throw std::invalid_argument("not a QUIC endpoint or address");
  std::promise<void> handled;
  asio::post(impl->core_->strand(), [&, core = impl->core_] {
    const std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    core->feed(copy, *peer);
    handled.set_value();
  });
  handled.get_future().wait();
}

std::optional<QuicPathStats> quic_path_stats(const ConnectionPtr& conn) {
  using namespace quic_detail;
  auto* impl = dynamic_cast<QuicConnection*>(conn.get());
  if (impl == nullptr) return std::nullopt;
  std::promise<std::optional<QuicPathStats>> read;
  asio::post(impl->core_->strand(),
             [&, core = impl->core_] { read.set_value(core->path_stats()); });
  return read.get_future().get();
}

}  // namespace vyr::net
