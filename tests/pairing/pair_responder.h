// The seed holder's encoders, which the system itself never needs: tests use them to play
// the responding side of the pairing stream.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "pairing/wire.h"

namespace vyr::pairing::responder {

inline Bytes encode_announce(std::uint64_t value) {
  Bytes out{2};
  put_u64(out, value);
  return out;
}

inline Bytes encode_spake2(std::span<const std::uint8_t> msg, const ConfirmTag& tag) {
  Bytes out{4};
  put_field(out, msg);
  put_bytes(out, tag);
  return out;
}

inline Bytes encode_done(bool ok) {
  return Bytes{6, static_cast<std::uint8_t>(ok)};
}

// Without a roster section when both lists are empty and `force_roster` is false.
inline Bytes encode_seed(const SubnetSeed& seed, std::uint64_t epoch,
                         const std::vector<RosterEntry>& members,
                         const std::vector<Tombstone>& tombstones, bool force_roster = false) {
  Bytes out{7};
  put_bytes(out, seed);
  put_u64(out, epoch);
  if (members.empty() && tombstones.empty() && !force_roster) return out;
  put_u32(out, static_cast<std::uint32_t>(members.size()));
  for (const RosterEntry& m : members) {
    put_field(out, m.pubkey_hex);
    put_field(out, m.label);
    put_field(out, m.machine_id);
    put_field(out, m.address ? m.address->dump() : std::string());
    put_field(out, m.last_seen);
    put_u64(out, m.lease_epoch);
  }
  put_u32(out, static_cast<std::uint32_t>(tombstones.size()));
  for (const Tombstone& t : tombstones) {
    put_field(out, t.pubkey_hex);
    put_field(out, t.stamp);
  }
  return out;
}

}  // namespace vyr::pairing::responder
