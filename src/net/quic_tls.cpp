/*
 * Builds the TLS credentials and sessions a QUIC connection runs on, with both sides identified by
 * bare Ed25519 keys instead of certificates. TlsIdentity::from_seed makes a credential and
 * installs verify_peer in it; TlsSession::make then ties that credential and a TlsPeer record to a
 * new session. During the handshake verify_peer finds the record through the session's user
 * pointer, compares the wanted key and writes back the proven one. The session keeps plain
 * pointers to both, so the identity and the record must outlive it.
 */
#include "net/quic_tls.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>

#include <fmt/format.h>

#include "store/identity.h"

namespace vyr::net::quic_detail {

namespace {

// TLS 1.3 only, the AEADs QUIC defines, raw public keys both ways, Ed25519 signatures only.
// QUIC carries no TLS records of its own, so the middlebox compatibility mode is off.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "%DISABLE_TLS13_COMPAT_MODE";

// GnuTLS reports failure as a negative code; the text is the failed step followed by the library's
// own wording for that code.
IoError tls_error(std::string_view what, int code) {
  return IoError::make(ErrorKind::Other, fmt::format("{}: {}", what, gnutls_strerror(code)));
}

// Owners for the few library objects that are only held for a moment.
struct PubkeyOwner {
  // Null means nothing to free, so from_seed gives a key away by setting this to null after the
  // handover.
  gnutls_pubkey_t k = nullptr;
  ~PubkeyOwner() {
    if (k != nullptr) gnutls_pubkey_deinit(k);
  }
};
struct PrivkeyOwner {
  gnutls_privkey_t k = nullptr;
  ~PrivkeyOwner() {
    if (k != nullptr) gnutls_privkey_deinit(k);
  }
};

// Borrows the bytes without copying, so they must outlive the datum. The cast is there because the
// library's struct has no const pointer, even for input.
gnutls_datum_t datum(std::span<const std::uint8_t> bytes) {
  return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

// The proven key of the session's peer, as its 32 bytes; none when it is not exactly one
// Ed25519 raw public key.
std::optional<PeerKey> peer_ed25519_key(gnutls_session_t session) {
  // Checked first because it decides how the peer's data below must be read: as a bare public key,
  // not an X.509 certificate.
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK)
    return std::nullopt;
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count != 1) return std::nullopt;
  PubkeyOwner pub;
  if (gnutls_pubkey_init(&pub.k) < 0) return std::nullopt;
  // For a raw public key the single entry is a DER SubjectPublicKeyInfo, hence an import as a
  // public key.
  if (gnutls_pubkey_import(pub.k, &certs[0], GNUTLS_X509_FMT_DER) < 0) return std::nullopt;
  if (gnutls_pubkey_get_pk_algorithm(pub.k, nullptr) != GNUTLS_PK_EDDSA_ED25519)
    return std::nullopt;
  gnutls_ecc_curve_t curve;
  gnutls_datum_t x{};
  // An Ed25519 key has only an x part, so no y is asked for. The library allocates x.data, which
  // is freed below whether or not the curve and size fit.
  if (gnutls_pubkey_export_ecc_raw2(pub.k, &curve, &x, nullptr, 0) < 0) return std::nullopt;
  std::optional<PeerKey> out;
  if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
    out.emplace();
    std::memcpy(out->data(), x.data, 32);
  }
  gnutls_free(x.data);
  return out;
}

// Runs after the library has checked the peer's signature over the handshake; a nonzero
// result aborts the handshake with a bad-certificate alert.
int verify_peer(gnutls_session_t session) {
  auto* peer = static_cast<TlsPeer*>(gnutls_session_get_ptr(session));
  if (peer == nullptr) return -1;
  const auto key = peer_ed25519_key(session);
  if (!key) return -1;
  // Without an expected key any proven Ed25519 key passes. The result is stored only after this
  // test, so a filled `verified` means the key was accepted.
  if (peer->expected && *peer->expected != *key) return -1;
  peer->verified = *key;
  return 0;
}

}  // namespace

std::string alert_text(std::uint8_t alert) {
  // The library gives null for a code it has no name for; the number is then shown instead, in the
  // form "alert 200".
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return name != nullptr ? std::string(name) : fmt::format("alert {}", alert);
}

void random_bytes(std::span<std::uint8_t> out) {
  // Throws on failure, so no caller goes on with a buffer that was not filled.
  if (gnutls_rnd(GNUTLS_RND_RANDOM, out.data(), out.size()) != 0)
    throw std::runtime_error("the TLS library's random generator failed");
}

Result<TlsIdentity> TlsIdentity::from_seed(std::span<const std::uint8_t, 32> seed,
                                           const std::optional<PeerKey>& presented) {
  const store::SigningKey signing = store::signing_key_from_bytes(seed);
  const store::KeyBytes own_pub = signing.verifying_key().bytes();
  // Without `presented` this is the seed's own public key. It is also what id() reports, so with
  // `presented` the id differs from the signing key.
  const PeerKey shown = presented.value_or(own_pub);

  TlsIdentity out;
  std::memcpy(out.id_.data(), shown.data(), 32);
  // From here on an early return needs no cleanup of its own: the destructors of `out`, `priv` and
  // `pub` free what has been made so far.
  if (int rc = gnutls_certificate_allocate_credentials(&out.cred_); rc < 0)
    return std::unexpected(tls_error("TLS credentials", rc));

  PrivkeyOwner priv;
  if (int rc = gnutls_privkey_init(&priv.k); rc < 0)
    return std::unexpected(tls_error("TLS key", rc));
  const gnutls_datum_t x = datum(own_pub);
  const gnutls_datum_t k = datum(seed);
  // The private key is always paired with the seed's real public key, even when another one is
  // shown.
  if (int rc = gnutls_privkey_import_ecc_raw(priv.k, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
      rc < 0)
    return std::unexpected(tls_error("TLS key import", rc));

  PubkeyOwner pub;
  if (int rc = gnutls_pubkey_init(&pub.k); rc < 0)
    return std::unexpected(tls_error("TLS public key", rc));
  const gnutls_datum_t shown_x = datum(shown);
  if (int rc = gnutls_pubkey_import_ecc_raw(pub.k, GNUTLS_ECC_CURVE_ED25519, &shown_x, nullptr);
      rc < 0)
    return std::unexpected(tls_error("TLS public key import", rc));

  // A stack pcert: the credential copies the array and takes over what it points to.
  gnutls_pcert_st pcert{};
  if (int rc = gnutls_pcert_import_rawpk(&pcert, pub.k, 0); rc < 0)
    return std::unexpected(tls_error("TLS raw public key", rc));
  pub.k = nullptr;  // now owned by the pcert
  // Must come before the key is set, since that call compares the two keys and would reject a pair
  // that does not match.
  if (presented) gnutls_certificate_set_flags(out.cred_, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
  if (int rc = gnutls_certificate_set_key(out.cred_, nullptr, 0, &pcert, 1, priv.k); rc < 0) {
    // The pcert has no owner object and already holds the public key, so it is released by hand;
    // `priv` still frees the private key.
    gnutls_pcert_deinit(&pcert);
    return std::unexpected(tls_error("TLS credential key", rc));
  }
  priv.k = nullptr;  // now owned by the credential
  gnutls_certificate_set_verify_function(out.cred_, verify_peer);
  return out;
}

// The source is left with a null credential, so its destructor frees nothing.
TlsIdentity::TlsIdentity(TlsIdentity&& other) noexcept
    : cred_(std::exchange(other.cred_, nullptr)), id_(other.id_) {}

TlsIdentity::~TlsIdentity() {
  if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
}

TlsSession::~TlsSession() {
  if (s_ != nullptr) gnutls_deinit(s_);
}

Result<TlsSession> TlsSession::make(bool server, const TlsIdentity& identity,
                                    std::span<const std::string> protocols, TlsPeer* peer) {
  // QUIC does not use the EndOfEarlyData message, and raw public keys cannot be negotiated unless
  // enabled here as well as in kPriority. A server sends no session tickets on its own.
  const unsigned flags = (server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_CLIENT) |
                         GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_ENABLE_RAWPK;
  gnutls_session_t raw = nullptr;
  if (int rc = gnutls_init(&raw, flags); rc < 0)
    return std::unexpected(tls_error("TLS session", rc));
  // Owned at once, so that each failure below also ends the session.
  TlsSession session(raw);
  if (int rc = gnutls_priority_set_direct(raw, kPriority, nullptr); rc < 0)
    return std::unexpected(tls_error("TLS priority", rc));
  const int rc_q = server ? ngtcp2_crypto_gnutls_configure_server_session(raw)
                          : ngtcp2_crypto_gnutls_configure_client_session(raw);
  if (rc_q != 0)
    return std::unexpected(
        IoError::make(ErrorKind::Other, "TLS session for QUIC could not be set up"));
  // verify_peer casts this pointer back to TlsPeer, so the record must not move while the session
  // is in use.
  gnutls_session_set_ptr(raw, peer);
  if (int rc = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, identity.credentials()); rc < 0)
    return std::unexpected(tls_error("TLS credentials", rc));
  // Both sides must prove a key: without this the acceptor would never learn who dialled.
  if (server) gnutls_certificate_server_set_request(raw, GNUTLS_CERT_REQUIRE);
  std::vector<gnutls_datum_t> names;
  names.reserve(protocols.size());
  // The entries point into the strings of `protocols`; no name is copied here.
  for (const std::string& p : protocols)
    names.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                     static_cast<unsigned>(p.size())});
  if (int rc = gnutls_alpn_set_protocols(raw, names.data(), static_cast<unsigned>(names.size()),
                                         GNUTLS_ALPN_MANDATORY);
      rc < 0)
    return std::unexpected(tls_error("TLS protocol names", rc));
  return session;
}

std::string TlsSession::selected_protocol() const {
  gnutls_datum_t p{};
  // The library returns a pointer into the session, so the name is copied out. A default-made or
  // moved-from session gives an empty name.
  if (s_ == nullptr || gnutls_alpn_get_selected_protocol(s_, &p) < 0) return {};
  return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

}  // namespace vyr::net::quic_detail
