// The joiner's half of the pairing key exchange: the SPAKE2 identities and confirmation
// tags bound to the ceremony's transcript, and the order of the confirmation steps.
//
// Both transcripts bind the subnet, the announced value, the step and both endpoint keys,
// so a relay between the two peers makes the two sides disagree and confirmation fail.
// The seed holder's tag is checked, in constant time, before the joiner computes its own.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "pairing/spake.h"
#include "store/identity.h"

namespace vyr::pairing {

inline constexpr std::size_t kTagLen = 32;
using ConfirmTag = std::array<std::uint8_t, kTagLen>;

// The joiner initiates; the seed holder responds.
enum class PairingRole { Initiator, Responder };
std::string_view pairing_role_text(PairingRole role);

struct CeremonyContext {
  std::string subnet;
  std::uint64_t announce = 0;
  std::uint64_t step = 0;
  store::VerifyingKey initiator_key;  // the joiner's own endpoint id
  store::VerifyingKey responder_key;  // the connection's remote endpoint id
};

// What the joiner keeps between starting and finishing the exchange.
struct SpakeStart {
  Spake2A state;
  CeremonyContext context;
  SpakeMsg msg_a;  // what goes into the Spake1 message
};

struct SpakeFinished {
  SpakeKey key;
  ConfirmTag tag;  // the joiner's own, for the Confirm message

  ~SpakeFinished() { sodium_memzero(key.data(), key.size()); }
};

// Msg B was refused or the seed holder's tag did not verify; which one is not told.
struct ConfirmationFailure {
  friend bool operator==(ConfirmationFailure, ConfirmationFailure) = default;
};

Bytes pairing_id(const CeremonyContext& context, PairingRole role);

// msg_a is always the joiner's message and msg_b the seed holder's, whichever role the
// tag is for.
ConfirmTag confirm_tag(const CeremonyContext& context, std::span<const std::uint8_t> key,
                       PairingRole role, std::span<const std::uint8_t> msg_a,
                       std::span<const std::uint8_t> msg_b);
bool verify_confirm_tag(const CeremonyContext& context, std::span<const std::uint8_t> key,
                        PairingRole role, std::span<const std::uint8_t> msg_a,
                        std::span<const std::uint8_t> msg_b,
                        std::span<const std::uint8_t> received);

// The code's bytes are the password exactly as given: no trimming, no case change.
SpakeStart spake_start(CeremonyContext context, std::string_view code);

std::expected<SpakeFinished, ConfirmationFailure> spake_finish(
    const SpakeStart& start, std::span<const std::uint8_t> msg_b,
    std::span<const std::uint8_t> received_tag);

}  // namespace vyr::pairing
