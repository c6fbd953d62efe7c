/*
 * Derives mesh keys from a subnet seed, makes and checks the MACs built on them, and turns
 * exchange messages into bytes and back. proof_input_new gathers a transcript and its key,
 * seed_proof computes the MAC and verify_seed_proof recomputes it for comparison. A message is one
 * tag byte plus its fields, carried in a frame with a four-byte length in front. Decoding is all
 * or nothing: a short body, leftover bytes or an unknown tag give no message.
 */
#include "net/seedproof.h"

#include <sodium.h>

#include <algorithm>

#include "base/unicode.h"
#include "net/hkdf.h"
#include "net/labels.h"

namespace vyr::net {

namespace {

// These are the byte values on the wire, written by Encoder and switched on when decoding, so both
// peers must agree on them.
enum Tag : std::uint8_t { kTagRaw0 = 0, kTagRaw1 = 1, kTagOffer = 2, kTagProofs = 3 };

// The mesh transcripts write the subnet as a 32-bit length (modulo 2^32) and its bytes.
void put_subnet(Bytes& out, std::string_view subnet) {
  put_field(out, subnet);
}

template <class Raw>
std::optional<SeedProofMessage> decode_raw(ByteReader& r) {
  // The tag is already consumed, so a whole raw message is exactly 33 bytes. This check is what
  // lets the take below be used without testing it.
  if (r.remaining() != 32) return std::nullopt;
  Raw raw;
  auto value = r.take(32);
  std::copy(value->begin(), value->end(), raw.value.begin());
  return raw;
}

std::optional<SeedProofMessage> decode_offer(ByteReader& r) {
  // 32 bytes of nonce plus 4 of count. With those present, the two reads that follow cannot fail.
  if (r.remaining() < 36) return std::nullopt;
  SeedProofOffer offer;
  auto nonce = r.take(32);
  std::copy(nonce->begin(), nonce->end(), offer.nonce.begin());
  const std::uint32_t count = *r.u32();
  // The count is the peer's claim: one of 4 billion reserves 64 slots. The loop then stops at the
  // first name the body has no bytes for, so the body's size bounds the real work.
  offer.subnets.reserve(std::min<std::size_t>(count, kOfferReserveLimit));
  for (std::uint32_t i = 0; i < count; ++i) {
    auto len = r.u32();
    if (!len) return std::nullopt;
    auto name = r.take(*len);
    if (!name) return std::nullopt;
    std::string text(name->begin(), name->end());
    if (!is_valid_utf8(text)) return std::nullopt;
    offer.subnets.push_back(std::move(text));
  }
  // Trailing bytes make the whole offer invalid, so one offer has a single accepted length.
  if (r.remaining() != 0) return std::nullopt;
  return offer;
}

std::optional<SeedProofMessage> decode_proofs(ByteReader& r) {
  auto count = r.u32();
  if (!count || *count > kMaxProofEntries) return std::nullopt;
  SeedProofProofs proofs;
  for (std::uint32_t i = 0; i < *count; ++i) {
    // An entry is 8 bytes of epoch and 32 of proof, so a message with two entries is 1 + 4 + 80 =
    // 85 bytes.
    if (r.remaining() < 40) return std::nullopt;
    ProofEntry entry;
    entry.epoch = *r.u64();
    auto proof = r.take(32);
    std::copy(proof->begin(), proof->end(), entry.proof.begin());
    proofs.entries.push_back(entry);
  }
  if (r.remaining() != 0) return std::nullopt;
  return proofs;
}

// std::visit picks the overload for the kind held, and each must write its fields in the order its
// decoder reads them. An offer with the one name "ab" takes 1 + 32 + 4 + 4 + 2 = 43 bytes.
struct Encoder {
  Bytes& out;
  void operator()(const SeedProofRaw0& m) {
    put_u8(out, kTagRaw0);
    put_bytes(out, m.value);
  }
  void operator()(const SeedProofRaw1& m) {
    put_u8(out, kTagRaw1);
    put_bytes(out, m.value);
  }
  void operator()(const SeedProofOffer& m) {
    put_u8(out, kTagOffer);
    put_bytes(out, m.nonce);
    put_u32(out, static_cast<std::uint32_t>(m.subnets.size()));
    for (const std::string& name : m.subnets) put_field(out, name);
  }
  void operator()(const SeedProofProofs& m) {
    put_u8(out, kTagProofs);
    put_u32(out, static_cast<std::uint32_t>(m.entries.size()));
    for (const ProofEntry& e : m.entries) {
      put_u64(out, e.epoch);
      put_bytes(out, e.proof);
    }
  }
};

}  // namespace

std::string_view seedproof_role_name(SeedProofRole role) {
  return role == SeedProofRole::Dialer ? kDialerWord : kAcceptorWord;
}

// Wipes the key with a call the compiler may not optimise away. Declaring this destructor also
// means moves are copies, and each copy wipes its own key.
ProofInput::~ProofInput() {
  sodium_memzero(mesh_key.data(), mesh_key.size());
}

// Subnet and epoch go into the derivation's info, so one seed gives a separate key for each pair.
// The length before the name keeps it apart from the epoch bytes.
MeshKey mesh_key(std::span<const std::uint8_t> seed, std::string_view subnet, std::uint64_t epoch) {
  Bytes info;
  put_bytes(info, kMeshKeyLabel);
  put_subnet(info, subnet);
  put_u64(info, epoch);
  MeshKey key;
  hkdf_sha256({}, seed, info, key);
  return key;
}

ProofInput proof_input_new(std::span<const std::uint8_t> seed, std::string_view subnet,
                           std::uint64_t epoch, const store::VerifyingKey& dialer_key,
                           const store::VerifyingKey& acceptor_key, const ProofNonce& dialer_nonce,
                           const ProofNonce& acceptor_nonce) {
  // The epoch is stored twice, in the transcript and beside the key, and both must be the one the
  // key was derived with.
  return ProofInput{ProofContext{std::string(subnet), epoch, dialer_key, acceptor_key, dialer_nonce,
                                 acceptor_nonce},
                    epoch, mesh_key(seed, subnet, epoch)};
}

// The order of the updates is part of the protocol: a change here makes proofs from unchanged
// peers fail. Because the role is included, a side's proof sent back to it does not verify as the
// peer's.
SeedProof seed_proof(const ProofContext& context, const MeshKey& key, SeedProofRole role) {
  Bytes fields;
  put_subnet(fields, context.subnet);
  put_u64(fields, context.epoch);
  return HmacSha256(key)
      .update(kSeedProofLabel)
      .update(seedproof_role_name(role))
      .update(fields)
      .update(store::verifying_key_bytes(context.dialer_key))
      .update(store::verifying_key_bytes(context.acceptor_key))
      .update(context.dialer_nonce)
      .update(context.acceptor_nonce)
      .finish();
}

bool verify_seed_proof(const ProofContext& context, const MeshKey& key, SeedProofRole role,
                       std::span<const std::uint8_t> received) {
  return equal_constant_time(seed_proof(context, key, role), received);
}

Bytes encode_seedproof_message(const SeedProofMessage& message) {
  Bytes out;
  std::visit(Encoder{out}, message);
  return out;
}

std::optional<SeedProofMessage> decode_seedproof_message(std::span<const std::uint8_t> body) {
  ByteReader r(body);
  auto tag = r.u8();
  if (!tag) return std::nullopt;
  switch (*tag) {
    case kTagRaw0:
      return decode_raw<SeedProofRaw0>(r);
    case kTagRaw1:
      return decode_raw<SeedProofRaw1>(r);
    case kTagOffer:
      return decode_offer(r);
    case kTagProofs:
      return decode_proofs(r);
    default:
      return std::nullopt;
  }
}

std::optional<std::uint32_t> seedproof_frame_length(std::span<const std::uint8_t, 4> header,
                                                    std::uint32_t limit) {
  // The length is big-endian. With a limit of 65536 the header 00 01 00 00 is accepted, while 00
  // 01 00 01 and 00 00 00 00 are refused.
  const std::uint32_t length = load_be<std::uint32_t>(header);
  if (length == 0 || length > limit) return std::nullopt;
  return length;
}

namespace {
Bytes frame_header(std::span<const std::uint8_t> body) {
  Bytes header;
  put_u32(header, static_cast<std::uint32_t>(body.size()));
  return header;
}
}  // namespace

Task<std::expected<Bytes, FrameMiss>> seedproof_read_frame(RecvStream& recv, std::uint32_t limit) {
  std::array<std::uint8_t, 4> header;
  auto reading_header = recv.read_exact(header);
  if (!co_await std::move(reading_header)) co_return std::unexpected(FrameMiss::Ended);
  auto length = seedproof_frame_length(header, limit);
  if (!length) co_return std::unexpected(FrameMiss::Refused);
  // Allocated only now that the length is within the limit.
  Bytes body(*length);
  auto reading_body = recv.read_exact(body);
  if (!co_await std::move(reading_body)) co_return std::unexpected(FrameMiss::Ended);
  co_return body;
}

// The task holds only a view of `body` and a reference to `send`, so the caller must keep both
// alive until it finishes. If the length cannot be written, the body is not tried.
Task<bool> seedproof_write_frame(SendStream& send, std::span<const std::uint8_t> body) {
  const Bytes header = frame_header(body);
  auto writing_header = send.write_all(header);
  if (!co_await std::move(writing_header)) co_return false;
  auto writing_body = send.write_all(body);
  Status written = co_await std::move(writing_body);
  co_return written.has_value();
}

}  // namespace vyr::net
