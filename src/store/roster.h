// The members of this machine's subnets and the tombstones of struck members, kept in
// identity/roster.json. Nothing stays in memory between uses: load, change, save.
//
// A member and a tombstone are keyed by (subnet, pubkey_hex). The two lists are
// independent: a tombstone removes no member and neither upsert nor put looks at them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"
#include "store/nidet.h"

namespace vyr::store {

struct RosterEntry {
  std::string pubkey_hex;
  std::string subnet;
  std::string label;
  std::string machine_id;
  std::optional<Json> address;  // the endpoint layer's JSON form, kept as read
  std::string last_seen;
  std::uint64_t lease_epoch = 0;  // greater is newer
  friend bool operator==(const RosterEntry&, const RosterEntry&) = default;
};

struct Tombstone {
  std::string pubkey_hex;
  std::string subnet;
  std::string stamp;
  friend bool operator==(const Tombstone&, const Tombstone&) = default;
};

enum class UpsertOutcome { Added, Replaced, Kept };

struct RosterStoreError {
  std::string message;
  std::string display() const;
};

struct RosterStore {
  std::vector<RosterEntry> members;
  std::vector<Tombstone> tombstones;

  // The empty store when the file is missing or unusable, or there is no home directory.
  static RosterStore load();
  static RosterStore load_from(const Path& path);
  std::expected<void, RosterStoreError> save() const;
  std::expected<void, RosterStoreError> save_to(const Path& path) const;

  // Adds an unknown member; replaces a known one only for a greater lease epoch.
  UpsertOutcome upsert(RosterEntry entry);
  // Adds or replaces whatever the lease epochs are.
  void put(std::string subnet, std::string pubkey_hex, std::string label, std::string machine_id,
           std::optional<Json> address, std::string last_seen, std::uint64_t lease_epoch);
  bool is_tombstoned(std::string_view subnet, std::string_view pubkey_hex) const;
  // Keeps the first stamp of a key.
  void add_tombstone(std::string subnet, std::string pubkey_hex, std::string stamp);

  // The first member with this key, in list order.
  RosterEntry* find(std::string_view subnet, std::string_view pubkey_hex);
};

const RecordSpec& record_spec(std::type_identity<RosterEntry>);
const RecordSpec& record_spec(std::type_identity<Tombstone>);
const RecordSpec& record_spec(std::type_identity<RosterStore>);

}  // namespace vyr::store
