// SHA-256 based MAC and key derivation over libsodium: HMAC-SHA-256 fed in parts,
// HKDF-SHA-256 (RFC 5869), and a constant-time comparison of byte strings.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace vyr::net {

inline constexpr std::size_t kSha256Len = 32;
using Digest = std::array<std::uint8_t, kSha256Len>;

// HMAC-SHA-256 with a key of any length, fed one part at a time so a transcript never
// has to be copied into one buffer. Its state holds key material and is wiped.
class HmacSha256 {
 public:
  explicit HmacSha256(std::span<const std::uint8_t> key);
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;
  ~HmacSha256();

  HmacSha256& update(std::span<const std::uint8_t> part);
  HmacSha256& update(std::string_view part) { return update(as_bytes(part)); }
  Digest finish();

 private:
  crypto_auth_hmacsha256_state state_;
};

Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// Fills `out` (at most 255 * 32 bytes, else std::invalid_argument) with the HKDF of the
// inputs. An empty salt is RFC 5869's default, 32 zero bytes.
void hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

// True when both have the same length and the same bytes; the time taken does not depend
// on where they differ.
bool equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace vyr::net
