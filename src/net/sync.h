// What the seed-proof exchange shares with the host that runs it: the local subnets it
// proves (the membership provider), the four sync hooks, and the two sync phases that follow
// the proofs on the same stream: roster snapshots (phase A) and seed updates for a lagging
// peer (phase B). Both phases carry their own body encodings, with no message tag.
//
// Trust rule: a peer's data reaches a sink only for subnets it proved. Roster members and
// tombstones are kept for the proven subnets (verified or lagging); a seed update is kept
// only for a subnet in which the peer proved this side's current seed (verified).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/json.h"
#include "base/task.h"
#include "net/exchange_stream.h"
#include "store/roster.h"

namespace vyr::net {

// The seed before the current one, kept so that a peer which has not yet heard of a
// rotation can still prove membership (it then lags, and phase B brings it up to date).
struct PreviousSeed {
  Bytes seed;
  std::uint64_t epoch = 0;
  friend bool operator==(const PreviousSeed&, const PreviousSeed&) = default;
};

struct SubnetSecret {
  std::string name;
  Bytes seed;
  std::optional<PreviousSeed> previous;
  std::uint64_t epoch = 0;
  friend bool operator==(const SubnetSecret&, const SubnetSecret&) = default;
};

// Called once per exchange; may be called from several exchanges at once.
using MembershipProvider = std::function<std::vector<SubnetSecret>()>;

enum class MemberPolicy : std::uint8_t { Accept = 0, Refuse = 1, CurrentOnly = 2 };

// Names of subnets, kept in ascending byte order.
using SubnetSet = std::set<std::string, std::less<>>;

struct RosterSnapshot {
  std::vector<store::RosterEntry> members;
  std::vector<store::Tombstone> tombstones;
  friend bool operator==(const RosterSnapshot&, const RosterSnapshot&) = default;
};

struct SeedUpdateEntry {
  std::string name;
  Bytes seed;
  std::uint64_t epoch = 0;
  friend bool operator==(const SeedUpdateEntry&, const SeedUpdateEntry&) = default;
};

// The host's callbacks. Copies share what the callbacks capture; every one of them is called
// synchronously on an exchange's task, possibly by several exchanges at once, so each must
// return promptly and guard its own state. An empty callback counts as absent: no roster
// sent (an empty snapshot), nothing handed over, and every subnet accepted.
struct MeshSyncHooks {
  std::function<RosterSnapshot(const SubnetSet& verified, const Json& own_addr)> roster_source;
  std::function<void(std::vector<store::RosterEntry> members,
                     std::vector<store::Tombstone> tombstones)>
      roster_sink;
  std::function<MemberPolicy(std::string_view subnet, std::string_view peer_key_hex)> member_policy;
  std::function<void(std::string_view name, std::span<const std::uint8_t> seed,
                     std::uint64_t epoch)>
      entry_sink;
};

// Subnet name to its record. A name listed twice maps to its later record.
using NameIndex = std::map<std::string, SubnetSecret, std::less<>>;
NameIndex name_index_of(std::span<const SubnetSecret> subnets);

// Phase A body. A member's address is its compact JSON text, or an empty field when it has
// none (a present JSON null is the four bytes "null"). Never fails.
Bytes encode_roster_snapshot(std::span<const store::RosterEntry> members,
                             std::span<const store::Tombstone> tombstones);
// None unless the body is exactly one snapshot: every text valid UTF-8, every non-empty
// address one JSON value, nothing left over. Lists grow only as items arrive.
std::optional<RosterSnapshot> decode_roster_snapshot(std::span<const std::uint8_t> body);

// Phase B body. Never fails.
Bytes encode_entry_list(std::span<const SeedUpdateEntry> entries);
// None unless the body is exactly one list; seeds are any bytes, names valid UTF-8.
std::optional<std::vector<SeedUpdateEntry>> decode_entry_list(std::span<const std::uint8_t> body);

// One update per lagging subnet, in order, with this side's current seed and epoch; a name
// the index does not hold is skipped.
std::vector<SeedUpdateEntry> entry_list_of(std::span<const std::string> lagging,
                                           const NameIndex& index);

// The subnets the peer proved in any way: verified or lagging.
SubnetSet proven_subnets(const SubnetSet& verified, std::span<const std::string> lagging);
// The members and tombstones of proven subnets; the rest is dropped.
RosterSnapshot keep_proven(RosterSnapshot received, const SubnetSet& proven);
// The updates for subnets in which the peer proved this side's current seed, in order.
std::vector<SeedUpdateEntry> keep_verified(std::vector<SeedUpdateEntry> received,
                                           const SubnetSet& verified);

// What the sync phases need from the exchange that ran before them.
struct SyncInputs {
  const MeshSyncHooks& hooks;
  const SubnetSet& verified;                // the peer proved this side's current seed
  const std::vector<std::string>& lagging;  // it proved only this side's previous seed
  const NameIndex& index;
  const Json& own_addr;
};

// Phase A, roster snapshots: the dialing side writes its snapshot, then reads the peer's; the
// accepting side reads, then writes. A phase reports nothing: a failed write ends it, a
// failed read or an undecodable body only keeps the peer's data from the sink.
Task<void> roster_phase_dialer(ExchangeStream& stream, SyncInputs in);
Task<void> roster_phase_acceptor(ExchangeStream& stream, SyncInputs in);
// Phase B, seed updates for the subnets in which the peer lags, in the same order of turns.
Task<void> entry_phase_dialer(ExchangeStream& stream, SyncInputs in);
Task<void> entry_phase_acceptor(ExchangeStream& stream, SyncInputs in);

}  // namespace vyr::net
