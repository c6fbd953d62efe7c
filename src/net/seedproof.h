// Mesh key, seed proofs and the messages and frames of the seed-proof exchange.
//
// Two brokers that hold the same subnet seed show each other that they do without sending
// it: each derives a per-subnet, per-epoch mesh key from the seed and sends a MAC under it
// over a transcript binding the subnet, the epoch, both endpoint keys, both nonces and the
// role of the side that made it. A side proves under its own role and checks the peer's
// proofs under the peer's role.
//
// Everything read here comes from a peer: decoders never trust a count to size memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "net/endpoint.h"
#include "store/identity.h"

namespace vyr::net {

enum class SeedProofRole : std::uint8_t { Dialer = 0, Acceptor = 1 };
std::string_view seedproof_role_name(SeedProofRole role);

inline constexpr std::size_t kMeshKeyLen = 32;
using MeshKey = std::array<std::uint8_t, kMeshKeyLen>;
using ProofNonce = std::array<std::uint8_t, 32>;
using SeedProof = std::array<std::uint8_t, 32>;

// The largest frame body any reader of the exchange and its later phases accepts.
inline constexpr std::uint32_t kSeedProofFrameLimit = 65536;

struct ProofContext {
  std::string subnet;
  std::uint64_t epoch = 0;
  store::VerifyingKey dialer_key;  // the dialer's fields come first, whoever builds it
  store::VerifyingKey acceptor_key;
  ProofNonce dialer_nonce{};
  ProofNonce acceptor_nonce{};
};

// What one (subnet, seed, epoch) needs to make and check proofs; the seed is not kept.
struct ProofInput {
  ProofContext context;
  std::uint64_t epoch = 0;  // sent in, and matched against, a ProofEntry's epoch
  MeshKey mesh_key{};

  ~ProofInput();
};

MeshKey mesh_key(std::span<const std::uint8_t> seed, std::string_view subnet, std::uint64_t epoch);
ProofInput proof_input_new(std::span<const std::uint8_t> seed, std::string_view subnet,
                           std::uint64_t epoch, const store::VerifyingKey& dialer_key,
                           const store::VerifyingKey& acceptor_key, const ProofNonce& dialer_nonce,
                           const ProofNonce& acceptor_nonce);
SeedProof seed_proof(const ProofContext& context, const MeshKey& key, SeedProofRole role);
// Constant time in the compared bytes; a value that is not 32 bytes long never matches.
bool verify_seed_proof(const ProofContext& context, const MeshKey& key, SeedProofRole role,
                       std::span<const std::uint8_t> received);

struct ProofEntry {
  std::uint64_t epoch = 0;
  SeedProof proof{};
  friend bool operator==(const ProofEntry&, const ProofEntry&) = default;
};

struct SeedProofRaw0 {
  std::array<std::uint8_t, 32> value{};
  friend bool operator==(const SeedProofRaw0&, const SeedProofRaw0&) = default;
};
struct SeedProofRaw1 {
  std::array<std::uint8_t, 32> value{};
  friend bool operator==(const SeedProofRaw1&, const SeedProofRaw1&) = default;
};
struct SeedProofOffer {
  ProofNonce nonce{};
  std::vector<std::string> subnets;
  friend bool operator==(const SeedProofOffer&, const SeedProofOffer&) = default;
};
// Two entries at most: the current epoch and the previous one.
struct SeedProofProofs {
  std::vector<ProofEntry> entries;
  friend bool operator==(const SeedProofProofs&, const SeedProofProofs&) = default;
};

// Tags 0 to 3, in this order.
using SeedProofMessage =
    std::variant<SeedProofRaw0, SeedProofRaw1, SeedProofOffer, SeedProofProofs>;

inline constexpr std::size_t kMaxProofEntries = 2;
// An Offer reserves room for no more names than this before they have arrived.
inline constexpr std::size_t kOfferReserveLimit = 64;

Bytes encode_seedproof_message(const SeedProofMessage& message);
// None for every body that is not exactly one well-formed message; the reason is not told.
std::optional<SeedProofMessage> decode_seedproof_message(std::span<const std::uint8_t> body);

// A body of 1 to `limit` bytes, or none. A length outside that range is refused before any
// body byte is read or any buffer is allocated (the stream is out of step afterwards).
std::optional<std::uint32_t> seedproof_frame_length(std::span<const std::uint8_t, 4> header,
                                                    std::uint32_t limit);
// Why a frame read gave no body.
enum class FrameMiss {
  Ended,    // the stream ended or failed before the frame was whole
  Refused,  // the length was outside the limit; its body is still in the stream
};
Task<std::expected<Bytes, FrameMiss>> seedproof_read_frame(RecvStream& recv, std::uint32_t limit);
// True when the length and the body were both written. The length is not checked against
// the readers' limit.
Task<bool> seedproof_write_frame(SendStream& send, std::span<const std::uint8_t> body);

}  // namespace vyr::net
