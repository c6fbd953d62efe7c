// The seed holder's encoders, which the system itself never needs: tests use them to play
// the responding side of the pairing stream.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "net/bytes.h"
#include "pairing/wire.h"

namespace vyr::pairing::responder {

inline net::Bytes encode_announce(std::uint64_t value) {
  net::Bytes out{2};
  net::put_u64(out, value);
  return out;
}

inline net::Bytes encode_spake2(std::span<const std::uint8_t> msg, const ConfirmTag& tag) {
  net::Bytes out{4};
  net::put_field(out, msg);
  net::put_bytes(out, tag);
  return out;
}

inline net::Bytes encode_done(bool ok) {
  return net::Bytes{6, static_cast<std::uint8_t>(ok)};
}

// Without a roster section when both lists are empty and `force_roster` is false.
inline net::Bytes encode_seed(const SubnetSeed& seed, std::uint64_t epoch,
                              const std::vector<RosterEntry>& members,
                              const std::vector<Tombstone>& tombstones, bool force_roster = false) {
  net::Bytes out{7};
  net::put_bytes(out, seed);
  net::put_u64(out, epoch);
  if (members.empty() && tombstones.empty() && !force_roster) return out;
  net::put_u32(out, static_cast<std::uint32_t>(members.size()));
  for (const RosterEntry& m : members) {
    net::put_field(out, m.pubkey_hex);
    net::put_field(out, m.label);
    net::put_field(out, m.machine_id);
    net::put_field(out, m.address ? m.address->dump() : std::string());
    net::put_field(out, m.last_seen);
    net::put_u64(out, m.lease_epoch);
  }
  net::put_u32(out, static_cast<std::uint32_t>(tombstones.size()));
  for (const Tombstone& t : tombstones) {
    net::put_field(out, t.pubkey_hex);
    net::put_field(out, t.stamp);
  }
  return out;
}

}  // namespace vyr::pairing::responder
