/*
 * Derives time slots, slot keys and signing keys purely from the inputs, so machines that share no
 * state still reach the same identity. A subnet name and a slot are hashed into a slot key, which
 * is hashed again into the secret of a signing key.
 */
#include "pairing/rendezvous.h"

#include <sodium.h>

#include "base/bytes.h"
#include "net/labels.h"

namespace vyr::pairing {

StepPosition step_of(std::uint64_t unix_secs) {
  // For example, 95 seconds gives step 3 and 5 seconds into it.
  return {unix_secs / kStepSecs, unix_secs % kStepSecs};
}

SlotKey rendezvous_slot_key(std::string_view subnet, std::uint64_t slot) {
  store::init_crypto();
  Bytes input;
  put_bytes(input, net::kRendezvousSlotLabel);
  put_field(input, subnet);
  put_u64(input, slot);
  SlotKey key;
  crypto_hash_sha256(key.data(), input.data(), input.size());
  return key;
}

std::array<SlotKey, 3> rendezvous_window(std::string_view subnet, std::uint64_t slot) {
  // Slot 0 minus 1 would wrap to the largest 64-bit value, so the window of slot 0 holds its own
  // key twice.
  const std::uint64_t previous = slot == 0 ? 0 : slot - 1;
  return {rendezvous_slot_key(subnet, previous), rendezvous_slot_key(subnet, slot),
          rendezvous_slot_key(subnet, slot + 1)};
}

store::SigningKey rendezvous_secret(const SlotKey& slot_key) {
  store::init_crypto();
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  const auto label = as_bytes(net::kRendezvousIdLabel);
  crypto_hash_sha256_update(&state, label.data(), label.size());
  crypto_hash_sha256_update(&state, slot_key.data(), slot_key.size());
  store::KeyBytes secret;
  crypto_hash_sha256_final(&state, secret.data());
  store::SigningKey key = store::signing_key_from_bytes(secret);
  sodium_memzero(secret.data(), secret.size());
  sodium_memzero(&state, sizeof state);
  return key;
}

}  // namespace vyr::pairing
