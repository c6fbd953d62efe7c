/*
 * Holds Ed25519 key pairs and decides which 32 bytes count as a public key. A signing key keeps
 * its 32-byte seed and the public key libsodium derives from it, and wipes the seed when it is
 * moved from or destroyed. Public keys from outside go through `is_point_encoding`, which rebuilds
 * the point's x coordinate with the field arithmetic below. That arithmetic leaves results
 * unreduced, and only `fe_canonical` brings them into one comparable form.
 */
#include "store/identity.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "base/hex.h"

namespace vyr::store {

namespace {

// Arithmetic modulo p = 2^255 - 19, only as much as point decoding needs. libsodium's
// own checks either refuse small-order points (is_valid_point) or accept encodings that
// RFC 8032 refuses (its internal decoder, behind point addition), so decoding is done
// here. Public keys are public: none of this needs to run in constant time.
struct Fe {
  std::array<std::uint64_t, 4> v{};  // little-endian limbs; any value below 2^256
};

using u128 = unsigned __int128;

// The lowest limb is 2^64 - 19 and the highest 2^63 - 1, which together make 2^255 - 19.
constexpr Fe kP{
    {0xffffffffffffffedULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0x7fffffffffffffffULL}};

Fe fe_small(std::uint64_t n) {
  return Fe{{n, 0, 0, 0}};
}

// Adds 38 * carry: 2^256 is 38 modulo p.
void fold_carry(Fe& a, std::uint64_t carry) {
  // Adding the fold can itself overflow, hence the loop. All limbs at their maximum with carry 1
  // become 37 with a new carry of 1, then 75, where it ends.
  while (carry != 0) {
    u128 t = static_cast<u128>(a.v[0]) + static_cast<u128>(carry) * 38;
    a.v[0] = static_cast<std::uint64_t>(t);
    std::uint64_t c = static_cast<std::uint64_t>(t >> 64);
    for (int i = 1; i < 4; ++i) {
      t = static_cast<u128>(a.v[i]) + c;
      a.v[i] = static_cast<std::uint64_t>(t);
      c = static_cast<std::uint64_t>(t >> 64);
    }
    carry = c;
  }
}

Fe fe_add(const Fe& a, const Fe& b) {
  Fe r;
  std::uint64_t c = 0;
  for (int i = 0; i < 4; ++i) {
    u128 t = static_cast<u128>(a.v[i]) + b.v[i] + c;
    r.v[i] = static_cast<std::uint64_t>(t);
    c = static_cast<std::uint64_t>(t >> 64);
  }
  fold_carry(r, c);
  return r;
}

// Subtracts b without reduction; returns the borrow.
std::uint64_t sub_raw(Fe& a, const Fe& b) {
  std::uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    // A negative difference wraps in 128 bits and sets the upper half to ones, so its lowest bit
    // is the borrow: 0 - 1 leaves a limb of all ones and borrow 1.
    u128 t = static_cast<u128>(a.v[i]) - b.v[i] - borrow;
    a.v[i] = static_cast<std::uint64_t>(t);
    borrow = static_cast<std::uint64_t>(t >> 64) & 1;
  }
  return borrow;
}

// For 0 - 1 the limbs first hold 2^256 - 1; taking off 38 leaves 2^256 - 39, which is 2p - 1 and
// so -1 modulo p.
Fe fe_sub(const Fe& a, const Fe& b) {
  Fe r = a;
  // A borrow means the limbs hold r + 2^256, which is r + 38 modulo p.
  std::uint64_t borrow = sub_raw(r, b);
  while (borrow != 0) borrow = sub_raw(r, fe_small(38));
  return r;
}

Fe fe_mul(const Fe& a, const Fe& b) {
  std::array<std::uint64_t, 8> w{};
  for (int i = 0; i < 4; ++i) {
    std::uint64_t c = 0;
    for (int j = 0; j < 4; ++j) {
      // The largest possible sum, (2^64 - 1)^2 + 2(2^64 - 1), is exactly 2^128 - 1, so this cannot
      // overflow.
      u128 t = static_cast<u128>(a.v[i]) * b.v[j] + w[i + j] + c;
      w[i + j] = static_cast<std::uint64_t>(t);
      c = static_cast<std::uint64_t>(t >> 64);
    }
    w[i + 4] = c;
  }
  Fe r;
  std::uint64_t c = 0;
  for (int i = 0; i < 4; ++i) {
    // The upper four limbs weigh 2^256 each step up, so they fold onto the lower four times 38.
    u128 t = static_cast<u128>(w[i + 4]) * 38 + w[i] + c;
    r.v[i] = static_cast<std::uint64_t>(t);
    c = static_cast<std::uint64_t>(t >> 64);
  }
  fold_carry(r, c);
  return r;
}

// The representative in [0, p).
Fe fe_canonical(const Fe& a) {
  Fe r = a;
  const std::uint64_t top = r.v[3] >> 63;
  r.v[3] &= 0x7fffffffffffffffULL;
  // 2^255 is 19 modulo p. r stays below 2^255 + 19, so one subtraction of p suffices.
  std::uint64_t c = top * 19;
  for (int i = 0; i < 4 && c != 0; ++i) {
    u128 t = static_cast<u128>(r.v[i]) + c;
    r.v[i] = static_cast<std::uint64_t>(t);
    c = static_cast<std::uint64_t>(t >> 64);
  }
  Fe reduced = r;
  // No borrow means r was at least p. For the input 2^256 - 1, r is 2^255 + 18 here and the result
  // 37.
  if (sub_raw(reduced, kP) == 0) return reduced;
  return r;
}

// One residue has several limb forms, such as 0 and p, so raw limbs must not be compared.
bool fe_equal(const Fe& a, const Fe& b) {
  return fe_canonical(a).v == fe_canonical(b).v;
}
bool fe_is_zero(const Fe& a) {
  return fe_canonical(a).v == Fe{}.v;
}

// a^e with e a 256-bit little-endian exponent given as limbs.
Fe fe_pow(const Fe& a, const std::array<std::uint64_t, 4>& e) {
  Fe r = fe_small(1);
  // Square and multiply from the top bit down. Exponent 5, binary 101, goes a, a^2, then a^4 times
  // a; the leading zero bits only square 1.
  for (int bit = 255; bit >= 0; --bit) {
    r = fe_mul(r, r);
    if ((e[bit / 64] >> (bit % 64)) & 1) r = fe_mul(r, a);
  }
  return r;
}

// (p - 5) / 8 = 2^252 - 3, (p - 1) / 4 = 2^253 - 5, p - 2.
constexpr std::array<std::uint64_t, 4> kExpSqrt{0xfffffffffffffffdULL, 0xffffffffffffffffULL,
                                                0xffffffffffffffffULL, 0x0fffffffffffffffULL};
constexpr std::array<std::uint64_t, 4> kExpQuarter{0xfffffffffffffffbULL, 0xffffffffffffffffULL,
                                                   0xffffffffffffffffULL, 0x1fffffffffffffffULL};
// By Fermat's little theorem a^(p - 2) is the inverse of any nonzero a.
constexpr std::array<std::uint64_t, 4> kExpInverse{0xffffffffffffffebULL, 0xffffffffffffffffULL,
                                                   0xffffffffffffffffULL, 0x7fffffffffffffffULL};

struct CurveConstants {
  Fe d;       // -121665 / 121666
  Fe sqrtm1;  // 2^((p - 1) / 4), a square root of -1
};

// Computed on the first call and kept; initialising a local static is thread-safe.
const CurveConstants& curve() {
  static const CurveConstants constants = [] {
    CurveConstants c;
    Fe inv = fe_pow(fe_small(121666), kExpInverse);
    c.d = fe_sub(fe_small(0), fe_mul(fe_small(121665), inv));
    c.sqrtm1 = fe_pow(fe_small(2), kExpQuarter);
    return c;
  }();
  return constants;
}

// RFC 8032, 5.1.3.
bool is_point_encoding(std::span<const std::uint8_t, kKeyLen> s) {
  Fe y;
  // Bytes are little-endian: byte 9 lands in limb 1, shifted by 8. The top bit of byte 31 is the
  // sign of x, not part of y, so it is taken out before the range test.
  for (int i = 0; i < 32; ++i) y.v[i / 8] |= static_cast<std::uint64_t>(s[i]) << (8 * (i % 8));
  const bool sign = (s[31] >> 7) != 0;
  y.v[3] &= 0x7fffffffffffffffULL;
  Fe y_minus_p = y;
  if (sub_raw(y_minus_p, kP) == 0) return false;  // y >= p

  const CurveConstants& k = curve();
  const Fe one = fe_small(1);
  const Fe y2 = fe_mul(y, y);
  // The curve equation -x^2 + y^2 = 1 + d x^2 y^2 gives x^2 = u / v, with u = y^2 - 1 and v = d
  // y^2 + 1.
  const Fe u = fe_sub(y2, one);
  const Fe v = fe_add(fe_mul(k.d, y2), one);
  const Fe v3 = fe_mul(fe_mul(v, v), v);
  const Fe v7 = fe_mul(fe_mul(v3, v3), v);
  // Candidate root u v^3 (u v^7)^((p - 5) / 8), which avoids a separate inversion of v.
  Fe x = fe_mul(fe_mul(u, v3), fe_pow(fe_mul(u, v7), kExpSqrt));
  const Fe vx2 = fe_mul(v, fe_mul(x, x));
  if (!fe_equal(vx2, u)) {
    // If v x^2 is -u, multiplying x by the root of -1 corrects it. If it is neither u nor -u, u /
    // v has no square root and no point has this y.
    if (!fe_equal(vx2, fe_sub(fe_small(0), u))) return false;
    x = fe_mul(x, k.sqrtm1);
  }
  // Zero has no negative, so a set sign bit is refused there: y = 1 gives x = 0 and passes only
  // with the bit clear.
  return !(fe_is_zero(x) && sign);
}

}  // namespace

void init_crypto() {
  // `sodium_init` returns 1 when it has already run, so only a negative result is failure. The
  // outcome is kept, and after a failure each later call throws too.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium failed to initialise");
}

std::string IdentityError::text() const {
  switch (kind) {
    case IdentityErrorKind::InvalidHex:
      return "invalid hex";
    case IdentityErrorKind::BadLength:
      return fmt::format("bad length: expected {} bytes, got {}", expected, got);
    case IdentityErrorKind::InvalidKey:
      break;
  }
  return "invalid ed25519 public key";
}

SigningKey::SigningKey(std::span<const std::uint8_t, kKeyLen> secret) : public_(KeyBytes{}) {
  init_crypto();
  std::copy(secret.begin(), secret.end(), secret_.begin());
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> expanded;
  crypto_sign_seed_keypair(public_.bytes_.data(), expanded.data(), secret_.data());
  // The expanded form contains the seed, so it is wiped once the public key is out.
  // `sodium_memzero` is used because a plain memset of a dying buffer may be optimised away.
  sodium_memzero(expanded.data(), expanded.size());
}

// Moving an array copies it, so the source must be wiped to leave one holder of the seed. The
// source keeps its public key but can no longer serve as a signing key.
SigningKey::SigningKey(SigningKey&& other) noexcept
    : secret_(other.secret_), public_(other.public_) {
  sodium_memzero(other.secret_.data(), other.secret_.size());
}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  // Without this test a self-move would wipe the key's own seed.
  if (this != &other) {
    secret_ = other.secret_;
    public_ = other.public_;
    sodium_memzero(other.secret_.data(), other.secret_.size());
  }
  return *this;
}

SigningKey::~SigningKey() {
  sodium_memzero(secret_.data(), secret_.size());
}

SigningKey generate_signing_key() {
  init_crypto();
  KeyBytes secret{};
  randombytes_buf(secret.data(), secret.size());
  SigningKey key = signing_key_from_bytes(secret);
  // The key has its own copy by now; this wipes the local one.
  sodium_memzero(secret.data(), secret.size());
  return key;
}

SigningKey signing_key_from_bytes(std::span<const std::uint8_t, kKeyLen> secret) {
  return SigningKey(secret);
}

KeyBytes signing_key_bytes(const SigningKey& key) {
  // Returns a copy of the seed that the key's destructor does not reach; wiping it falls to the
  // caller.
  return key.secret_;
}

VerifyingKey verifying_key_of(const SigningKey& key) {
  return key.verifying_key();
}

std::expected<VerifyingKey, IdentityError> verifying_key_from_bytes(
    std::span<const std::uint8_t, kKeyLen> bytes) {
  if (!is_point_encoding(bytes)) return std::unexpected(IdentityError{});
  KeyBytes copy;
  std::copy(bytes.begin(), bytes.end(), copy.begin());
  // The check admits a single encoding per point, so the bytes are kept as given and equal keys
  // have equal bytes.
  return VerifyingKey(copy);
}

const KeyBytes& verifying_key_bytes(const VerifyingKey& key) {
  return key.bytes();
}

std::string pubkey_hex(const VerifyingKey& key) {
  return to_hex_lower(key.bytes());
}

std::string to_hex_lower(std::span<const std::uint8_t> bytes) {
  return hex_lower(bytes);
}

}  // namespace vyr::store
