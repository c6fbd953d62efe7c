// The nonces and subnet secrets the seed-proof tests build their cases from (their keys come
// from support/keys.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "net/seedproof.h"
#include "net/sync.h"

namespace vyr::testing {

inline net::ProofNonce nonce_of(std::uint8_t fill) {
  net::ProofNonce n;
  n.fill(fill);
  return n;
}

// A subnet `name` whose 20-byte seed is `seed_byte` throughout.
inline net::SubnetSecret secret(std::string name, std::uint8_t seed_byte, std::uint64_t epoch,
                                std::optional<net::PreviousSeed> previous = std::nullopt) {
  return net::SubnetSecret{std::move(name), Bytes(20, seed_byte), std::move(previous), epoch};
}

}  // namespace vyr::testing
