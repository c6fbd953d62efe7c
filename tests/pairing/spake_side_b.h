// Side B of the SPAKE2 exchange, the seed holder's side, which the system itself never
// plays: tests use it to answer the joiner.
#pragma once

#include <sodium.h>

#include <algorithm>
#include <expected>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "pairing/spake.h"

namespace vyr::pairing {

// Sends Y = y*B + pw*N and, from side A's message, derives the same key as side A when password
// and identities agree.
class SpakeSideB {
 public:
  static SpakeScalar random_scalar() {
    SpakeScalar y;
    crypto_core_ed25519_scalar_random(y.data());
    return y;
  }

  SpakeSideB(const SpakeScalar& y, std::span<const std::uint8_t> password,
             std::span<const std::uint8_t> id_a, std::span<const std::uint8_t> id_b)
      : y_(y),
        password_(password.begin(), password.end()),
        id_a_(id_a.begin(), id_a.end()),
        id_b_(id_b.begin(), id_b.end()),
        pw_(spake_password_scalar(password)) {
    SpakePoint yb, pw_n;
    // These inputs are the test's own, so a failure here throws instead of being returned like a
    // bad message in finish().
    if (crypto_scalarmult_ed25519_base_noclamp(yb.data(), y_.data()) != 0 ||
        crypto_scalarmult_ed25519_noclamp(pw_n.data(), pw_.data(), kSpakeN.data()) != 0 ||
        crypto_core_ed25519_add(big_y_.data(), yb.data(), pw_n.data()) != 0) {
      throw std::logic_error("side B start");
    }
    // The message is one side byte and a 32-byte point, 33 bytes in all.
    msg_[0] = kSpakeSideB;
    std::copy(big_y_.begin(), big_y_.end(), msg_.begin() + 1);
  }

  const SpakeMsg& message() const { return msg_; }

  std::expected<SpakeKey, std::string> finish(std::span<const std::uint8_t> msg_a) const {
    // The length is tested first, so an empty message is refused before its first byte is read.
    if (msg_a.size() != kSpakeMsgLen || msg_a[0] != kSpakeSideA) {
      return std::unexpected("bad message A");
    }
    SpakePoint big_x, pw_m, unblinded, k;
    std::copy(msg_a.begin() + 1, msg_a.end(), big_x.begin());
    // With matching passwords X - pw*M leaves x*B, and k is y*x*B. A different password passes
    // these checks too, but leads to another key.
    if (crypto_core_ed25519_is_valid_point(big_x.data()) != 1 ||
        crypto_scalarmult_ed25519_noclamp(pw_m.data(), pw_.data(), kSpakeM.data()) != 0 ||
        crypto_core_ed25519_sub(unblinded.data(), big_x.data(), pw_m.data()) != 0 ||
        crypto_scalarmult_ed25519_noclamp(k.data(), y_.data(), unblinded.data()) != 0) {
      return std::unexpected("bad element A");
    }
    return spake_key(password_, id_a_, id_b_, big_x, big_y_, k);
  }

 private:
  SpakeScalar y_;
  std::vector<std::uint8_t> password_, id_a_, id_b_;
  SpakeScalar pw_;
  SpakePoint big_y_{};
  SpakeMsg msg_{};
};

}  // namespace vyr::pairing
