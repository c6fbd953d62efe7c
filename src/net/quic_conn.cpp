#include "net/quic_conn.h"

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>
#include <asio/post.hpp>

#include "net/quic_endpoint_core.h"

namespace vyr::net::quic_detail {

namespace {

// Credit for bytes read is handed back once this share of a window has been read (or when
// the reader runs dry): the peer never stalls on it, and the strand is not asked for it on
// every read.
constexpr std::uint64_t kCreditBatches = 4;
// The application code an acceptor refuses a handshaken connection with (the reasons are
// the callbacks').
constexpr std::uint64_t kBusyCode = 1;
// A closing or draining connection lingers this many probe timeouts (RFC 9000, 10.2).
constexpr int kClosingPtos = 3;

}  // namespace

// ---- connection ------------------------------------------------------------------

ConnCore::ConnCore(EndpointCore& endpoint, bool server)
    : ep_(&endpoint),
      strand_(endpoint.strand()),
      server_(server),
      state_changed_(strand_),
      streams_changed_(strand_),
      timer_(strand_),
      handshake_timer_(strand_),
      send_limit_(endpoint.options().send_buffer),
      stream_credit_batch_(endpoint.options().stream_window / kCreditBatches),
      conn_credit_batch_(endpoint.options().connection_window / kCreditBatches) {}

Status ConnCore::make_library_conn(const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                                   const platform::SockAddr& local,
                                   const platform::SockAddr& remote, const ngtcp2_pkt_hd* hd,
                                   const ngtcp2_cid* original) {
  const QuicSettings& o = ep_->options();
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.max_tx_udp_payload_size = kMaxPacket;
  settings.handshake_timeout = to_duration(o.handshake_bound);

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = o.stream_window;
  params.initial_max_stream_data_bidi_remote = o.stream_window;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = o.connection_window;
  params.initial_max_streams_bidi = o.max_streams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = to_duration(o.idle_timeout);
  params.max_udp_payload_size = kRecvSlot;
  params.active_connection_id_limit = 4;

  ngtcp2_path_storage_init(&ps_, local.get(), local.len, remote.get(), remote.len, nullptr);
  const ngtcp2_callbacks cb = callbacks();
  int rv;
  if (hd != nullptr) {
    params.original_dcid = hd->dcid;
    if (original != nullptr) {
      // The dialer echoed our Retry's token: its first id is the one the token sealed, the
      // id it sends to now is the one the Retry gave it, and its address is proven.
      params.original_dcid = *original;
      params.retry_scid = hd->dcid;
      params.retry_scid_present = 1;
      settings.token = hd->token;
    }
    params.stateless_reset_token_present = 1;
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token,
                                                     ep_->reset_secret().data(),
                                                     ep_->reset_secret().size(), &scid) != 0)
      return std::unexpected(quic_error("stateless reset token"));
    rv = ngtcp2_conn_server_new(&conn_, &dcid, &scid, &ps_.path, hd->version, &cb, &settings,
                                &params, nullptr, this);
  } else {
    rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &ps_.path, NGTCP2_PROTO_VER_V1, &cb,
                                &settings, &params, nullptr, this);
  }
  if (rv != 0) return std::unexpected(quic_error(fmt::format("QUIC: {}", ngtcp2_strerror(rv))));
  ngtcp2_conn_set_keep_alive_timeout(conn_, to_duration(o.keep_alive));

  peer_.ref = tls_conn_ref();
  std::vector<std::string> offered;
  if (server_)
    offered = o.protocols;
  else
    offered.push_back(protocol_);
  auto session = TlsSession::make(server_, ep_->identity(), offered, &peer_);
  if (!session) return std::unexpected(session.error());
  tls_ = std::move(*session);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.get());

  std::string key = cid_key(scid.data, scid.datalen);
  ep_->route(key, shared_from_this());
  cids_.push_back(std::move(key));
  {
    std::lock_guard lock(view_mutex_);
    view_remote_ = remote;
  }
  return {};
}

Status ConnCore::init_client(const store::KeyBytes& id, const platform::SockAddr& local,
                             const platform::SockAddr& remote, std::string proto) {
  protocol_ = std::move(proto);
  remote_id_ = id;
  peer_.expected = id;
  std::array<std::uint8_t, kCidLen> d{}, s{};
  random_bytes(d);
  random_bytes(s);
  ngtcp2_cid dcid, scid;
  ngtcp2_cid_init(&dcid, d.data(), d.size());
  ngtcp2_cid_init(&scid, s.data(), s.size());
  return make_library_conn(dcid, scid, local, remote, nullptr, nullptr);
}

Status ConnCore::init_server(const ngtcp2_pkt_hd& hd, const platform::SockAddr& local,
                             const platform::SockAddr& remote, const ngtcp2_cid* original) {
  std::array<std::uint8_t, kCidLen> s{};
  random_bytes(s);
  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, s.data(), s.size());
  if (auto st = make_library_conn(hd.scid, scid, local, remote, &hd, original); !st) return st;
  // Until the dialer switches to our id, its packets carry the id it chose.
  std::string key = cid_key(hd.dcid.data, hd.dcid.datalen);
  ep_->route(key, shared_from_this());
  cids_.push_back(std::move(key));
  return {};
}

void ConnCore::on_datagram(const Datagram& d) {
  if (state_ == State::Closing) {
    // The peer has not seen our close yet: say it again.
    if (!close_packet_.empty()) ep_->send_copy(close_packet_, ps_.path);
    return;
  }
  if (!usable()) return;
  ngtcp2_path path{{const_cast<sockaddr*>(d.local.get()), d.local.len},
                   {const_cast<sockaddr*>(d.peer.get()), d.peer.len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = now_ts();
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, d.bytes.data(), d.bytes.size(), ts);
  apply_deferred_credit();
  if (rv == 0) {
    last_heard_ = ts;
    if (auto reason = std::exchange(refusal_, std::nullopt)) close_app(kBusyCode, *reason);
    return;
  }
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
      Ending info;
      info.by_peer = true;
      info.code = ccerr.error_code;
      info.kind = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                      ? Ending::Kind::Application
                      : Ending::Kind::Transport;
      if (ccerr.reason != nullptr)
        info.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
      ending_ = std::move(info);
      start_lingering(State::Draining);
      arm_timer();
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      teardown({Ending::Kind::Transport, false, 0, "connection dropped"});
      return;
    default:
      fail_with(rv);
  }
}

void ConnCore::apply_deferred_credit() {
  if (conn_ == nullptr) return;
  for (const auto& [id, n] : deferred_stream_credit_)
    ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
  deferred_stream_credit_.clear();
  if (deferred_conn_credit_ > 0) ngtcp2_conn_extend_max_offset(conn_, deferred_conn_credit_);
  deferred_conn_credit_ = 0;
  if (deferred_stream_slots_ > 0)
    ngtcp2_conn_extend_max_streams_bidi(conn_, deferred_stream_slots_);
  deferred_stream_slots_ = 0;
}

bool ConnCore::return_credit(StreamCore& s) {
  const std::uint64_t stream_n = s.take_owed_credit();
  const std::uint64_t conn_n = conn_owed_.exchange(0);
  if (conn_ == nullptr || !usable()) return false;
  if (!s.closed() && stream_n > 0) ngtcp2_conn_extend_max_stream_offset(conn_, s.id(), stream_n);
  if (conn_n > 0) ngtcp2_conn_extend_max_offset(conn_, conn_n);
  return stream_n > 0 || conn_n > 0;
}

void ConnCore::flush() {
  if (conn_ == nullptr || !usable()) return;
  constexpr std::size_t kMaxVecs = 16;
  std::array<ngtcp2_vec, kMaxVecs> vecs;
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = now_ts();
  apply_deferred_credit();
  for (auto& b : blocked_) sendable_.push_back(std::move(b));
  blocked_.clear();
  for (;;) {
    std::uint8_t* buf = ep_->next_packet_buffer();
    if (buf == nullptr) break;  // resumed when the socket drains
    while (!sendable_.empty() && (sendable_.front()->tx_idle() || sendable_.front()->closed())) {
      sendable_.front()->unmark_queued();
      sendable_.pop_front();
    }
    std::shared_ptr<StreamCore> s = sendable_.empty() ? nullptr : sendable_.front();
    std::size_t nvecs = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      bool with_fin = false;
      std::tie(nvecs, with_fin) = s->unsent_vecs(vecs.data(), vecs.size());
      if (with_fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize written = -1;
    const ngtcp2_ssize n =
        ngtcp2_conn_writev_stream(conn_, &ps_.path, &pi, buf, kMaxPacket, &written, flags,
                                  s ? s->id() : -1, vecs.data(), nvecs, ts);
    auto account = [&] {
      if (!s || written < 0) return;
      s->on_sent(static_cast<std::uint64_t>(written), flags & NGTCP2_WRITE_STREAM_FLAG_FIN);
    };
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        account();
        // Give the other streams a turn in the same packet.
        if (s && !s->tx_idle() && sendable_.size() > 1) {
          sendable_.pop_front();
          sendable_.push_back(s);
        }
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // Blocked by the stream's or the connection's credit; the library reports new
        // stream credit, connection credit only shows when we try again on a later flush.
        if (s) {
          sendable_.pop_front();
          if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
            blocked_.push_back(std::move(s));
            continue;
          }
          s->unmark_queued();
          // ngtcp2 0.12.1 reports a peer's request to stop sending with no
          // callback: it resets our half itself, and the next write finds it shut. The
          // writer must hear of it rather than fill the buffer and wait for room forever.
          if (n == NGTCP2_ERR_STREAM_SHUT_WR) s->on_shut_by_peer();
        }
        continue;
      }
      fail_with(static_cast<int>(n));
      return;
    }
    account();
    if (n == 0) break;
    if (written > 0)
      largest_data_datagram_ = std::max(largest_data_datagram_, static_cast<std::size_t>(n));
    ep_->commit_packet(static_cast<std::size_t>(n), ps_.path);
  }
  // Pacing in ngtcp2 0.12.1 starts from the initial RTT guess and would hold the
  // handshake's last flight back by tens of milliseconds; pace only once it is done.
  if (ngtcp2_conn_get_handshake_completed(conn_)) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  arm_timer();
}

void ConnCore::send_now() {
  if (ep_ != nullptr) ep_->send_pending();
}

void ConnCore::schedule_flush() {
  if (flush_posted_) return;
  flush_posted_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    self->flush_posted_ = false;
    self->flush();
    self->send_now();
  });
}

void ConnCore::arm_timer() {
  if (conn_ == nullptr) return;
  const ngtcp2_tstamp expiry = usable() ? ngtcp2_conn_get_expiry(conn_) : linger_until_;
  // Re-arming costs a system call, and the expiry moves on almost every flush. A later
  // expiry leaves the armed timer alone: it fires early, finds nothing due, and arms
  // again for the expiry of that moment.
  if (expiry >= armed_expiry_) return;
  armed_expiry_ = expiry;
  timer_.expires_at(to_time_point(expiry));
  timer_.async_wait([self = shared_from_this(), expiry](const asio::error_code& ec) {
    if (ec || self->armed_expiry_ != expiry) return;
    self->armed_expiry_ = UINT64_MAX;
    self->on_timer();
  });
}

void ConnCore::on_timer() {
  if (conn_ == nullptr) return;
  if (!usable()) {
    if (now_ts() < linger_until_) {
      arm_timer();  // an earlier timer fired first
      return;
    }
    if (state_ != State::Gone) teardown(ending_.value_or(Ending{}));
    return;
  }
  const int rv = ngtcp2_conn_handle_expiry(conn_, now_ts());
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    teardown({Ending::Kind::IdleTimeout, false, 0, {}});
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    teardown({Ending::Kind::HandshakeTimeout, false, 0, {}});
    return;
  }
  if (rv != 0) {
    fail_with(rv);
    send_now();
    return;
  }
  flush();
  send_now();
}

void ConnCore::start_lingering(State next) {
  state_ = next;
  linger_until_ = now_ts() + kClosingPtos * ngtcp2_conn_get_pto(conn_);
  set_closed_view();
  // Every waiter finds the connection closed when it tries again.
  state_changed_.notify();
  streams_changed_.notify();
  for (auto& [id, s] : streams_) s->on_conn_closing();
}

void ConnCore::enter_closing(const ngtcp2_connection_close_error& ccerr, Ending info) {
  if (!usable()) return;
  ending_ = std::move(info);
  std::uint8_t* buf = ep_->next_packet_buffer();
  std::array<std::uint8_t, kMaxPacket> spare;
  if (buf == nullptr) buf = spare.data();
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn_, &ps_.path, &pi, buf, kMaxPacket, &ccerr, now_ts());
  if (n > 0) {
    close_packet_.assign(buf, buf + n);
    if (buf != spare.data()) ep_->commit_packet(static_cast<std::size_t>(n), ps_.path);
  }
  start_lingering(State::Closing);
  // Before the handshake there is nothing the peer could still send that matters.
  if (close_packet_.empty()) {
    teardown(*ending_);
    return;
  }
  arm_timer();
}

void ConnCore::close_app(std::uint64_t code, std::string_view reason) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  enter_closing(ccerr, {Ending::Kind::Application, false, code, std::string(reason)});
}

void ConnCore::fail_with(int liberr) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (liberr == NGTCP2_ERR_CRYPTO)
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  else
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  Ending info{Ending::Kind::Transport, false, ccerr.error_code, ngtcp2_strerror(liberr)};
  // Past the handshake, a broken connection is simply gone; while handshaking, the peer
  // is told why (a refused key, an unknown protocol name).
  enter_closing(ccerr, std::move(info));
}

void ConnCore::teardown(Ending info) {
  if (state_ == State::Gone) return;

  if (!ending_) ending_ = std::move(info);
  state_ = State::Gone;
  set_closed_view();
  ep_->forget(this);
  ep_ = nullptr;
  timer_.cancel();
  handshake_timer_.cancel();
  for (auto& [id, s] : streams_) s->on_closed();
  // Streams hold their connection; dropping the tables breaks those cycles.
  streams_.clear();
  incoming_.clear();
  sendable_.clear();
  blocked_.clear();
  state_changed_.notify();
  streams_changed_.notify();
  free_library_state();
}

void ConnCore::reset_send(StreamCore& s) {
  if (conn_ == nullptr || !usable() || !s.start_reset()) return;
  ngtcp2_conn_shutdown_stream_write(conn_, s.id(), 0);
  schedule_flush();
}

void ConnCore::stop_recv(StreamCore& s) {
  if (conn_ == nullptr || !usable()) {
    // Nobody will read these and no credit goes back: only the memory matters now.
    s.drop_unread();
    return;
  }
  if (s.stop_reading()) ngtcp2_conn_shutdown_stream_read(conn_, s.id(), 0);
  std::uint64_t unread = s.drop_unread();
  unread += conn_owed_.exchange(0);
  if (unread > 0) ngtcp2_conn_extend_max_offset(conn_, unread);
  schedule_flush();
}

std::optional<Result<std::shared_ptr<StreamCore>>> ConnCore::open_stream() {
  if (!usable() || conn_ == nullptr) return std::unexpected(closed_error());
  std::int64_t id = 0;
  const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  if (rv == 0) return add_stream(id);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::nullopt;  // the peer's limit
  return std::unexpected(quic_error(fmt::format("open stream: {}", ngtcp2_strerror(rv))));
}

// ---- the application's steps -----------------------------------------------------

void ConnCore::start_handshake_bound(std::chrono::milliseconds bound) {
  handshake_timer_.expires_after(bound);
  handshake_timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    if (ec || self->state_ != State::Handshaking) return;
    self->teardown({Ending::Kind::HandshakeTimeout, false, 0, {}});
  });
}

std::optional<Status> ConnCore::handshake_outcome() {
  if (state_ == State::Handshaking) return std::nullopt;
  if (state_ != State::Open) return std::unexpected(closed_error());
  handshake_timer_.cancel();
  return Status{};
}

std::optional<Result<std::shared_ptr<StreamCore>>> ConnCore::take_incoming() {
  if (!incoming_.empty()) {
    auto s = std::move(incoming_.front());
    incoming_.pop_front();
    return s;
  }
  if (!usable()) return std::unexpected(closed_error());
  return std::nullopt;
}

void ConnCore::close_now(std::uint64_t code, std::string_view reason) {
  close_app(code, reason);
  send_now();
}

std::optional<CloseInfo> ConnCore::closed_info() const {
  if (usable()) return std::nullopt;
  return ending_.value_or(Ending{}).close_info();
}

std::optional<Status> ConnCore::try_write(StreamCore& s, std::span<const std::uint8_t>& rest) {
  const Result<bool> taken = s.write(rest, gone_error());
  if (!taken) return std::unexpected(taken.error());
  if (*taken) {
    queue_send(s);
    schedule_flush();
  }
  if (!rest.empty()) return std::nullopt;
  return Status{};
}

Status ConnCore::finish(StreamCore& s) {
  const Result<bool> queued = s.queue_finish(gone_error());
  if (!queued) return std::unexpected(queued.error());
  if (*queued) {
    queue_send(s);
    schedule_flush();
  }
  return Status{};
}

std::optional<Status> ConnCore::try_acknowledged(StreamCore& s) {
  return s.ack_outcome(gone_error());
}

std::optional<Result<std::size_t>> ConnCore::try_read(StreamCore& s, std::span<std::uint8_t> out) {
  const std::size_t n = s.take_bytes(out);
  conn_owed_ += n;
  // A reader about to wait hands back all it owes, or the peer could stall on it.
  if (return_credit(s)) schedule_flush();
  if (n > 0) return n;
  if (out.empty()) return std::size_t{0};
  return s.empty_read_outcome(gone_error());
}

void ConnCore::send_written(StreamCore& s) {
  if (!usable()) return;
  queue_send(s);
  flush();
  send_now();
}

void ConnCore::give_back_credit(StreamCore& s) {
  if (!return_credit(s)) return;
  flush();
  send_now();
}

std::optional<QuicPathStats> ConnCore::path_stats() const {
  if (conn_ == nullptr || !usable()) return std::nullopt;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  constexpr double kPerMs = 1e6;  // the library counts nanoseconds
  return QuicPathStats{static_cast<double>(st.smoothed_rtt) / kPerMs,
                       static_cast<double>(st.min_rtt) / kPerMs,
                       static_cast<double>(st.latest_rtt) / kPerMs,
                       st.cwnd,
                       st.bytes_in_flight,
                       largest_data_datagram_};
}

std::string Ending::text() const {
  const char* who = by_peer ? "peer" : "this side";
  switch (kind) {
    case Kind::Application:
      if (reason.empty()) return fmt::format("closed by {} with code {}", who, code);
      return fmt::format("closed by {} with code {}: {}", who, code, reason);
    case Kind::Transport:
      if (code >= 0x100 && code <= 0x1ff) {
        // QUIC carries a TLS alert as transport error 0x100 + alert.
        const auto alert = static_cast<std::uint8_t>(code - 0x100);
        return by_peer ? fmt::format("handshake refused by peer: TLS alert {} ({})", alert,
                                     alert_text(alert))
                       : fmt::format("handshake failed here: TLS alert {} ({})", alert,
                                     alert_text(alert));
      }
      if (reason.empty()) return fmt::format("closed by {}: transport error {:#x}", who, code);
      return fmt::format("closed by {}: transport error {:#x}: {}", who, code, reason);
    case Kind::IdleTimeout:
      return "connection timed out: nothing heard from the peer within the idle timeout";
    case Kind::HandshakeTimeout:
      return "handshake timed out: no answer from the peer";
    case Kind::EndpointClosed:
      return "endpoint closed";
  }
  return "closed";
}

CloseInfo Ending::close_info() const {
  switch (kind) {
    case Kind::Application:
      return {by_peer ? ClosedBy::Peer : ClosedBy::Local, code, reason};
    case Kind::EndpointClosed:
      return {ClosedBy::Local, 0, text()};
    case Kind::Transport:
      return {ClosedBy::Transport, code, text()};
    case Kind::IdleTimeout:
    case Kind::HandshakeTimeout:
      return {ClosedBy::Transport, 0, text()};
  }
  return {};
}

}  // namespace vyr::net::quic_detail
