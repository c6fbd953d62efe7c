#include "net/quic_conn.h"

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <asio/post.hpp>

#include "net/quic_endpoint_core.h"

namespace vyr::net::quic_detail {

namespace {

// Credit for bytes read is handed back once this share of a window has been read (or when
// the reader runs dry): the peer never stalls on it, and the strand is not asked for it on
// every read.
constexpr std::uint64_t kCreditBatches = 4;
// The application code an acceptor refuses a handshaken connection with, and the reasons:
// nobody takes its connections, or the dialer already holds as many as one peer may.
constexpr std::uint64_t kBusyCode = 1;
constexpr std::string_view kBusyReason = "busy";
constexpr std::string_view kPeerFullReason = "too many connections from this peer";
// A closing or draining connection lingers this many probe timeouts (RFC 9000, 10.2).
constexpr int kClosingPtos = 3;

}  // namespace

// ---- library callbacks -------------------------------------------------------------

namespace {

ConnCore& core_of(void* user_data) {
  return *static_cast<ConnCore*>(user_data);
}

ngtcp2_conn* conn_of_ref(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnCore*>(ref->user_data)->conn;
}

void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  random_bytes({dest, len});
}

int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* user) {
  ConnCore& c = core_of(user);
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
  random_bytes({bytes.data(), len});
  ngtcp2_cid_init(cid, bytes.data(), len);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c.ep->reset_secret.data(),
                                                   c.ep->reset_secret.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  std::string key = cid_key(cid->data, cid->datalen);
  c.ep->by_cid[key] = c.shared_from_this();
  c.cids.push_back(std::move(key));
  return 0;
}

int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  ConnCore& c = core_of(user);
  const std::string key = cid_key(cid->data, cid->datalen);
  auto it = c.ep->by_cid.find(key);
  if (it != c.ep->by_cid.end() && it->second.get() == &c) c.ep->by_cid.erase(it);
  std::erase(c.cids, key);
  return 0;
}

int cb_handshake_completed(ngtcp2_conn*, void* user) {
  ConnCore& c = core_of(user);
  // The verify function has run by now on both sides; a missing key is our own fault.
  if (!c.peer.verified) return NGTCP2_ERR_CALLBACK_FAILURE;
  if (!c.server) return 0;  // a dialer waits for confirmation: the acceptor checks last
  c.protocol = c.tls.selected_protocol();
  c.remote_id = *c.peer.verified;
  auto queue = c.ep->accept_queues.find(c.protocol);
  if (queue == c.ep->accept_queues.end()) return NGTCP2_ERR_CALLBACK_FAILURE;
  // One peer may hold only so many of our connections, so that it cannot fill the endpoint
  // and lock every other peer out.
  const auto from_peer = std::ranges::count_if(c.ep->conns, [&c](const auto& other) {
    return other->server && other->state == ConnCore::State::Open && other->remote_id == c.remote_id;
  });
  c.state = ConnCore::State::Open;
  if (static_cast<std::size_t>(from_peer) >= c.ep->options.max_connections_per_peer) {
    c.refusal = kPeerFullReason;
  } else if (queue->second->conns.size() < c.ep->options.accept_backlog) {
    queue->second->conns.push_back(c.shared_from_this());
    queue->second->ready.notify();
  } else {
    c.refusal = kBusyReason;
  }
  return 0;
}

int cb_handshake_confirmed(ngtcp2_conn*, void* user) {
  ConnCore& c = core_of(user);
  if (!c.server) {
    c.state = ConnCore::State::Open;
    c.state_changed.notify();
  }
  return 0;
}

int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* user) {
  ConnCore& c = core_of(user);
  if (!ngtcp2_is_bidi_stream(id)) return 0;  // we allow the peer none
  c.incoming.push_back(c.add_stream(id));
  c.streams_changed.notify();
  return 0;
}

int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* user, void*) {
  ConnCore& c = core_of(user);
  StreamCore* s = c.find_stream(id);
  if (s == nullptr || s->rx_stopped) {
    // Nobody will read these bytes: hand their credit straight back.
    c.deferred_conn_credit += len;
    c.deferred_stream_credit.emplace_back(id, len);
    return 0;
  }
  if (len > 0) {
    std::lock_guard lock(s->mutex);
    s->rx.push({data, len});
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
  s->readable.notify();
  return 0;
}

int cb_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user,
             void*) {
  ConnCore& c = core_of(user);
  StreamCore* s = c.find_stream(id);
  if (s == nullptr) return 0;
  // A writer waits for room, which only a freed chunk makes: most acknowledgements free
  // none and wake nobody.
  if (s->on_acked(offset, len)) s->writable.notify();
  s->wake_ack_waiter();
  return 0;
}

int cb_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user,
                    void*) {
  ConnCore& c = core_of(user);
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return 0;
  StreamCore& s = *it->second;
  s.closed = true;
  // The library skips acknowledgements of data in flight on a closed stream.
  s.drop_send_buffers();
  s.readable.notify();
  s.writable.notify();
  s.wake_ack_waiter();
  // ngtcp2 0.12.1 does not give the peer a new stream for a closed one by itself.
  const bool peer_opened = (id & 1) != (c.server ? 1 : 0);
  if (peer_opened) ++c.deferred_stream_slots;
  c.streams.erase(it);
  return 0;
}

int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user,
                    void*) {
  if (StreamCore* s = core_of(user).find_stream(id)) {
    s->rx_reset = code;
    s->readable.notify();
  }
  return 0;
}

int cb_extend_streams(ngtcp2_conn*, std::uint64_t, void* user) {
  core_of(user).streams_changed.notify();
  return 0;
}

int cb_extend_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
  ConnCore& c = core_of(user);
  auto it = c.streams.find(id);
  if (it != c.streams.end() && !it->second->tx_idle()) c.queue_send(it->second);
  return 0;
}

}  // namespace

ngtcp2_callbacks ConnCore::callbacks() {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_new_cid;
  cb.remove_connection_id = cb_remove_cid;
  cb.handshake_completed = cb_handshake_completed;
  cb.handshake_confirmed = cb_handshake_confirmed;
  cb.stream_open = cb_stream_open;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.extend_max_local_streams_bidi = cb_extend_streams;
  cb.extend_max_stream_data = cb_extend_stream_data;
  return cb;
}

// ---- connection ------------------------------------------------------------------

ConnCore::ConnCore(EndpointCore& endpoint, bool server)
    : ep(&endpoint),
      strand(endpoint.strand),
      server(server),
      state_changed(strand),
      streams_changed(strand),
      timer(strand),
      handshake_timer(strand),
      send_limit(endpoint.options.send_buffer),
      stream_credit_batch(endpoint.options.stream_window / kCreditBatches),
      conn_credit_batch(endpoint.options.connection_window / kCreditBatches) {}

Status ConnCore::make_library_conn(const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                                   const platform::SockAddr& local,
                                   const platform::SockAddr& remote, const ngtcp2_pkt_hd* hd) {
  const QuicSettings& o = ep->options;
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

  ngtcp2_path_storage_init(&ps, local.get(), local.len, remote.get(), remote.len, nullptr);
  const ngtcp2_callbacks cb = callbacks();
  int rv;
  if (hd != nullptr) {
    params.original_dcid = hd->dcid;
    params.stateless_reset_token_present = 1;
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token,
                                                     ep->reset_secret.data(),
                                                     ep->reset_secret.size(), &scid) != 0)
      return std::unexpected(quic_error("stateless reset token"));
    rv = ngtcp2_conn_server_new(&conn, &dcid, &scid, &ps.path, hd->version, &cb, &settings, &params,
                                nullptr, this);
  } else {
    rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &ps.path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                &params, nullptr, this);
  }
  if (rv != 0) return std::unexpected(quic_error(fmt::format("QUIC: {}", ngtcp2_strerror(rv))));
  ngtcp2_conn_set_keep_alive_timeout(conn, to_duration(o.keep_alive));

  peer.ref.get_conn = conn_of_ref;
  peer.ref.user_data = this;
  std::vector<std::string> offered;
  if (server)
    offered = o.protocols;
  else
    offered.push_back(protocol);
  auto session = TlsSession::make(server, ep->identity, offered, &peer);
  if (!session) return std::unexpected(session.error());
  tls = std::move(*session);
  ngtcp2_conn_set_tls_native_handle(conn, tls.get());

  std::string key = cid_key(scid.data, scid.datalen);
  ep->by_cid[key] = shared_from_this();
  cids.push_back(std::move(key));
  {
    std::lock_guard lock(view_mutex);
    view_remote = remote;
  }
  return {};
}

Status ConnCore::init_client(const store::KeyBytes& id, const platform::SockAddr& local,
                             const platform::SockAddr& remote, std::string proto) {
  protocol = std::move(proto);
  remote_id = id;
  peer.expected = id;
  std::array<std::uint8_t, kCidLen> d{}, s{};
  random_bytes(d);
  random_bytes(s);
  ngtcp2_cid dcid, scid;
  ngtcp2_cid_init(&dcid, d.data(), d.size());
  ngtcp2_cid_init(&scid, s.data(), s.size());
  return make_library_conn(dcid, scid, local, remote, nullptr);
}

Status ConnCore::init_server(const ngtcp2_pkt_hd& hd, const platform::SockAddr& local,
                             const platform::SockAddr& remote) {
  std::array<std::uint8_t, kCidLen> s{};
  random_bytes(s);
  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, s.data(), s.size());
  if (auto st = make_library_conn(hd.scid, scid, local, remote, &hd); !st) return st;
  // Until the dialer switches to our id, its packets carry the id it chose.
  std::string key = cid_key(hd.dcid.data, hd.dcid.datalen);
  ep->by_cid[key] = shared_from_this();
  cids.push_back(std::move(key));
  return {};
}

void ConnCore::on_datagram(const Datagram& d) {
  if (state == State::Closing) {
    // The peer has not seen our close yet: say it again.
    if (!close_packet.empty()) ep->send_copy(close_packet, ps.path);
    return;
  }
  if (!usable()) return;
  ngtcp2_path path{{const_cast<sockaddr*>(d.local.get()), d.local.len},
                   {const_cast<sockaddr*>(d.peer.get()), d.peer.len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, d.bytes.data(), d.bytes.size(), now_ts());
  apply_deferred_credit();
  if (rv == 0) {
    if (auto reason = std::exchange(refusal, std::nullopt)) close_app(kBusyCode, *reason);
    return;
  }
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(conn, &ccerr);
      Ending info;
      info.by_peer = true;
      info.code = ccerr.error_code;
      info.kind = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                      ? Ending::Kind::Application
                      : Ending::Kind::Transport;
      if (ccerr.reason != nullptr)
        info.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
      close_info = std::move(info);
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
  if (conn == nullptr) return;
  for (const auto& [id, n] : deferred_stream_credit)
    ngtcp2_conn_extend_max_stream_offset(conn, id, n);
  deferred_stream_credit.clear();
  if (deferred_conn_credit > 0) ngtcp2_conn_extend_max_offset(conn, deferred_conn_credit);
  deferred_conn_credit = 0;
  if (deferred_stream_slots > 0) ngtcp2_conn_extend_max_streams_bidi(conn, deferred_stream_slots);
  deferred_stream_slots = 0;
}

bool ConnCore::return_credit(StreamCore& s) {
  std::uint64_t stream_n = 0;
  {
    std::lock_guard lock(s.mutex);
    stream_n = std::exchange(s.rx_owed, 0);
  }
  const std::uint64_t conn_n = conn_owed.exchange(0);
  if (conn == nullptr || !usable()) return false;
  if (!s.closed && stream_n > 0) ngtcp2_conn_extend_max_stream_offset(conn, s.id, stream_n);
  if (conn_n > 0) ngtcp2_conn_extend_max_offset(conn, conn_n);
  return stream_n > 0 || conn_n > 0;
}

void ConnCore::flush() {
  if (conn == nullptr || !usable()) return;
  constexpr std::size_t kMaxVecs = 16;
  std::array<ngtcp2_vec, kMaxVecs> vecs;
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = now_ts();
  apply_deferred_credit();
  for (auto& b : blocked) sendable.push_back(std::move(b));
  blocked.clear();
  for (;;) {
    std::uint8_t* buf = ep->next_packet_buffer();
    if (buf == nullptr) break;  // resumed when the socket drains
    while (!sendable.empty() && (sendable.front()->tx_idle() || sendable.front()->closed)) {
      sendable.front()->queued_for_send = false;
      sendable.pop_front();
    }
    std::shared_ptr<StreamCore> s = sendable.empty() ? nullptr : sendable.front();
    std::size_t nvecs = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      bool to_end = false;
      std::tie(nvecs, to_end) = s->unsent_vecs(vecs.data(), vecs.size());
      if (s->fin_queued && to_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize written = -1;
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, kMaxPacket, &written,
                                                     flags, s ? s->id : -1, vecs.data(), nvecs, ts);
    auto account = [&] {
      if (!s || written < 0) return;
      const bool all_sent = s->account_sent(static_cast<std::uint64_t>(written));
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && all_sent) s->fin_sent = true;
    };
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        account();
        // Give the other streams a turn in the same packet.
        if (s && !s->tx_idle() && sendable.size() > 1) {
          sendable.pop_front();
          sendable.push_back(s);
        }
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // Blocked by the stream's or the connection's credit; the library reports new
        // stream credit, connection credit only shows when we try again on a later flush.
        if (s) {
          sendable.pop_front();
          if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
            blocked.push_back(std::move(s));
            continue;
          }
          s->queued_for_send = false;
          // ngtcp2 0.12.1 reports a peer's request to stop sending with no
          // callback: it resets our half itself, and the next write finds it shut. The
          // writer must hear of it rather than fill the buffer and wait for room forever.
          // The bytes stay until the stream closes: packets in flight may point at them.
          if (n == NGTCP2_ERR_STREAM_SHUT_WR && !s->reset_local && !s->tx_stopped) {
            s->tx_stopped = true;
            s->close_fast_writes();
            s->writable.notify();
          }
        }
        continue;
      }
      fail_with(static_cast<int>(n));
      return;
    }
    account();
    if (n == 0) break;
    if (written > 0)
      largest_data_datagram = std::max(largest_data_datagram, static_cast<std::size_t>(n));
    ep->commit_packet(static_cast<std::size_t>(n), ps.path);
  }
  // Pacing in ngtcp2 0.12.1 starts from the initial RTT guess and would hold the
  // handshake's last flight back by tens of milliseconds; pace only once it is done.
  if (ngtcp2_conn_get_handshake_completed(conn)) ngtcp2_conn_update_pkt_tx_time(conn, ts);
  arm_timer();
}

void ConnCore::send_now() {
  if (ep != nullptr) ep->send_pending();
}

void ConnCore::schedule_flush() {
  if (flush_posted) return;
  flush_posted = true;
  asio::post(strand, [self = shared_from_this()] {
    self->flush_posted = false;
    self->flush();
    self->send_now();
  });
}

void ConnCore::arm_timer() {
  if (conn == nullptr) return;
  const ngtcp2_tstamp expiry = usable() ? ngtcp2_conn_get_expiry(conn) : linger_until;
  // Re-arming costs a system call, and the expiry moves on almost every flush. A later
  // expiry leaves the armed timer alone: it fires early, finds nothing due, and arms
  // again for the expiry of that moment.
  if (expiry >= armed_expiry) return;
  armed_expiry = expiry;
  timer.expires_at(to_time_point(expiry));
  timer.async_wait([self = shared_from_this(), expiry](const asio::error_code& ec) {
    if (ec || self->armed_expiry != expiry) return;
    self->armed_expiry = UINT64_MAX;
    self->on_timer();
  });
}

void ConnCore::on_timer() {
  if (conn == nullptr) return;
  if (!usable()) {
    if (now_ts() < linger_until) {
      arm_timer();  // an earlier timer fired first
      return;
    }
    if (state != State::Gone) teardown(close_info.value_or(Ending{}));
    return;
  }
  const int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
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
  state = next;
  linger_until = now_ts() + kClosingPtos * ngtcp2_conn_get_pto(conn);
  set_closed_view();
  // Every waiter finds the connection closed when it tries again.
  state_changed.notify();
  streams_changed.notify();
  for (auto& [id, s] : streams) {
    s->close_fast_writes();
    s->readable.notify();
    s->writable.notify();
  }
}

void ConnCore::enter_closing(const ngtcp2_connection_close_error& ccerr, Ending info) {
  if (!usable()) return;
  close_info = std::move(info);
  std::uint8_t* buf = ep->next_packet_buffer();
  std::array<std::uint8_t, kMaxPacket> spare;
  if (buf == nullptr) buf = spare.data();
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf, kMaxPacket, &ccerr, now_ts());
  if (n > 0) {
    close_packet.assign(buf, buf + n);
    if (buf != spare.data()) ep->commit_packet(static_cast<std::size_t>(n), ps.path);
  }
  start_lingering(State::Closing);
  // Before the handshake there is nothing the peer could still send that matters.
  if (close_packet.empty()) {
    teardown(*close_info);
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
        &ccerr, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
  else
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  Ending info{Ending::Kind::Transport, false, ccerr.error_code, ngtcp2_strerror(liberr)};
  // Past the handshake, a broken connection is simply gone; while handshaking, the peer
  // is told why (a refused key, an unknown protocol name).
  enter_closing(ccerr, std::move(info));
}

void ConnCore::teardown(Ending info) {
  if (state == State::Gone) return;

  if (!close_info) close_info = std::move(info);
  state = State::Gone;
  set_closed_view();
  ep->forget(this);
  ep = nullptr;
  timer.cancel();
  handshake_timer.cancel();
  for (auto& [id, s] : streams) {
    s->closed = true;
    s->drop_send_buffers();
    s->readable.notify();
    s->writable.notify();
    s->wake_ack_waiter();
  }
  // Streams hold their connection; dropping the tables breaks those cycles.
  streams.clear();
  incoming.clear();
  sendable.clear();
  blocked.clear();
  state_changed.notify();
  streams_changed.notify();
  free_library_state();
}

void ConnCore::reset_send(StreamCore& s) {
  if (conn == nullptr || !usable() || s.closed || s.fin_queued || s.reset_local) return;
  s.reset_local = true;
  s.close_fast_writes();
  ngtcp2_conn_shutdown_stream_write(conn, s.id, 0);
  schedule_flush();
}

void ConnCore::stop_recv(StreamCore& s) {
  if (conn == nullptr || !usable()) {
    // Nobody will read these and no credit goes back: only the memory matters now.
    std::lock_guard lock(s.mutex);
    s.rx.clear();
    return;
  }
  if (!s.closed && !s.rx_fin && !s.rx_reset && !s.rx_stopped) {
    s.rx_stopped = true;
    ngtcp2_conn_shutdown_stream_read(conn, s.id, 0);
  }
  std::uint64_t unread = 0;
  {
    std::lock_guard lock(s.mutex);
    unread = s.rx.size();
    s.rx.clear();
    s.rx_owed = 0;  // the stream's credit no longer matters, the connection's does
  }
  unread += conn_owed.exchange(0);
  if (unread > 0) ngtcp2_conn_extend_max_offset(conn, unread);
  schedule_flush();
}

std::optional<Result<std::shared_ptr<StreamCore>>> ConnCore::open_stream() {
  if (!usable() || conn == nullptr) return std::unexpected(closed_error());
  std::int64_t id = 0;
  const int rv = ngtcp2_conn_open_bidi_stream(conn, &id, nullptr);
  if (rv == 0) return add_stream(id);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::nullopt;  // the peer's limit
  return std::unexpected(quic_error(fmt::format("open stream: {}", ngtcp2_strerror(rv))));
}

std::optional<QuicPathStats> ConnCore::path_stats() const {
  if (conn == nullptr || !usable()) return std::nullopt;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn, &st);
  constexpr double kPerMs = 1e6;  // the library counts nanoseconds
  return QuicPathStats{static_cast<double>(st.smoothed_rtt) / kPerMs,
                       static_cast<double>(st.min_rtt) / kPerMs,
                       static_cast<double>(st.latest_rtt) / kPerMs,
                       st.cwnd,
                       st.bytes_in_flight,
                       largest_data_datagram};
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
