// The rendezvous identities of a subnet: from the subnet name and a 30-second slot alone,
// every machine derives the same slot key and from it the same Ed25519 key pair, whose
// public key names the endpoint at which the seed holder answers during that slot.
//
// The name and the time are no secret, so whoever knows the subnet name can answer under
// these identities; a meet only finds a candidate, and the ceremony's key exchange with the
// typed code is what tells the real seed holder apart.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "net/hkdf.h"
#include "store/identity.h"

namespace vyr::pairing {

// The pairing code and the rendezvous identities change every 30 seconds.
inline constexpr std::uint64_t kStepSecs = 30;

// Where a moment falls among the 30-second steps.
struct StepPosition {
  std::uint64_t step = 0;  // whole steps since 1970
  std::uint64_t into = 0;  // seconds into that step, 0 to 29
  friend bool operator==(const StepPosition&, const StepPosition&) = default;
};

StepPosition step_of(std::uint64_t unix_secs);

using SlotKey = net::Digest;

// SHA-256 of the rendezvous label, the subnet name's byte count (32-bit big-endian), the
// name's bytes as given (no trimming, no case change) and the slot (64-bit big-endian).
SlotKey rendezvous_slot_key(std::string_view subnet, std::uint64_t slot);

// The keys of slot - 1 (0 when the slot is 0), slot and slot + 1, in that order, so a
// joiner finds a seed holder whose clock is up to a slot off in either direction.
std::array<SlotKey, 3> rendezvous_window(std::string_view subnet, std::uint64_t slot);

// The slot's Ed25519 key pair: its secret is SHA-256 of the rendezvous-identity label and
// the slot key. Its public key is the slot's rendezvous identity.
store::SigningKey rendezvous_secret(const SlotKey& slot_key);

}  // namespace vyr::pairing
