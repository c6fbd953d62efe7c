// The pairing host: one join of this machine into a subnet, from the request to the saved
// seed, and its outcome as one `PairJoinError` or the text "joined subnet '<name>'".
//
//   acquire a connection to the seed holder (its given address, once; else a rendezvous
//   meet every 500 ms until 75 s have passed)
//   -> ceremony with lag 0 under 60 s
//   -> [confirmation failed: 1200 ms pause, a fresh acquisition, ceremony with lag 1]
//   -> saving step: record the seed holder's address, the seed, the roster
//
// Rules this module keeps:
// - The ceremonies run on stores of their own that start empty, so they hold exactly what
//   the seed holder sent. Nothing touches the files before a ceremony has succeeded.
// - The saving step takes the process-wide store lock (store/storelock.h), loads the
//   stores afresh, applies what was received, saves and releases, so a concurrent join
//   or mesh sync loses nothing. A store file that exists but does not load is moved
//   aside as "<name>.unreadable" by the save, not overwritten.
// - Files holding seeds are written owner-only in an owner-only folder (the store's rule).
// - The code and the seed are secrets: nothing here logs, formats or returns either.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/runtime.h"
#include "base/task.h"
#include "net/endpoint.h"
#include "pairing/ceremony.h"
#include "pairing/meet.h"
#include "store/nidet.h"
#include "store/roster.h"
#include "store/subnet.h"

namespace vyr::pairing {

// How a join failed. The variants are in the order of the broker's reply classes.
struct PairJoinError {
  enum class Kind { NoSeedHolder, WrongCode, Busy, UnknownSubnet, ClockSkew, Other };
  Kind kind = Kind::Other;
  // NoSeedHolder: why none was found; UnknownSubnet: the subnet name; Other: the whole text.
  std::string text;
  // Busy: seconds to wait, when the seed holder said.
  std::optional<std::uint64_t> retry_after_secs;

  static PairJoinError no_seed_holder(std::string why) {
    return {Kind::NoSeedHolder, std::move(why), {}};
  }
  static PairJoinError wrong_code() { return {Kind::WrongCode, {}, {}}; }
  static PairJoinError busy(std::optional<std::uint64_t> secs) { return {Kind::Busy, {}, secs}; }
  static PairJoinError unknown_subnet(std::string name) {
    return {Kind::UnknownSubnet, std::move(name), {}};
  }
  static PairJoinError clock_skew() { return {Kind::ClockSkew, {}, {}}; }
  static PairJoinError other(std::string text) { return {Kind::Other, std::move(text), {}}; }

  // The text the reply carries as its detail.
  std::string display() const;
  friend bool operator==(const PairJoinError&, const PairJoinError&) = default;
};

// "joined subnet '<name>'", or why not.
using PairJoinResult = std::expected<std::string, PairJoinError>;
using PairConnectionResult = std::expected<net::ConnectionPtr, PairJoinError>;

// A seed holder that is starting up or between slots answers within a few attempts; this
// rhythm finds it soon without flooding the rendezvous identities with probes.
inline constexpr std::chrono::milliseconds kMeetRetryPause{500};
// Two and a half code steps: long enough for a seed holder started a little after the
// joiner, short enough that a typo'd subnet name is reported while the user still waits.
inline constexpr std::chrono::seconds kMeetGiveUp{75};
// A ceremony is a handful of frames; a seed holder silent this long is not coming back.
inline constexpr std::chrono::seconds kCeremonyLimit{60};
// Lets the seed holder settle its failed ceremony before the retry knocks again.
inline constexpr std::chrono::milliseconds kRetryPause{1200};
// The retry assumes the code was issued for the step that has just ended.
inline constexpr std::uint64_t kFirstLag = 0;
inline constexpr std::uint64_t kRetryLag = 1;

inline constexpr std::string_view kCodeRotatedLine =
    "(code had just rotated \u2014 accepted against the previous step)";

// What this machine says about itself in its roster entries and the ceremony's intro.
struct MachineFacts {
  std::optional<std::string> host_name;
  std::optional<std::string> machine_id;
  std::uint64_t lease_epoch = 0;
};
// The host name, the machine id and the persisted epoch, as the store reads them.
MachineFacts this_machine();

// The store files a join writes.
struct PairStorePaths {
  store::Path subnet;
  store::Path roster;
  store::Path peer_addrs;
};
// The files of the home directory's identity folder.
Result<PairStorePaths> home_store_paths();

// What a join depends on besides its request. The defaults are the system's; tests
// shorten the intervals and pin the clock and the machine.
struct PairJoinSettings {
  std::chrono::steady_clock::duration meet_retry_pause = kMeetRetryPause;
  std::chrono::steady_clock::duration meet_give_up = kMeetGiveUp;
  std::chrono::steady_clock::duration probe_limit = kMeetProbeLimit;
  std::chrono::steady_clock::duration ceremony_limit = kCeremonyLimit;
  std::chrono::steady_clock::duration retry_pause = kRetryPause;
  // The ceremony clock in Unix seconds; empty: `ceremony_now`.
  std::function<std::uint64_t()> clock;
  // Empty: `this_machine`.
  std::function<MachineFacts()> machine;
  // None: the home directory's, resolved at the saving step.
  std::optional<PairStorePaths> paths;

  std::uint64_t now() const;
  MachineFacts machine_facts() const;
};

// One whole join; never throws for anything the peer or the files do.
Task<PairJoinResult> pair_join_driver(net::EndpointPtr endpoint, std::string subnet,
                                      std::string code, std::optional<net::EndpointAddr> responder,
                                      PairJoinSettings settings = {});

// The entry for a plain thread (the broker's connection thread, through the network
// host): runs the driver on `runtime` on a strand of its own and waits for its result.
PairJoinResult run_pair_join(Runtime& runtime, net::EndpointPtr endpoint, std::string subnet,
                             std::string code, std::optional<net::EndpointAddr> responder,
                             PairJoinSettings settings = {});

// A connection to the seed holder under the pairing protocol: the given address tried
// once, else rendezvous meets until one succeeds or the give-up bound has passed after a
// failed attempt. Every failure is NoSeedHolder.
Task<PairConnectionResult> acquire_pair_connection(net::EndpointPtr endpoint, std::string subnet,
                                                   std::optional<net::EndpointAddr> responder,
                                                   PairJoinSettings settings = {});

// A ceremony's outcome other than Joined as a join failure.
PairJoinError pair_error_from_outcome(const JoinOutcome& outcome);

// The JSON form of the connection's remote address; none when it holds no transport
// address (it could not be dialled again from what is stored).
std::optional<Json> remote_addr_json(const net::Connection& connection);
// The key text of the connection's authenticated remote endpoint id.
std::string pubkey_hex_of_endpoint_id(const net::Connection& connection);

// Records the seed holder's address in the peer-address file at `peer_addrs`; a failure
// writes one "PEER_ADDR_SEED_FAIL:<key>: <error>" line and is otherwise ignored.
void record_responder_addr(const net::Connection& connection, std::string_view key_text,
                           const store::Path& peer_addrs);
// "PEER_ADDR_SEED_FAIL:<key>: <error>", without a line end.
std::string peer_addr_fail_line(std::string_view key_text, std::string_view error);

// Adds the seed holder to the subnet's roster, or replaces only the address of the entry
// it already has there; does nothing when the connection's address is unknown. `now` is
// the new entry's last-seen time.
void upsert_responder(store::RosterStore& roster, std::string_view subnet,
                      const net::Connection& connection, std::uint64_t now);

// Puts this machine into every subnet of `subnets`, each entry with the same last-seen
// time `now` and the machine's lease epoch, replacing what was there.
void register_self_in_subnets(store::RosterStore& roster, const store::SubnetStore& subnets,
                              std::string_view own_key_text, const MachineFacts& machine,
                              std::uint64_t now);

// Adds to the loaded stores what a ceremony received: its subnet unless one of that name
// is held already (the held record stays), its members by the roster's upsert rule and its
// tombstones keeping the first stamp.
void apply_received(const store::SubnetStore& received_subnets,
                    const store::RosterStore& received_roster, store::SubnetStore& subnets,
                    store::RosterStore& roster);

}  // namespace vyr::pairing
