/*
 * Builds the byte strings that tie a SPAKE2 exchange to one ceremony, and runs the joiner's two
 * steps over them. Starting derives both identities from the context and keeps state, context and
 * first message together. Finishing turns the peer's message into a key, checks the peer's tag
 * under it and then makes the joiner's tag. Both tags come from the same keyed hash over the same
 * context, so any change to field order or framing must be made on both peers at once.
 */
#include "pairing/transcript.h"

#include <sodium.h>

#include "net/hkdf.h"
#include "net/labels.h"

namespace vyr::pairing {

std::string_view pairing_role_text(PairingRole role) {
  return role == PairingRole::Initiator ? net::kInitiatorText : net::kResponderText;
}

Bytes pairing_id(const CeremonyContext& context, PairingRole role) {
  Bytes out;
  out.reserve(135 + context.subnet.size());
  put_bytes(out, net::kPairingIdLabel);
  put_field(out, pairing_role_text(role));
  put_field(out, context.subnet);
  // The 8 is a hand-written length prefix, so the integer is framed like the fields written by
  // put_field.
  put_u32(out, 8);
  put_u64(out, context.announce);
  put_u32(out, 8);
  put_u64(out, context.step);
  put_field(out, store::verifying_key_bytes(context.initiator_key));
  put_field(out, store::verifying_key_bytes(context.responder_key));
  return out;
}

ConfirmTag confirm_tag(const CeremonyContext& context, std::span<const std::uint8_t> key,
                       PairingRole role, std::span<const std::uint8_t> msg_a,
                       std::span<const std::uint8_t> msg_b) {
  // Unlike the identity, only the two messages and the subnet carry a length here.
  Bytes variable;
  // Length prefixes keep neighbouring values apart: without them "ab" then "c" would hash the same
  // as "a" then "bc".
  put_field(variable, msg_a);
  put_field(variable, msg_b);
  put_field(variable, context.subnet);
  Bytes fixed;
  put_u64(fixed, context.announce);
  put_u64(fixed, context.step);
  return net::HmacSha256(key)
      .update(net::kConfirmLabel)
      .update(pairing_role_text(role))
      .update(variable)
      .update(fixed)
      .update(store::verifying_key_bytes(context.initiator_key))
      .update(store::verifying_key_bytes(context.responder_key))
      .finish();
}

bool verify_confirm_tag(const CeremonyContext& context, std::span<const std::uint8_t> key,
                        PairingRole role, std::span<const std::uint8_t> msg_a,
                        std::span<const std::uint8_t> msg_b,
                        std::span<const std::uint8_t> received) {
  const ConfirmTag expected = confirm_tag(context, key, role, msg_a, msg_b);
  return net::equal_constant_time(expected, received);
}

namespace {

// The message is copied out before the state is moved into the result.
SpakeStart start_with(Spake2A state, CeremonyContext context) {
  SpakeMsg msg_a = state.message();
  return SpakeStart{std::move(state), std::move(context), msg_a};
}

}  // namespace

SpakeStart spake_start(CeremonyContext context, std::string_view code) {
  // Both identities must be built before context is moved away below.
  const Bytes id_a = pairing_id(context, PairingRole::Initiator);
  const Bytes id_b = pairing_id(context, PairingRole::Responder);
  return start_with(Spake2A::start(as_bytes(code), id_a, id_b), std::move(context));
}

std::expected<SpakeFinished, ConfirmationFailure> spake_finish(
    const SpakeStart& start, std::span<const std::uint8_t> msg_b,
    std::span<const std::uint8_t> received_tag) {
  auto key = start.state.finish(msg_b);
  if (!key) return std::unexpected(ConfirmationFailure{});
  if (!verify_confirm_tag(start.context, *key, PairingRole::Responder, start.msg_a, msg_b,
                          received_tag)) {
    // The derived key is wiped on this path too, and the caller gets the same empty failure as for
    // a refused message.
    sodium_memzero(key->data(), key->size());
    return std::unexpected(ConfirmationFailure{});
  }
  // Only now, with the seed holder's knowledge of the code shown, is our own tag made.
  SpakeFinished finished{
      *key, confirm_tag(start.context, *key, PairingRole::Initiator, start.msg_a, msg_b)};
  // The result holds its own copy of the key, which its destructor wipes; this one needs wiping
  // separately.
  sodium_memzero(key->data(), key->size());
  return finished;
}

}  // namespace vyr::pairing
