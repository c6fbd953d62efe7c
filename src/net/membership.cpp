#include "net/membership.h"

#include <memory>
#include <mutex>
#include <utility>

#include "base/hex.h"
#include "store/roster.h"
#include "store/storelock.h"
#include "store/subnet.h"

namespace vyr::net {

namespace {

// Every load-change-save of a store file here holds `store::identity_store_lock()`, the
// lock pairing holds around its own writes to the same files: with a lock of their own the
// hooks and a pair-join could each save over the other's change (or race on the file's
// atomic replacement). Held around that file work only, never across anything else.
struct StoreSyncState {
  StoreSyncConfig config;
};

RosterSnapshot roster_to_send(const StoreSyncState& state, const SubnetSet& verified,
                              const Json& own_addr) {
  const store::RosterStore roster = store::RosterStore::load_from(state.config.roster_file);
  RosterSnapshot out;
  for (const store::RosterEntry& m : roster.members) {
    if (verified.contains(m.subnet) && m.pubkey_hex != state.config.own_pubkey_hex) {
      out.members.push_back(m);
    }
  }
  const std::string now = store::unix_secs_text();
  for (const std::string& subnet : verified) {
    out.members.push_back(store::RosterEntry{
        .pubkey_hex = state.config.own_pubkey_hex,
        .subnet = subnet,
        .label = state.config.own_label,
        .machine_id = state.config.own_machine_id,
        .address = own_addr.is_null() ? std::nullopt : std::optional<Json>(own_addr),
        .last_seen = now,
        .lease_epoch = state.config.own_lease_epoch,
    });
  }
  for (const store::Tombstone& t : roster.tombstones) {
    if (verified.contains(t.subnet)) out.tombstones.push_back(t);
  }
  return out;
}

void merge_roster(StoreSyncState& state, std::vector<store::RosterEntry> members,
                  std::vector<store::Tombstone> tombstones) {
  if (members.empty() && tombstones.empty()) return;
  std::lock_guard lock(store::identity_store_lock());
  store::RosterStore roster = store::RosterStore::load_from(state.config.roster_file);
  bool changed = false;
  for (store::Tombstone& t : tombstones) {
    if (roster.is_tombstoned(t.subnet, t.pubkey_hex)) continue;
    roster.add_tombstone(std::move(t.subnet), std::move(t.pubkey_hex), std::move(t.stamp));
    changed = true;
  }
  for (store::RosterEntry& m : members) {
    // A peer does not speak for this host, nor bring back a struck member.
    if (m.pubkey_hex == state.config.own_pubkey_hex) continue;
    if (roster.is_tombstoned(m.subnet, m.pubkey_hex)) continue;
    if (roster.upsert(std::move(m)) != store::UpsertOutcome::Kept) changed = true;
  }
  // A failed save loses what this exchange learnt; the next exchange brings it again.
  if (changed) (void)roster.save_to(state.config.roster_file);
}

MemberPolicy policy_for(StoreSyncState& state, std::string_view subnet,
                        std::string_view peer_key_hex) {
  std::lock_guard lock(store::identity_store_lock());
  const store::RosterStore roster = store::RosterStore::load_from(state.config.roster_file);
  return roster.is_tombstoned(subnet, peer_key_hex) ? MemberPolicy::Refuse : MemberPolicy::Accept;
}

void take_seed_update(StoreSyncState& state, std::string_view name,
                      std::span<const std::uint8_t> seed, std::uint64_t epoch) {
  // The file holds a seed as exactly this many bytes of hexadecimal text.
  if (seed.size() != store::kSeedLen) return;
  std::lock_guard lock(store::identity_store_lock());
  store::SubnetStore subnets = store::SubnetStore::load_from(state.config.subnet_file);
  store::SubnetRecord* record = nullptr;
  for (store::SubnetRecord& r : subnets.subnets) {
    if (r.name == name) record = &r;  // the later of two, as the membership index sees them
  }
  // An update never moves a subnet back or sideways: a replayed or stale seed is ignored.
  if (record == nullptr || epoch <= record->epoch) return;
  // The previous seed's epoch is not stored and is read back as one below the current one,
  // so the old seed is kept only when that reading will be true.
  record->prev_seed_hex =
      epoch - record->epoch == 1 ? std::optional<std::string>(record->seed_hex) : std::nullopt;
  record->seed_hex = store::seed_hex_of(seed);
  record->epoch = epoch;
  (void)subnets.save_to(state.config.subnet_file);
}

}  // namespace

std::vector<SubnetSecret> subnet_secrets_of(const std::vector<store::SubnetRecord>& records) {
  std::vector<SubnetSecret> secrets;
  for (const store::SubnetRecord& r : records) {
    auto seed = parse_hex(r.seed_hex);
    if (!seed) continue;
    SubnetSecret secret{.name = r.name, .seed = std::move(*seed), .epoch = r.epoch};
    if (r.prev_seed_hex && r.epoch > 0) {
      if (auto prev = parse_hex(*r.prev_seed_hex)) {
        secret.previous = PreviousSeed{std::move(*prev), r.epoch - 1};
      }
    }
    secrets.push_back(std::move(secret));
  }
  return secrets;
}

MembershipProvider store_membership(store::Path subnet_file) {
  return [subnet_file = std::move(subnet_file)] {
    return subnet_secrets_of(store::SubnetStore::load_from(subnet_file).subnets);
  };
}

MeshSyncHooks store_sync_hooks(StoreSyncConfig config) {
  auto state = std::make_shared<StoreSyncState>();
  state->config = std::move(config);
  return MeshSyncHooks{
      .roster_source =
          [state](const SubnetSet& verified, const Json& own_addr) {
            std::lock_guard lock(store::identity_store_lock());
            return roster_to_send(*state, verified, own_addr);
          },
      .roster_sink =
          [state](std::vector<store::RosterEntry> members,
                  std::vector<store::Tombstone> tombstones) {
            merge_roster(*state, std::move(members), std::move(tombstones));
          },
      .member_policy =
          [state](std::string_view subnet, std::string_view peer_key_hex) {
            return policy_for(*state, subnet, peer_key_hex);
          },
      .entry_sink = [state](std::string_view name, std::span<const std::uint8_t> seed,
                            std::uint64_t epoch) { take_seed_update(*state, name, seed, epoch); },
  };
}

}  // namespace vyr::net
