// The membership provider and sync hooks a host builds from its own store: the subnets of
// subnet.json are what it proves, roster.json is what it shares and learns, and a seed
// update from a peer that proved our current seed moves a subnet to a newer epoch.
//
// The store keeps nothing in memory, so every callback loads, changes and saves its file,
// holding the identity stores' lock (store/storelock.h) around those steps: exchanges run
// at the same time, and a pair-join writing the same files, must not lose each other's
// changes.
#pragma once

#include <cstdint>
#include <string>

#include "net/sync.h"
#include "store/nidet.h"
#include "store/subnet.h"

namespace vyr::net {

struct StoreSyncConfig {
  store::Path subnet_file;
  store::Path roster_file;
  // This host's own roster entry, sent for every verified subnet with the host's address.
  std::string own_pubkey_hex;
  std::string own_label;
  std::string own_machine_id;
  std::uint64_t own_lease_epoch = 0;
};

// The subnets of the subnet file. The file records the previous seed without its epoch;
// a seed is only ever moved to `previous` by a one-step rotation (see the entry sink), so
// it is reported at the epoch one below the current one, and not at all at epoch 0. A
// record whose seed text is not hexadecimal cannot be proved and is left out.
MembershipProvider store_membership(store::Path subnet_file);
std::vector<SubnetSecret> subnet_secrets_of(const std::vector<store::SubnetRecord>& records);

// - roster_source: the stored members (other than this host) and tombstones of the verified
//   subnets, and this host's own entry for each of them;
// - roster_sink: tombstones added; members upserted (a newer lease replaces) unless
//   tombstoned or this host's own key;
// - member_policy: Refuse for a key the roster holds a tombstone for in that subnet (a
//   member removed by rotating the seed still holds the previous seed), else Accept;
// - entry_sink: a subnet the file holds moves to the received seed only when the epoch is
//   above the stored one and the seed has the stored length; the old seed becomes the
//   previous one when the step is exactly one epoch, else no previous seed is kept.
MeshSyncHooks store_sync_hooks(StoreSyncConfig config);

}  // namespace vyr::net
