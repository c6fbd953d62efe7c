// The library's callbacks for one connection. They run on the endpoint's strand inside the
// library's own calls, so they only change our tables and wake waiters: whatever must be
// answered with a library call is left for the connection to do once the call returns
// (net/quic_detail.h).
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <array>

#include "net/quic_conn.h"
#include "net/quic_endpoint_core.h"

namespace vyr::net::quic_detail {

namespace {

// The reason an acceptor refuses a handshaken connection with: nobody takes its
// connections.
constexpr std::string_view kBusyReason = "busy";

}  // namespace

struct ConnCallbacks {
  static ConnCore& core_of(void* user_data) { return *static_cast<ConnCore*>(user_data); }

  static ngtcp2_conn* conn_of_ref(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ConnCore*>(ref->user_data)->conn_;
  }

  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    random_bytes({dest, len});
  }

  static int new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len,
                     void* user) {
    ConnCore& c = core_of(user);
    std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
    random_bytes({bytes.data(), len});
    ngtcp2_cid_init(cid, bytes.data(), len);
    if (ngtcp2_crypto_generate_stateless_reset_token(token, c.ep_->reset_secret().data(),
                                                     c.ep_->reset_secret().size(), cid) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    std::string key = cid_key(cid->data, cid->datalen);
    c.ep_->route(key, c.shared_from_this());
    c.cids_.push_back(std::move(key));
    return 0;
  }

  static int remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    ConnCore& c = core_of(user);
    const std::string key = cid_key(cid->data, cid->datalen);
    c.ep_->unroute(key, &c);
    std::erase(c.cids_, key);
    return 0;
  }

  static int handshake_completed(ngtcp2_conn*, void* user) {
    ConnCore& c = core_of(user);
    // The verify function has run by now on both sides; a missing key is our own fault.
    if (!c.peer_.verified) return NGTCP2_ERR_CALLBACK_FAILURE;
    if (!c.server_) return 0;  // a dialer waits for confirmation: the acceptor checks last
    c.protocol_ = c.tls_.selected_protocol();
    c.remote_id_ = *c.peer_.verified;
    AcceptQueue* queue = c.ep_->accept_queue(c.protocol_);
    if (queue == nullptr) return NGTCP2_ERR_CALLBACK_FAILURE;
    c.state_ = ConnCore::State::Open;
    if (queue->conns.size() < c.ep_->options().accept_backlog) {
      queue->conns.push_back(c.shared_from_this());
      queue->ready.notify();
      // One peer may hold only its share of our connections, so that it cannot fill the
      // endpoint and lock every other peer out; past it, the newest takes the place of the
      // least used, so a peer's own connections (dead ones of a restarted peer among them)
      // never shut it out. The handshake proved the key: only its holder loses by this.
      c.ep_->make_room_for(c);
    } else {
      c.refusal_ = kBusyReason;
    }
    return 0;
  }

  static int handshake_confirmed(ngtcp2_conn*, void* user) {
    ConnCore& c = core_of(user);
    if (!c.server_) {
      c.state_ = ConnCore::State::Open;
      c.state_changed_.notify();
    }
    return 0;
  }

  static int stream_open(ngtcp2_conn*, std::int64_t id, void* user) {
    ConnCore& c = core_of(user);
    if (!ngtcp2_is_bidi_stream(id)) return 0;  // we allow the peer none
    c.incoming_.push_back(c.add_stream(id));
    c.streams_changed_.notify();
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t len, void* user, void*) {
    ConnCore& c = core_of(user);
    StreamCore* s = c.find_stream(id);
    if (s == nullptr || s->reading_stopped()) {
      // Nobody will read these bytes: hand their credit straight back.
      c.deferred_conn_credit_ += len;
      c.deferred_stream_credit_.emplace_back(id, len);
      return 0;
    }
    s->on_received({data, len}, flags & NGTCP2_STREAM_DATA_FLAG_FIN);
    return 0;
  }

  static int acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                   void* user, void*) {
    ConnCore& c = core_of(user);
    if (StreamCore* s = c.find_stream(id)) s->on_acked(offset, len);
    return 0;
  }

  static int stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user,
                          void*) {
    ConnCore& c = core_of(user);
    auto it = c.streams_.find(id);
    if (it == c.streams_.end()) return 0;
    it->second->on_closed();
    // ngtcp2 0.12.1 does not give the peer a new stream for a closed one by itself.
    const bool peer_opened = (id & 1) != (c.server_ ? 1 : 0);
    if (peer_opened) ++c.deferred_stream_slots_;
    c.streams_.erase(it);
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                          void* user, void*) {
    if (StreamCore* s = core_of(user).find_stream(id)) s->on_reset_by_peer(code);
    return 0;
  }

  static int extend_streams(ngtcp2_conn*, std::uint64_t, void* user) {
    core_of(user).streams_changed_.notify();
    return 0;
  }

  static int extend_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
    ConnCore& c = core_of(user);
    auto it = c.streams_.find(id);
    if (it != c.streams_.end() && !it->second->tx_idle()) c.queue_send(*it->second);
    return 0;
  }
};

ngtcp2_callbacks ConnCore::callbacks() {
  ngtcp2_callbacks cb{};
  if (server_) {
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
  cb.rand = ConnCallbacks::rand;
  cb.get_new_connection_id = ConnCallbacks::new_cid;
  cb.remove_connection_id = ConnCallbacks::remove_cid;
  cb.handshake_completed = ConnCallbacks::handshake_completed;
  cb.handshake_confirmed = ConnCallbacks::handshake_confirmed;
  cb.stream_open = ConnCallbacks::stream_open;
  cb.recv_stream_data = ConnCallbacks::recv_stream_data;
  cb.acked_stream_data_offset = ConnCallbacks::acked;
  cb.stream_close = ConnCallbacks::stream_close;
  cb.stream_reset = ConnCallbacks::stream_reset;
  cb.extend_max_local_streams_bidi = ConnCallbacks::extend_streams;
  cb.extend_max_stream_data = ConnCallbacks::extend_stream_data;
  return cb;
}

ngtcp2_crypto_conn_ref ConnCore::tls_conn_ref() {
  return {ConnCallbacks::conn_of_ref, this};
}

}  // namespace vyr::net::quic_detail
