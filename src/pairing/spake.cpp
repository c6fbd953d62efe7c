/*
 * Runs side A of one password-based key exchange. Starting turns the password into a scalar,
 * blinds a secret point with it and stores the result as the outgoing message; finishing removes
 * the blinding from side B's reply, multiplies by the same secret scalar and hashes the transcript
 * into the key. The scalars and hashes live in the object between the two steps, so the object
 * whose message was sent must also finish. Differing passwords give differing keys, not an error.
 */
#include "pairing/spake.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "store/identity.h"

namespace vyr::pairing {

const SpakePoint kSpakeM = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f,
                            0x8c, 0x78, 0x54, 0x96, 0x3b, 0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6,
                            0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
const SpakePoint kSpakeN = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72,
                            0xea, 0xf9, 0xc3, 0xc6, 0x32, 0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65,
                            0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

namespace {

constexpr std::string_view kPasswordInfo = "SPAKE2 pw";

net::Digest sha256(std::span<const std::uint8_t> data) {
  net::Digest out;
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

// Each of the six parts is exactly 32 bytes, so the 192-byte transcript is unambiguous without
// length prefixes. The order is part of the protocol: swapping X and Y would give a key the other
// side does not reach.
SpakeKey key_from_hashes(const net::Digest& pw_hash, const net::Digest& id_a_hash,
                         const net::Digest& id_b_hash, const SpakePoint& x, const SpakePoint& y,
                         const SpakePoint& k) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  for (const auto* part : {&pw_hash, &id_a_hash, &id_b_hash}) {
    crypto_hash_sha256_update(&state, part->data(), part->size());
  }
  for (const auto* point : {&x, &y, &k}) {
    crypto_hash_sha256_update(&state, point->data(), point->size());
  }
  SpakeKey key;
  crypto_hash_sha256_final(&state, key.data());
  sodium_memzero(&state, sizeof state);
  return key;
}

}  // namespace

SpakeScalar spake_password_scalar(std::span<const std::uint8_t> password) {
  store::init_crypto();
  std::array<std::uint8_t, 48> okm;
  net::hkdf_sha256({}, password, as_bytes(kPasswordInfo), okm);
  // The derived bytes are read as a big-endian number; libsodium reduces little-endian.
  std::array<std::uint8_t, crypto_core_ed25519_NONREDUCEDSCALARBYTES> wide{};
  // The last derived byte lands in wide[0] as the least significant and the first in wide[47]; the
  // zeros in wide[48] to wide[63] leave the value unchanged.
  std::reverse_copy(okm.begin(), okm.end(), wide.begin());
  SpakeScalar scalar;
  crypto_core_ed25519_scalar_reduce(scalar.data(), wide.data());
  sodium_memzero(okm.data(), okm.size());
  sodium_memzero(wide.data(), wide.size());
  return scalar;
}

SpakeKey spake_key(std::span<const std::uint8_t> password, std::span<const std::uint8_t> id_a,
                   std::span<const std::uint8_t> id_b, const SpakePoint& x, const SpakePoint& y,
                   const SpakePoint& k) {
  store::init_crypto();
  net::Digest pw_hash = sha256(password);
  SpakeKey key = key_from_hashes(pw_hash, sha256(id_a), sha256(id_b), x, y, k);
  sodium_memzero(pw_hash.data(), pw_hash.size());
  return key;
}

Spake2A Spake2A::start(std::span<const std::uint8_t> password, std::span<const std::uint8_t> id_a,
                       std::span<const std::uint8_t> id_b) {
  store::init_crypto();
  SpakeScalar x;
  crypto_core_ed25519_scalar_random(x.data());
  Spake2A side = start_with_scalar(x, password, id_a, id_b);
  // The returned object holds its own copy of the scalar, so this local one is cleared.
  sodium_memzero(x.data(), x.size());
  return side;
}

Spake2A Spake2A::start_with_scalar(const SpakeScalar& x, std::span<const std::uint8_t> password,
                                   std::span<const std::uint8_t> id_a,
                                   std::span<const std::uint8_t> id_b) {
  store::init_crypto();
  Spake2A side;
  side.x_ = x;
  side.pw_ = spake_password_scalar(password);
  side.pw_hash_ = sha256(password);
  side.id_a_hash_ = sha256(id_a);
  side.id_b_hash_ = sha256(id_b);

  // The noclamp calls matter: clamping would change bits of the scalars, and pw·M would no longer
  // match what side B subtracts.
  SpakePoint xb;
  SpakePoint pw_m;
  SpakePoint big_x;
  // These fail only for a zero scalar or an identity result, which a random scalar below
  // L and the fixed point M never give.
  if (crypto_scalarmult_ed25519_base_noclamp(xb.data(), side.x_.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(pw_m.data(), side.pw_.data(), kSpakeM.data()) != 0 ||
      crypto_core_ed25519_add(big_x.data(), xb.data(), pw_m.data()) != 0) {
    throw std::logic_error("SPAKE2 start: degenerate scalar");
  }
  side.msg_[0] = kSpakeSideA;
  std::copy(big_x.begin(), big_x.end(), side.msg_.begin() + 1);
  return side;
}

// The arrays are copied, so the source must be wiped to leave one holder of the secrets. Calling
// finish on the source cannot yield a key, because libsodium refuses its zeroed scalars.
Spake2A::Spake2A(Spake2A&& other) noexcept
    : x_(other.x_),
      pw_(other.pw_),
      pw_hash_(other.pw_hash_),
      id_a_hash_(other.id_a_hash_),
      id_b_hash_(other.id_b_hash_),
      msg_(other.msg_) {
  other.wipe();
}

Spake2A& Spake2A::operator=(Spake2A&& other) noexcept {
  // Without this check, self-assignment would wipe the object's own secrets.
  if (this != &other) {
    x_ = other.x_;
    pw_ = other.pw_;
    pw_hash_ = other.pw_hash_;
    id_a_hash_ = other.id_a_hash_;
    id_b_hash_ = other.id_b_hash_;
    msg_ = other.msg_;
    other.wipe();
  }
  return *this;
}

Spake2A::~Spake2A() {
  wipe();
}

void Spake2A::wipe() {
  sodium_memzero(x_.data(), x_.size());
  sodium_memzero(pw_.data(), pw_.size());
  sodium_memzero(pw_hash_.data(), pw_hash_.size());
}

std::expected<SpakeKey, std::string> Spake2A::finish(std::span<const std::uint8_t> msg_b) const {
  // The size is checked first because the next line reads byte 0 and the copy below must fill
  // exactly the 32 bytes of big_y.
  if (msg_b.size() != kSpakeMsgLen) return std::unexpected("SPAKE2 message of wrong length");
  if (msg_b[0] != kSpakeSideB) return std::unexpected("SPAKE2 message from the wrong side");
  SpakePoint big_y;
  std::copy(msg_b.begin() + 1, msg_b.end(), big_y.begin());
  // Refuses non-canonical encodings, small-order points and points outside the
  // prime-order subgroup: an honest side B only ever sends y·B + pw·N.
  if (crypto_core_ed25519_is_valid_point(big_y.data()) != 1) {
    return std::unexpected("SPAKE2 message is not a group element");
  }
  SpakePoint pw_n;
  SpakePoint unblinded;
  SpakePoint k;
  // Subtracting pw·N from y·B + pw·N leaves y·B, and x times that is xy·B, which side B reaches as
  // y·(X − pw·M). With another password on side B a multiple of N stays behind, and a key that
  // does not match is returned.
  if (crypto_scalarmult_ed25519_noclamp(pw_n.data(), pw_.data(), kSpakeN.data()) != 0 ||
      crypto_core_ed25519_sub(unblinded.data(), big_y.data(), pw_n.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(k.data(), x_.data(), unblinded.data()) != 0) {
    return std::unexpected("SPAKE2 shared element is degenerate");
  }
  // The transcript needs X exactly as it was sent, so it is read back from the message behind the
  // side byte.
  SpakePoint big_x;
  std::copy(msg_.begin() + 1, msg_.end(), big_x.begin());
  SpakeKey key = key_from_hashes(pw_hash_, id_a_hash_, id_b_hash_, big_x, big_y, k);
  sodium_memzero(k.data(), k.size());
  sodium_memzero(unblinded.data(), unblinded.size());
  return key;
}

}  // namespace vyr::pairing
