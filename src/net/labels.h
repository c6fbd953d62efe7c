// The fixed byte strings mixed into the mesh and pairing hashes and MACs. Every machine
// that talks to another must use exactly these bytes, so they live in one place.
#pragma once

#include <string_view>

namespace vyr::net {

// Mesh: the per-subnet key and the proof that a side holds the subnet seed.
inline constexpr std::string_view kMeshKeyLabel = "vyr-core/mesh/mk/v1";
inline constexpr std::string_view kSeedProofLabel = "vyr-core/mesh/seedproof/v1";
inline constexpr std::string_view kDialerWord = "dialer";
inline constexpr std::string_view kAcceptorWord = "acceptor";

// Pairing: SPAKE2 identities, confirmation tags and the rendezvous keys.
inline constexpr std::string_view kPairingIdLabel = "vyr-core/pairing/id/v1";
inline constexpr std::string_view kConfirmLabel = "vyr-core/pairing/confirm/v1";
inline constexpr std::string_view kInitiatorText = "initiator";
inline constexpr std::string_view kResponderText = "responder";
inline constexpr std::string_view kRendezvousSlotLabel = "vyr-core/pairing/rendezvous/v1";
inline constexpr std::string_view kRendezvousIdLabel = "vyr-core/pairing/rendezvous-id/v1";

static_assert(kMeshKeyLabel.size() == 19);
static_assert(kSeedProofLabel.size() == 26);
static_assert(kDialerWord.size() == 6 && kAcceptorWord.size() == 8);
static_assert(kPairingIdLabel.size() == 22);
static_assert(kConfirmLabel.size() == 27);
static_assert(kInitiatorText.size() == 9 && kResponderText.size() == 9);
static_assert(kRendezvousSlotLabel.size() == 30);
static_assert(kRendezvousIdLabel.size() == 33);

}  // namespace vyr::net
