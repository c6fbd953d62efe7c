/*
 * Holds the roster's members and tombstones in memory and moves them to and from a JSON file. A
 * member is identified by subnet and public key together, and both upsert and put look it up
 * through find before replacing or appending. They differ in that upsert lets the lease epoch
 * decide, while put overwrites regardless. Tombstones are a separate list that neither of them
 * consults, so a caller that cares must ask is_tombstoned first. Changes stay in memory until save
 * or save_to is called.
 */
#include "store/roster.h"

#include <fmt/format.h>

#include "store/store_json.h"

namespace vyr::store {

const RecordSpec& record_spec(std::type_identity<RosterEntry>) {
  static const FieldSpec fields[] = {
      field<&RosterEntry::pubkey_hex>("pubkey_hex", FieldRead::Required),
      field<&RosterEntry::subnet>("subnet", FieldRead::Required),
      field<&RosterEntry::label>("label", FieldRead::Required),
      field<&RosterEntry::machine_id>("machine_id", FieldRead::Required),
      field<&RosterEntry::address>("address", FieldRead::Optional, FieldWrite::OmitWhenNone),
      field<&RosterEntry::last_seen>("last_seen", FieldRead::Required),
      field<&RosterEntry::lease_epoch>("lease_epoch", FieldRead::Required),
  };
  static const RecordSpec layout{"RosterEntry", fields};
  return layout;
}

const RecordSpec& record_spec(std::type_identity<Tombstone>) {
  static const FieldSpec fields[] = {
      field<&Tombstone::pubkey_hex>("pubkey_hex", FieldRead::Required),
      field<&Tombstone::subnet>("subnet", FieldRead::Required),
      field<&Tombstone::stamp>("stamp", FieldRead::Required),
  };
  static const RecordSpec layout{"Tombstone", fields};
  return layout;
}

const RecordSpec& record_spec(std::type_identity<RosterStore>) {
  static const FieldSpec fields[] = {
      field<&RosterStore::members>("members", FieldRead::Defaulted),
      field<&RosterStore::tombstones>("tombstones", FieldRead::Defaulted),
  };
  static const RecordSpec layout{"RosterStore", fields};
  return layout;
}

namespace {

// An address is free-form: its own keys follow the JSON layer's last-value rule.
const KeyRule& store_rule() {
  // The rules are built from the inside out, because each outer one keeps a pointer to an inner
  // one. Being statics, they outlive every use of those pointers.
  static const RecordKeyRule member(record_spec(std::type_identity<RosterEntry>{}));
  static const KeyRule member_list{{}, &member.rule()};
  static const RecordKeyRule tombstone(record_spec(std::type_identity<Tombstone>{}));
  static const KeyRule tombstone_list{{}, &tombstone.rule()};
  static const RecordKeyRule store(record_spec(std::type_identity<RosterStore>{}),
                                   {{"members", &member_list}, {"tombstones", &tombstone_list}});
  return store.rule();
}

}  // namespace

std::string RosterStoreError::display() const {
  return fmt::format("roster store io: {}", message);
}

RosterStore RosterStore::load_from(const Path& path) {
  return load_store<RosterStore>(path, store_rule());
}

RosterStore RosterStore::load() {
  auto path = roster_path();
  // A home that cannot be found gives an empty roster here, whereas save reports the same
  // condition as an error.
  if (!path) return RosterStore{};
  return load_from(*path);
}

std::expected<void, RosterStoreError> RosterStore::save_to(const Path& path) const {
  // The I/O error is flattened to its text, so callers get a message and not an error kind to
  // branch on.
  if (auto saved = save_store(*this, path, store_rule()); !saved) {
    return std::unexpected(RosterStoreError{saved.error().text()});
  }
  return {};
}

std::expected<void, RosterStoreError> RosterStore::save() const {
  auto path = roster_path();
  if (!path) return std::unexpected(RosterStoreError{path.error().text()});
  return save_to(*path);
}

// Scans in list order and returns the first match, so the same key in two subnets counts as two
// members. The pointer refers into `members` and must not be used after an append, which may move
// the elements.
RosterEntry* RosterStore::find(std::string_view subnet, std::string_view pubkey_hex) {
  for (RosterEntry& member : members) {
    if (member.subnet == subnet && member.pubkey_hex == pubkey_hex) return &member;
  }
  return nullptr;
}

UpsertOutcome RosterStore::upsert(RosterEntry entry) {
  RosterEntry* known = find(entry.subnet, entry.pubkey_hex);
  if (known == nullptr) {
    members.push_back(std::move(entry));
    return UpsertOutcome::Added;
  }
  // Only a strictly higher epoch replaces: against a stored 5, an entry with 5 or 4 is Kept and
  // one with 6 is Replaced. The whole entry is replaced, so a newer one without an address drops
  // the old address.
  if (entry.lease_epoch > known->lease_epoch) {
    *known = std::move(entry);
    return UpsertOutcome::Replaced;
  }
  return UpsertOutcome::Kept;
}

// No epoch test is made, so putting epoch 3 over a stored 7 leaves 3.
void RosterStore::put(std::string subnet, std::string pubkey_hex, std::string label,
                      std::string machine_id, std::optional<Json> address, std::string last_seen,
                      std::uint64_t lease_epoch) {
  RosterEntry entry{
      .pubkey_hex = std::move(pubkey_hex),
      .subnet = std::move(subnet),
      .label = std::move(label),
      .machine_id = std::move(machine_id),
      .address = std::move(address),
      .last_seen = std::move(last_seen),
      .lease_epoch = lease_epoch,
  };
  // The lookup reads the names from `entry`, since the parameters have already been moved from.
  if (RosterEntry* known = find(entry.subnet, entry.pubkey_hex)) {
    *known = std::move(entry);
  } else {
    members.push_back(std::move(entry));
  }
}

bool RosterStore::is_tombstoned(std::string_view subnet, std::string_view pubkey_hex) const {
  for (const Tombstone& t : tombstones) {
    if (t.subnet == subnet && t.pubkey_hex == pubkey_hex) return true;
  }
  return false;
}

void RosterStore::add_tombstone(std::string subnet, std::string pubkey_hex, std::string stamp) {
  // A repeated call keeps the first stamp and adds no second tombstone. A matching member, if
  // there is one, stays in `members`.
  if (is_tombstoned(subnet, pubkey_hex)) return;
  // The braces fill the fields by position, key before subnet, which is the reverse of the
  // parameter order. Both arguments are strings, so the compiler would not notice a swap.
  tombstones.push_back(Tombstone{std::move(pubkey_hex), std::move(subnet), std::move(stamp)});
}

}  // namespace vyr::store
