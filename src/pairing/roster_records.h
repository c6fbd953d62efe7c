// The roster records a Seed message carries. They have the fields of the store's roster
// entry and tombstone; once the roster store exists these become its own types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"

namespace vyr::pairing {

struct RosterEntry {
  std::string pubkey_hex;
  std::string subnet;
  std::string label;
  std::string machine_id;
  std::optional<Json> address;
  std::string last_seen;
  std::uint64_t lease_epoch = 0;
  friend bool operator==(const RosterEntry&, const RosterEntry&) = default;
};

struct Tombstone {
  std::string pubkey_hex;
  std::string subnet;
  std::string stamp;
  friend bool operator==(const Tombstone&, const Tombstone&) = default;
};

}  // namespace vyr::pairing
