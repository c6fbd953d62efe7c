/*
 * Builds, parses and filters the bodies of the two sync phases, and runs each phase as a write and
 * a read on the exchange's stream. On the way out, a roster from the host's source or the seeds in
 * the name index are encoded into one body. On the way in, the peer's frame is decoded as a whole,
 * cut down to the subnets it proved, and only then given to the host's sink. The bodies carry no
 * field tags, so the take_ readers must consume fields in exactly the order the encoders write
 * them.
 */
#include "net/sync.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/unicode.h"
#include "net/seedproof.h"

namespace vyr::net {

namespace {

// None stands both for a field the body is too short to hold and for bytes that are not UTF-8. The
// callers treat the two alike and give up the whole body.
std::optional<std::string> take_text(ByteReader& r) {
  auto length = r.u32();
  if (!length) return std::nullopt;
  auto bytes = r.take(*length);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<Bytes> take_bytes(ByteReader& r) {
  auto length = r.u32();
  if (!length) return std::nullopt;
  auto bytes = r.take(*length);
  if (!bytes) return std::nullopt;
  return Bytes(bytes->begin(), bytes->end());
}

// An empty field is a member without address; anything else must be one JSON value.
std::optional<std::optional<Json>> take_address(ByteReader& r) {
  auto bytes = take_bytes(r);
  if (!bytes) return std::nullopt;
  // The two optionals mean different things. An outer none is a malformed body and ends the
  // decode; an outer value holding none is a well-formed member without an address.
  if (bytes->empty()) return std::optional<Json>{};
  auto value =
      parse_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!value) return std::nullopt;
  return std::optional<Json>{std::move(*value)};
}

// Reads in the field order of encode_roster_snapshot; a field added or moved there must change
// here too. The entry is filled only once every read has succeeded.
std::optional<store::RosterEntry> take_member(ByteReader& r) {
  store::RosterEntry m;
  auto pubkey_hex = take_text(r);
  if (!pubkey_hex) return std::nullopt;
  auto subnet = take_text(r);
  if (!subnet) return std::nullopt;
  auto label = take_text(r);
  if (!label) return std::nullopt;
  auto machine_id = take_text(r);
  if (!machine_id) return std::nullopt;
  auto address = take_address(r);
  if (!address) return std::nullopt;
  auto last_seen = take_text(r);
  if (!last_seen) return std::nullopt;
  auto lease_epoch = r.u64();
  if (!lease_epoch) return std::nullopt;
  m.pubkey_hex = std::move(*pubkey_hex);
  m.subnet = std::move(*subnet);
  m.label = std::move(*label);
  m.machine_id = std::move(*machine_id);
  m.address = std::move(*address);
  m.last_seen = std::move(*last_seen);
  m.lease_epoch = *lease_epoch;
  return m;
}

std::optional<store::Tombstone> take_tombstone(ByteReader& r) {
  auto pubkey_hex = take_text(r);
  if (!pubkey_hex) return std::nullopt;
  auto subnet = take_text(r);
  if (!subnet) return std::nullopt;
  auto stamp = take_text(r);
  if (!stamp) return std::nullopt;
  return store::Tombstone{std::move(*pubkey_hex), std::move(*subnet), std::move(*stamp)};
}

std::optional<SeedUpdateEntry> take_entry(ByteReader& r) {
  auto name = take_text(r);
  if (!name) return std::nullopt;
  auto seed = take_bytes(r);
  if (!seed) return std::nullopt;
  auto epoch = r.u64();
  if (!epoch) return std::nullopt;
  return SeedUpdateEntry{std::move(*name), std::move(*seed), *epoch};
}

// Reads a count, then that many items while the body lasts. Nothing is reserved from the
// count: a peer that announces billions of items costs nothing until they arrive.
template <class T>
std::optional<std::vector<T>> take_list(ByteReader& r, std::optional<T> (*take)(ByteReader&)) {
  // A count of 0 gives an empty list, not none. With a count of 3 and only two items in the body,
  // the third read fails and the two already read are discarded.
  auto count = r.u32();
  if (!count) return std::nullopt;
  std::vector<T> items;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto item = take(r);
    if (!item) return std::nullopt;
    items.push_back(std::move(*item));
  }
  return items;
}

// The source is asked for the verified subnets only, while hand_roster also accepts the peer's
// data for lagging ones.
RosterSnapshot roster_of(const SyncInputs& in) {
  if (!in.hooks.roster_source) return {};
  return in.hooks.roster_source(in.verified, in.own_addr);
}

// A snapshot over the frame limit is not sent: the stream's writer finishes the send half in
// its place, and the peer sees only an ended stream. Without this line nothing would say why
// those subnets' rosters stop syncing with every peer.
constexpr std::string_view kRosterSkippedFormat =
    "ROSTER_SYNC_SKIPPED: roster snapshot for subnet {} is {} bytes, over the {}-byte frame "
    "limit\n";

// Without a roster source the body still holds two zero counts, so there is a frame to send and
// the peer's read in this phase has something to receive. A body of exactly the limit is not
// reported.
Bytes snapshot_body(const SyncInputs& in) {
  const RosterSnapshot snapshot = roster_of(in);
  Bytes body = encode_roster_snapshot(snapshot.members, snapshot.tombstones);
  if (body.size() > kSeedProofFrameLimit) {
    std::fputs(fmt::format(kRosterSkippedFormat, fmt::join(in.verified, ", "), body.size(),
                           kSeedProofFrameLimit)
                   .c_str(),
               stderr);
  }
  return body;
}

// The sink is called once per decoded snapshot, even when filtering leaves both lists empty, so a
// host must accept empty lists.
void hand_roster(const SyncInputs& in, const std::optional<Bytes>& body) {
  if (!body) return;
  auto snapshot = decode_roster_snapshot(*body);
  if (!snapshot) return;
  RosterSnapshot kept = keep_proven(std::move(*snapshot), proven_subnets(in.verified, in.lagging));
  if (in.hooks.roster_sink)
    in.hooks.roster_sink(std::move(kept.members), std::move(kept.tombstones));
}

Bytes entries_body(const SyncInputs& in) {
  return encode_entry_list(entry_list_of(in.lagging, in.index));
}

void hand_entries(const SyncInputs& in, const std::optional<Bytes>& body) {
  if (!body) return;
  auto entries = decode_entry_list(*body);
  if (!entries || !in.hooks.entry_sink) return;
  // The sink gets the name and seed as views into an entry that lives only as long as this loop; a
  // sink that keeps them must copy them.
  for (const SeedUpdateEntry& e : keep_verified(std::move(*entries), in.verified)) {
    in.hooks.entry_sink(e.name, e.seed, e.epoch);
  }
}

std::string compact_json(const Json& value) {
  // A value that somehow holds text that is not UTF-8 is written with replacement
  // characters rather than failing: encoding never fails, and the peer reads valid JSON.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

NameIndex name_index_of(std::span<const SubnetSecret> subnets) {
  NameIndex index;
  // A plain insert would keep the first of two records with the same name; this keeps the later
  // one.
  for (const SubnetSecret& s : subnets) index.insert_or_assign(s.name, s);
  return index;
}

Bytes encode_roster_snapshot(std::span<const store::RosterEntry> members,
                             std::span<const store::Tombstone> tombstones) {
  Bytes out;
  put_u32(out, static_cast<std::uint32_t>(members.size()));
  for (const store::RosterEntry& m : members) {
    put_field(out, m.pubkey_hex);
    put_field(out, m.subnet);
    put_field(out, m.label);
    put_field(out, m.machine_id);
    // No JSON value is written as zero characters (even an empty string takes two quotes), so the
    // empty field is free to mean no address.
    put_field(out, m.address ? compact_json(*m.address) : std::string());
    put_field(out, m.last_seen);
    put_u64(out, m.lease_epoch);
  }
  put_u32(out, static_cast<std::uint32_t>(tombstones.size()));
  for (const store::Tombstone& t : tombstones) {
    put_field(out, t.pubkey_hex);
    put_field(out, t.subnet);
    put_field(out, t.stamp);
  }
  return out;
}

std::optional<RosterSnapshot> decode_roster_snapshot(std::span<const std::uint8_t> body) {
  ByteReader r(body);
  auto members = take_list(r, take_member);
  if (!members) return std::nullopt;
  auto tombstones = take_list(r, take_tombstone);
  if (!tombstones) return std::nullopt;
  // Bytes after the second list make the whole body invalid, so a peer that appends a field is
  // refused here rather than half understood.
  if (r.remaining() != 0) return std::nullopt;
  return RosterSnapshot{std::move(*members), std::move(*tombstones)};
}

Bytes encode_entry_list(std::span<const SeedUpdateEntry> entries) {
  Bytes out;
  put_u32(out, static_cast<std::uint32_t>(entries.size()));
  for (const SeedUpdateEntry& e : entries) {
    put_field(out, e.name);
    put_field(out, std::span<const std::uint8_t>(e.seed));
    put_u64(out, e.epoch);
  }
  return out;
}

std::optional<std::vector<SeedUpdateEntry>> decode_entry_list(std::span<const std::uint8_t> body) {
  ByteReader r(body);
  auto entries = take_list(r, take_entry);
  if (!entries || r.remaining() != 0) return std::nullopt;
  return entries;
}

std::vector<SeedUpdateEntry> entry_list_of(std::span<const std::string> lagging,
                                           const NameIndex& index) {
  std::vector<SeedUpdateEntry> entries;
  for (const std::string& name : lagging) {
    auto it = index.find(name);
    // A skipped name makes the result shorter than the lagging list, so positions in the two need
    // not match; each update carries its own name.
    if (it == index.end()) continue;
    entries.push_back({name, it->second.seed, it->second.epoch});
  }
  return entries;
}

SubnetSet proven_subnets(const SubnetSet& verified, std::span<const std::string> lagging) {
  SubnetSet proven = verified;
  proven.insert(lagging.begin(), lagging.end());
  return proven;
}

// One test serves both lists because members and tombstones each name their subnet. An empty
// proven set drops everything, and what stays keeps its order.
RosterSnapshot keep_proven(RosterSnapshot received, const SubnetSet& proven) {
  auto unproven = [&](const auto& item) { return !proven.contains(item.subnet); };
  std::erase_if(received.members, unproven);
  std::erase_if(received.tombstones, unproven);
  return received;
}

// Take a side at epoch 5 that keeps the seed of epoch 4, and a peer still at 4. The peer's proof
// matches only the previous seed, so it lags and is sent epoch 5. The sender also proved epoch 4,
// which is the peer's current seed, so with an accepting policy the peer holds the sender as
// verified and keeps the update here.
std::vector<SeedUpdateEntry> keep_verified(std::vector<SeedUpdateEntry> received,
                                           const SubnetSet& verified) {
  std::erase_if(received, [&](const SeedUpdateEntry& e) { return !verified.contains(e.name); });
  return received;
}

// The inputs are passed by value but consist of references, so the hooks, sets, index and address
// behind them, like the stream, must outlive the task.
Task<void> roster_phase_dialer(ExchangeStream& stream, SyncInputs in) {
  const Bytes mine = snapshot_body(in);
  auto write = stream.write_frame(mine);
  // The dialer reads only after its own frame went out; after a failed write it leaves without
  // waiting for an answer.
  if (!co_await std::move(write)) co_return;
  auto read = stream.read_frame();
  const std::optional<Bytes> body = co_await std::move(read);
  hand_roster(in, body);
}

Task<void> roster_phase_acceptor(ExchangeStream& stream, SyncInputs in) {
  auto read = stream.read_frame();
  const std::optional<Bytes> body = co_await std::move(read);
  // The sink runs before the source is asked for this side's snapshot, so the answer can already
  // reflect what the dialer sent. The dialer takes its snapshot before it has read anything. A
  // failed read does not stop the acceptor from writing its own.
  hand_roster(in, body);
  const Bytes mine = snapshot_body(in);
  auto write = stream.write_frame(mine);
  (void)co_await std::move(write);
}

Task<void> entry_phase_dialer(ExchangeStream& stream, SyncInputs in) {
  // With no lagging subnet this is still a body with a zero count, and it is sent, because the
  // acceptor reads a frame in this phase whatever the proofs showed.
  const Bytes mine = entries_body(in);
  auto write = stream.write_frame(mine);
  if (!co_await std::move(write)) co_return;
  auto read = stream.read_frame();
  const std::optional<Bytes> body = co_await std::move(read);
  hand_entries(in, body);
}

Task<void> entry_phase_acceptor(ExchangeStream& stream, SyncInputs in) {
  auto read = stream.read_frame();
  const std::optional<Bytes> body = co_await std::move(read);
  hand_entries(in, body);
  // The list comes from the index given to the phase, not from the updates just passed to the
  // sink.
  const Bytes mine = entries_body(in);
  auto write = stream.write_frame(mine);
  (void)co_await std::move(write);
}

}  // namespace vyr::net
