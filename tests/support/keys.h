// Identity keys made from one repeated byte, so a test can name a peer by a small number.
#pragma once

#include <cstdint>

#include "store/identity.h"

namespace vyr::testing {

// The signing key whose 32 secret bytes are all `fill`.
inline store::SigningKey signing_key_of(std::uint8_t fill) {
  store::KeyBytes secret;
  secret.fill(fill);
  return store::signing_key_from_bytes(secret);
}

// The public key of `signing_key_of(fill)`.
inline store::VerifyingKey key_of(std::uint8_t fill) {
  return store::verifying_key_of(signing_key_of(fill));
}

}  // namespace vyr::testing
