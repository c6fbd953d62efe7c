// SPAKE2 over the prime-order subgroup of Ed25519, in the widely deployed form with
// 33-byte messages (a side byte, 'A' or 'B', then a compressed point), so that a seed
// holder built on the common public libraries can talk to us:
//   pw  = HKDF-SHA-256(no salt, password, "SPAKE2 pw", 48 bytes), big-endian, mod L
//   X   = x·B + pw·M (side A)            Y = y·B + pw·N (side B)
//   K   = x·(Y − pw·N) on side A
//   key = SHA-256(SHA-256(pw text) ‖ SHA-256(idA) ‖ SHA-256(idB) ‖ X ‖ Y ‖ K)
// M and N are fixed points derived from the seeds "M" and "N" (see the tests).
//
// Only side A is built here: this system never answers a ceremony.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "net/hkdf.h"

namespace vyr::pairing {

inline constexpr std::size_t kSpakeMsgLen = 33;
inline constexpr std::uint8_t kSpakeSideA = 0x41;
inline constexpr std::uint8_t kSpakeSideB = 0x42;

using SpakePoint = std::array<std::uint8_t, 32>;
using SpakeScalar = std::array<std::uint8_t, 32>;  // little-endian, below L
using SpakeMsg = std::array<std::uint8_t, kSpakeMsgLen>;
using SpakeKey = std::array<std::uint8_t, 32>;

extern const SpakePoint kSpakeM;
extern const SpakePoint kSpakeN;

// The password as a scalar. The caller wipes the result.
SpakeScalar spake_password_scalar(std::span<const std::uint8_t> password);

// The shared key from the transcript; X and Y are the bare points of sides A and B.
SpakeKey spake_key(std::span<const std::uint8_t> password, std::span<const std::uint8_t> id_a,
                   std::span<const std::uint8_t> id_b, const SpakePoint& x, const SpakePoint& y,
                   const SpakePoint& k);

// Side A of one exchange. Move-only; its secrets are wiped when it goes away.
class Spake2A {
 public:
  // A fresh secret scalar from the operating system's random source.
  static Spake2A start(std::span<const std::uint8_t> password, std::span<const std::uint8_t> id_a,
                       std::span<const std::uint8_t> id_b);
  // A given secret scalar: for known-answer tests only.
  static Spake2A start_with_scalar(const SpakeScalar& x, std::span<const std::uint8_t> password,
                                   std::span<const std::uint8_t> id_a,
                                   std::span<const std::uint8_t> id_b);

  Spake2A(const Spake2A&) = delete;
  Spake2A& operator=(const Spake2A&) = delete;
  Spake2A(Spake2A&& other) noexcept;
  Spake2A& operator=(Spake2A&& other) noexcept;
  ~Spake2A();

  const SpakeMsg& message() const { return msg_; }
  // The key, or why side B's message was refused: it must be 33 bytes, start with 'B'
  // and hold a point of the prime-order subgroup.
  std::expected<SpakeKey, std::string> finish(std::span<const std::uint8_t> msg_b) const;

 private:
  Spake2A() = default;
  void wipe();

  SpakeScalar x_{};
  SpakeScalar pw_{};
  net::Digest pw_hash_{};
  net::Digest id_a_hash_{};
  net::Digest id_b_hash_{};
  SpakeMsg msg_{};
};

}  // namespace vyr::pairing
