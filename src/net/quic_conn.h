// One QUIC connection: the library's connection state, its streams, its timers and how it
// ended. Everything here is the endpoint's strand's (net/quic_detail.h), save what the
// class's rules name for other threads.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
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

// The library's callbacks (quic_callbacks.cpp), gathered as static members so that one
// friend of the connection stands for all of them.
struct ConnCallbacks;

// Who touches what:
// - Any thread: `strand()`; `remote_id()` and `protocol()`, which are settled on the strand
//   before the connection is handed to the application and never change after; the snapshot
//   under `view_mutex_` (`remote_addr_view`, `close_view`); and `count_read`, the connection
//   credit readers owe, an atomic.
// - Strand only: everything else, the verbs below included. A verb that takes a stream is
//   that stream's step on the strand: the stream's own verbs decide by its flags, the
//   connection adds its state and reaches the library.
// - Friends: the endpoint core, for the routing it keeps on each connection (the ids issued,
//   whether the current batch of datagrams reached it), and the library's callbacks, which run
//   on the strand inside the library's calls.
class ConnCore : public std::enable_shared_from_this<ConnCore> {
 public:
  ConnCore(EndpointCore& endpoint, bool server);
  ~ConnCore() { free_library_state(); }

  // ---- any thread ----
  const Strand& strand() const { return strand_; }
  const store::KeyBytes& remote_id() const { return remote_id_; }
  const std::string& protocol() const { return protocol_; }
  std::optional<platform::SockAddr> remote_addr_view() const {
    std::lock_guard lock(view_mutex_);
    return view_remote_;
  }
  std::optional<CloseInfo> close_view() const {
    std::lock_guard lock(view_mutex_);
    return view_close_;
  }
  // Counts `n` bytes a reader took without the strand as owed connection credit; whether a
  // batch of it is due.
  bool count_read(std::size_t n) { return conn_owed_.fetch_add(n) + n >= conn_credit_batch_; }

  // ---- the endpoint's side (strand only) ----
  Status init_client(const store::KeyBytes& id, const platform::SockAddr& local,
                     const platform::SockAddr& remote, std::string proto);
  // `original` is the dialer's first destination id when it came back with our Retry's
  // token, and null otherwise.
  Status init_server(const ngtcp2_pkt_hd& hd, const platform::SockAddr& local,
                     const platform::SockAddr& remote, const ngtcp2_cid* original);
  void on_datagram(const Datagram& d);
  void flush();
  void close_app(std::uint64_t code, std::string_view reason);
  void teardown(Ending info);
  // What tells a peer's connections apart when a newer one must take the place of one:
  // the streams still open on it, and when the peer was last heard from on it.
  std::size_t open_streams() const { return streams_.size(); }
  ngtcp2_tstamp last_heard() const { return last_heard_; }

  // ---- the application's side (strand only) ----
  // A verb whose comment names a signal gives none while its caller must wait on that signal
  // and try again.
  Signal& state_changed() { return state_changed_; }
  Signal& streams_changed() { return streams_changed_; }

  // A dial's own bound on its handshake, besides the library's: torn down when it runs out.
  void start_handshake_bound(std::chrono::milliseconds bound);
  // Whether a dial's handshake came through (`state_changed`).
  std::optional<Status> handshake_outcome();
  // A new stream of our own; none while the peer's limit on streams allows no more
  // (`streams_changed`).
  std::optional<Result<std::shared_ptr<StreamCore>>> open_stream();
  // The next stream the peer opened (`streams_changed`).
  std::optional<Result<std::shared_ptr<StreamCore>>> take_incoming();
  // Closes the connection with `code` and `reason` and sends the close at once.
  void close_now(std::uint64_t code, std::string_view reason);
  // How the connection ended; none while it is open (`state_changed`).
  std::optional<CloseInfo> closed_info() const;
  // The path as the transport sees it; none once the connection is closing or gone.
  std::optional<QuicPathStats> path_stats() const;

  // Writes the rest of a write the buffer had no room for (`s.writable()`).
  std::optional<Status> try_write(StreamCore& s, std::span<const std::uint8_t>& rest);
  // Ends the sending direction after the bytes written.
  Status finish(StreamCore& s);
  // Whether the peer has acknowledged everything written (`s.acked()`).
  std::optional<Status> try_acknowledged(StreamCore& s);
  // A read that found no bytes waiting (`s.readable()`); hands back the credit owed.
  std::optional<Result<std::size_t>> try_read(StreamCore& s, std::span<std::uint8_t> out);
  // A send half dropped before its end: the stream is reset, unless it ended already.
  void reset_send(StreamCore& s);
  // A receive half dropped: the peer is asked to stop sending unless it ended already, and
  // the bytes that arrived unread are freed and given back to the connection's credit.
  void stop_recv(StreamCore& s);
  // What the fast paths of a stream ask of the strand: a writer added bytes, or a batch of
  // credit for bytes read is due.
  void send_written(StreamCore& s);
  void give_back_credit(StreamCore& s);

 private:
  friend class EndpointCore;
  friend struct ConnCallbacks;

  enum class State { Handshaking, Open, Closing, Draining, Gone };

  Status make_library_conn(const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                           const platform::SockAddr& local, const platform::SockAddr& remote,
                           const ngtcp2_pkt_hd* hd, const ngtcp2_cid* original);
  void fail_with(int liberr);
  void enter_closing(const ngtcp2_connection_close_error& ccerr, Ending info);
  // Closing (we sent the close) or draining (the peer did): no more traffic, the library
  // state kept a few probe timeouts for what is still in flight.
  void start_lingering(State next);
  void arm_timer();
  void on_timer();
  void apply_deferred_credit();
  // Gives back the credit of bytes read so far: the stream's own and the connection's.
  // Whether any was given.
  bool return_credit(StreamCore& s);
  void schedule_flush();
  // Sends what the endpoint's batch holds, unless this connection is gone.
  void send_now();

  bool usable() const { return state_ == State::Handshaking || state_ == State::Open; }
  IoError closed_error() const {
    return quic_error(ending_ ? ending_->text() : std::string("connection closed"));
  }
  // What a stream's step is told once the connection can carry nothing more.
  std::optional<IoError> gone_error() const {
    if (usable()) return std::nullopt;
    return closed_error();
  }
  void set_closed_view() {
    std::lock_guard lock(view_mutex_);
    view_close_ = ending_.value_or(Ending{}).close_info();
    view_remote_.reset();
  }

  std::shared_ptr<StreamCore> add_stream(std::int64_t id) {
    auto s = std::make_shared<StreamCore>(shared_from_this(), id, strand_, send_limit_,
                                          stream_credit_batch_);
    streams_.emplace(id, s);
    return s;
  }
  void queue_send(StreamCore& s) {
    if (s.mark_queued()) sendable_.push_back(s.shared_from_this());
  }
  StreamCore* find_stream(std::int64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  void free_library_state() {
    if (conn_ != nullptr) ngtcp2_conn_del(conn_);
    conn_ = nullptr;
  }
  // The library's callbacks, and the reference its crypto helper finds the connection by;
  // both with the callbacks.
  ngtcp2_callbacks callbacks();
  ngtcp2_crypto_conn_ref tls_conn_ref();

  // The endpoint owns its connections, never the other way round: this is set until the
  // connection is torn down, and the endpoint tears down every connection it still has
  // before it goes.
  EndpointCore* ep_;
  const Strand strand_;
  const bool server_;
  ngtcp2_conn* conn_ = nullptr;
  TlsPeer peer_;
  TlsSession tls_;
  std::string protocol_;
  store::KeyBytes remote_id_{};
  ngtcp2_path_storage ps_{};
  std::vector<std::string> cids_;

  State state_ = State::Handshaking;
  std::optional<Ending> ending_;
  Signal state_changed_;
  Signal streams_changed_;

  std::unordered_map<std::int64_t, std::shared_ptr<StreamCore>> streams_;
  std::deque<std::shared_ptr<StreamCore>> incoming_;
  std::deque<std::shared_ptr<StreamCore>> sendable_;
  std::vector<std::shared_ptr<StreamCore>> blocked_;  // out of credit at the last try
  // Credit to give back once the current library call returns, for bytes we dropped.
  std::uint64_t deferred_conn_credit_ = 0;
  std::uint64_t deferred_stream_slots_ = 0;
  std::vector<std::pair<std::int64_t, std::uint64_t>> deferred_stream_credit_;

  asio::steady_timer timer_;
  ngtcp2_tstamp armed_expiry_ = UINT64_MAX;
  ngtcp2_tstamp linger_until_ = 0;
  asio::steady_timer handshake_timer_;
  std::vector<std::uint8_t> close_packet_;
  bool flush_posted_ = false;
  bool touched_ = false;
  const std::uint64_t send_limit_;
  const std::uint64_t stream_credit_batch_;
  const std::uint64_t conn_credit_batch_;
  // Bytes read on other threads whose connection credit has not gone back yet.
  std::atomic<std::uint64_t> conn_owed_{0};
  // Set by a library callback: close with this reason once the library call returns.
  std::optional<std::string_view> refusal_;
  // When the library last took a packet of the peer's.
  ngtcp2_tstamp last_heard_ = 0;
  // For the path statistics of the tests and benchmarks.
  std::size_t largest_data_datagram_ = 0;

  // What the accessors that do not wait read from other threads.
  mutable std::mutex view_mutex_;
  std::optional<platform::SockAddr> view_remote_;
  std::optional<CloseInfo> view_close_;
};

}  // namespace vyr::net::quic_detail
