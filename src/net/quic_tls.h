// TLS 1.3 for the QUIC endpoint: the endpoint's Ed25519 key as a raw public key (RFC 7250)
// on both sides, and the check of the peer's key. Only the endpoint's own translation
// units include this header; the library types stay out of every public header.
//
// Possession of a key is proven by the handshake itself: the peer's CertificateVerify is
// checked by the TLS library before the verify function below runs, so the function only
// decides whether the proven key is the one wanted.
#pragma once

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/io_error.h"

namespace vyr::net::quic_detail {

using PeerKey = std::array<std::uint8_t, 32>;

// The TLS credential of one endpoint: its key pair, presented as a raw public key.
class TlsIdentity {
 public:
  // From the 32-byte Ed25519 secret. `presented` replaces the public key shown to peers
  // while signing with the secret key of `seed`: only tests build such an impostor.
  static Result<TlsIdentity> from_seed(std::span<const std::uint8_t, 32> seed,
                                       const std::optional<PeerKey>& presented = std::nullopt);
  TlsIdentity(TlsIdentity&& other) noexcept;
  TlsIdentity& operator=(TlsIdentity&&) = delete;
  TlsIdentity(const TlsIdentity&) = delete;
  ~TlsIdentity();

  const PeerKey& id() const { return id_; }
  gnutls_certificate_credentials_t credentials() const { return cred_; }

 private:
  TlsIdentity() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
  PeerKey id_{};
};

// What one session knows about its peer. The session's user pointer points here and the
// crypto helper reads it as the connection reference, so `ref` must stay the first member.
struct TlsPeer {
  ngtcp2_crypto_conn_ref ref{};
  // The dialer's wanted key; empty for an acceptor, which takes whichever key is proven.
  std::optional<PeerKey> expected;
  // Set by the verify function once the peer's proven key was accepted.
  std::optional<PeerKey> verified;
};

// The owner of one TLS session.
class TlsSession {
 public:
  TlsSession() = default;
  TlsSession(TlsSession&& other) noexcept : s_(std::exchange(other.s_, nullptr)) {}
  TlsSession& operator=(TlsSession&& other) noexcept {
    std::swap(s_, other.s_);
    return *this;
  }
  ~TlsSession();
  gnutls_session_t get() const { return s_; }

  // A session for a QUIC connection. An acceptor offers every name in `protocols` and
  // refuses a dialer that offers none of them; a dialer offers its one name.
  static Result<TlsSession> make(bool server, const TlsIdentity& identity,
                                 std::span<const std::string> protocols, TlsPeer* peer);
  // The protocol name both sides agreed on; empty before the handshake has chosen one.
  std::string selected_protocol() const;

 private:
  explicit TlsSession(gnutls_session_t s) : s_(s) {}
  gnutls_session_t s_ = nullptr;
};

// The standard name of a TLS alert ("Certificate is bad", ...).
std::string alert_text(std::uint8_t alert);

// Random bytes from the TLS library's generator, for connection ids and secrets.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace vyr::net::quic_detail
