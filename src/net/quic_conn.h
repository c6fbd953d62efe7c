// One QUIC connection: the library's connection state, its streams, its timers and how it
// ended. Everything here is the endpoint's strand's (net/quic_detail.h), save the snapshot
// under `view_mutex` the accessors that do not wait read.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/steady_timer.hpp>

#include "net/quic_detail.h"
#include "net/quic_stream.h"
#include "net/quic_testing.h"
#include "net/quic_tls.h"

namespace vyr::net::quic_detail {

// How a connection ended, in this layer's terms.
struct Ending {
  enum class Kind {
    Application,       // closed by an application with `code` and `reason`
    Transport,         // a protocol or TLS error; `code` is the QUIC transport error code
    IdleTimeout,       // nothing heard within the idle timeout
    HandshakeTimeout,  // the handshake did not finish within its bound
    EndpointClosed,    // this endpoint was shut down
  };
  Kind kind = Kind::Application;
  bool by_peer = false;
  std::uint64_t code = 0;
  std::string reason;

  std::string text() const;
  CloseInfo close_info() const;
};

class ConnCore : public std::enable_shared_from_this<ConnCore> {
 public:
  enum class State { Handshaking, Open, Closing, Draining, Gone };

  ConnCore(EndpointCore& endpoint, bool server);
  ~ConnCore() { free_library_state(); }

  // The endpoint owns its connections, never the other way round: this is set until the
  // connection is torn down, and the endpoint tears down every connection it still has
  // before it goes.
  EndpointCore* ep;
  const Strand strand;
  const bool server;
  ngtcp2_conn* conn = nullptr;
  TlsPeer peer;
  TlsSession tls;
  std::string protocol;
  store::KeyBytes remote_id{};
  ngtcp2_path_storage ps{};
  std::vector<std::string> cids;

  State state = State::Handshaking;
  std::optional<Ending> close_info;
  Signal state_changed;
  Signal streams_changed;

  std::unordered_map<std::int64_t, std::shared_ptr<StreamCore>> streams;
  std::deque<std::shared_ptr<StreamCore>> incoming;
  std::deque<std::shared_ptr<StreamCore>> sendable;
  std::vector<std::shared_ptr<StreamCore>> blocked;  // out of credit at the last try
  // Credit to give back once the current library call returns, for bytes we dropped.
  std::uint64_t deferred_conn_credit = 0;
  std::uint64_t deferred_stream_slots = 0;
  std::vector<std::pair<std::int64_t, std::uint64_t>> deferred_stream_credit;

  asio::steady_timer timer;
  ngtcp2_tstamp armed_expiry = UINT64_MAX;
  ngtcp2_tstamp linger_until = 0;
  asio::steady_timer handshake_timer;
  std::vector<std::uint8_t> close_packet;
  bool flush_posted = false;
  bool touched = false;
  const std::uint64_t send_limit;
  const std::uint64_t stream_credit_batch;
  const std::uint64_t conn_credit_batch;
  // Bytes read on other threads whose connection credit has not gone back yet.
  std::atomic<std::uint64_t> conn_owed{0};
  // Set by a library callback: close with this reason once the library call returns.
  std::optional<std::string_view> refusal;
  // For the path statistics of the tests and benchmarks.
  std::size_t largest_data_datagram = 0;

  // What the non-waiting accessors read from other threads.
  mutable std::mutex view_mutex;
  std::optional<platform::SockAddr> view_remote;
  std::optional<CloseInfo> view_close;

  Status init_client(const store::KeyBytes& id, const platform::SockAddr& local,
                     const platform::SockAddr& remote, std::string proto);
  Status init_server(const ngtcp2_pkt_hd& hd, const platform::SockAddr& local,
                     const platform::SockAddr& remote);

  void on_datagram(const Datagram& d);
  void flush();
  void schedule_flush();
  void close_app(std::uint64_t code, std::string_view reason);
  void fail_with(int liberr);
  void teardown(Ending info);
  void arm_timer();
  void on_timer();
  void apply_deferred_credit();
  // Gives back the credit of bytes read so far: the stream's own and the connection's.
  // Whether any was given.
  bool return_credit(StreamCore& s);

  // What the halves and the connection handed to the application ask of this connection:
  // steps of the strand that reach the library, so they stay with the type that owns it.
  // A send half dropped before its end: the stream is reset, unless it ended already.
  void reset_send(StreamCore& s);
  // A receive half dropped: the peer is asked to stop sending unless it ended already, and
  // the bytes that arrived unread are freed and given back to the connection's credit.
  void stop_recv(StreamCore& s);
  // A new stream of our own; none while the peer's limit on streams allows no more.
  std::optional<Result<std::shared_ptr<StreamCore>>> open_stream();
  // The path as the transport sees it; none once the connection is closing or gone.
  std::optional<QuicPathStats> path_stats() const;

  bool usable() const { return state == State::Handshaking || state == State::Open; }
  // Sends what the endpoint's batch holds, unless this connection is gone.
  void send_now();
  IoError closed_error() const {
    return quic_error(close_info ? close_info->text() : std::string("connection closed"));
  }
  void set_closed_view() {
    std::lock_guard lock(view_mutex);
    view_close = close_info.value_or(Ending{}).close_info();
    view_remote.reset();
  }

  std::shared_ptr<StreamCore> add_stream(std::int64_t id) {
    auto s = std::make_shared<StreamCore>(shared_from_this(), id, strand, send_limit,
                                          stream_credit_batch);
    streams.emplace(id, s);
    return s;
  }
  void queue_send(const std::shared_ptr<StreamCore>& s) {
    if (s->queued_for_send || s->closed) return;
    s->queued_for_send = true;
    sendable.push_back(s);
  }
  StreamCore* find_stream(std::int64_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }

 private:
  Status make_library_conn(const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                           const platform::SockAddr& local, const platform::SockAddr& remote,
                           const ngtcp2_pkt_hd* hd);
  void enter_closing(const ngtcp2_connection_close_error& ccerr, Ending info);
  // Closing (we sent the close) or draining (the peer did): no more traffic, the library
  // state kept a few probe timeouts for what is still in flight.
  void start_lingering(State next);
  void free_library_state() {
    if (conn != nullptr) ngtcp2_conn_del(conn);
    conn = nullptr;
  }
  ngtcp2_callbacks callbacks();
};

}  // namespace vyr::net::quic_detail
