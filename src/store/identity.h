// Ed25519 identity keys: making them, moving them between their object form, their
// 32-byte encoding and their 64-character text, and what can go wrong on the way.
//
// A public key is a plain value. A signing key owns secret bytes: it is move-only and
// wipes its secret when it is destroyed or moved from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace vyr::store {

inline constexpr std::size_t kKeyLen = 32;
using KeyBytes = std::array<std::uint8_t, kKeyLen>;

// Makes sure libsodium is initialised; every operation here calls it, and other crypto
// code calls it before using libsodium directly. A library that cannot start is a
// broken invariant (std::runtime_error).
void init_crypto();

enum class IdentityErrorKind { InvalidHex, BadLength, InvalidKey };

struct IdentityError {
  IdentityErrorKind kind = IdentityErrorKind::InvalidKey;
  std::size_t expected = 0;  // BadLength only
  std::size_t got = 0;       // BadLength only

  std::string text() const;
  friend bool operator==(const IdentityError&, const IdentityError&) = default;
};

// An Ed25519 public key: always the encoding of a point on the curve.
class VerifyingKey {
 public:
  const KeyBytes& bytes() const { return bytes_; }
  friend bool operator==(const VerifyingKey&, const VerifyingKey&) = default;

 private:
  explicit VerifyingKey(const KeyBytes& bytes) : bytes_(bytes) {}
  friend class SigningKey;
  friend std::expected<VerifyingKey, IdentityError> verifying_key_from_bytes(
      std::span<const std::uint8_t, kKeyLen> bytes);

  KeyBytes bytes_;
};

// An Ed25519 secret key (its 32-byte seed) with its public key.
class SigningKey {
 public:
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&& other) noexcept;
  ~SigningKey();

  const VerifyingKey& verifying_key() const { return public_; }

 private:
  explicit SigningKey(std::span<const std::uint8_t, kKeyLen> secret);
  friend SigningKey signing_key_from_bytes(std::span<const std::uint8_t, kKeyLen> secret);
  friend KeyBytes signing_key_bytes(const SigningKey& key);

  KeyBytes secret_;
  VerifyingKey public_;
};

// A new key whose secret comes from the operating system's random source.
SigningKey generate_signing_key();
// Every 32-byte value is a valid secret.
SigningKey signing_key_from_bytes(std::span<const std::uint8_t, kKeyLen> secret);
// A copy of the secret; the caller owns wiping it.
KeyBytes signing_key_bytes(const SigningKey& key);
VerifyingKey verifying_key_of(const SigningKey& key);

// Decodes a compressed point as RFC 8032 does: any point of the curve is accepted, the
// small-order ones included; a y coordinate of p or more, a y with no x on the curve, and
// x = 0 with the sign bit set are refused with InvalidKey.
std::expected<VerifyingKey, IdentityError> verifying_key_from_bytes(
    std::span<const std::uint8_t, kKeyLen> bytes);
const KeyBytes& verifying_key_bytes(const VerifyingKey& key);
// 64 lower-case hexadecimal characters.
std::string pubkey_hex(const VerifyingKey& key);
// Two lower-case hexadecimal characters per byte, high half first.
std::string to_hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace vyr::store
