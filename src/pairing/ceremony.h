// The joining side of a pairing ceremony, over one stream of a connection made with the
// pairing protocol:
//
//   joiner -> Hello          (subnet, step, optional intro)
//   holder -> Announce       (or Abort)
//   joiner -> Spake1
//   holder -> Spake2         (its message and its confirmation tag; or Abort)
//   joiner -> Confirm, then ends its sending direction
//   holder -> Done(true)     (or Done(false), or Abort)
//   holder -> Seed           (seed, epoch, roster of the subnet)
//
// Rules the ceremony keeps:
// - The seed holder's tag is verified before the joiner computes or sends its own; when it
//   does not verify, the joiner sends Abort(6, 0), ends its sending direction and never
//   sends a Confirm.
// - The stores change only after the Seed has arrived, in one stretch with no wait inside,
//   so every other outcome, and a ceremony abandoned at any wait, leaves them as they were.
// - The code and the seed are secrets: nothing here writes either anywhere but the stream
//   and the subnet store.
// - No time limit of its own: the caller bounds the whole ceremony.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.h"
#include "net/endpoint.h"
#include "pairing/wire.h"
#include "store/identity.h"
#include "store/roster.h"
#include "store/subnet.h"

namespace vyr::pairing {

// How one ceremony ended.
struct JoinOutcome {
  enum class Kind {
    Transport,           // opening the stream, or a read or write on it, failed
    Protocol,            // the seed holder broke the protocol, or a step of ours failed
    Busy,                // the seed holder aborted: busy (1) or rate-limited (2)
    StepRejected,        // the seed holder aborted: our step is not one it accepts (3)
    UnknownSubnet,       // the seed holder aborted: it holds no such subnet (4)
    ConfirmationFailed,  // the code was not confirmed, on either side
    Joined,              // the seed is in the subnet store and the roster is merged
  };
  Kind kind = Kind::Protocol;
  // Transport and Protocol: what went wrong; UnknownSubnet: the subnet name we asked for.
  std::string text;
  // Busy: seconds to wait before trying again, when the seed holder said.
  std::optional<std::uint64_t> retry_after_secs;

  static JoinOutcome transport(std::string text) { return {Kind::Transport, std::move(text), {}}; }
  static JoinOutcome protocol(std::string text) { return {Kind::Protocol, std::move(text), {}}; }
  static JoinOutcome busy(std::optional<std::uint64_t> secs) { return {Kind::Busy, {}, secs}; }
  static JoinOutcome step_rejected() { return {Kind::StepRejected, {}, {}}; }
  static JoinOutcome unknown_subnet(std::string name) {
    return {Kind::UnknownSubnet, std::move(name), {}};
  }
  static JoinOutcome confirmation_failed() { return {Kind::ConfirmationFailed, {}, {}}; }
  static JoinOutcome joined() { return {Kind::Joined, {}, {}}; }
  // A failed read or write of a frame keeps its kind and text.
  static JoinOutcome from_wire(const PairWireError& error);

  // "Transport", "Protocol", ...
  std::string_view name() const;
  // For diagnostics: the name and what the variant carries, e.g. "Busy(30)".
  std::string describe() const;
  friend bool operator==(const JoinOutcome&, const JoinOutcome&) = default;
};

// The abort reasons this side sends and understands.
enum class AbortReason : std::uint8_t {
  Busy = 1,
  RateLimited = 2,  // the value is the seconds to wait
  StepRejected = 3,
  UnknownSubnet = 4,
  HolderConfirmFailed = 5,
  ConfirmFailed = 6,  // the one this side sends, with value 0
};

// The outcome of an Abort from the seed holder. `subnet` is the name this side asked for;
// the value counts only for reason 2.
JoinOutcome abort_outcome(std::uint8_t reason, std::uint64_t value, std::string_view subnet);

// "expected <wanted>, got <name of the received message>".
JoinOutcome unexpected_message(std::string_view wanted, const PairMessage& got);

// The step of the code: floor(now / 30) - lag, and 0 when the lag is larger.
std::uint64_t ceremony_step(std::uint64_t now, std::uint64_t lag);

// Merges a received roster into the local one: members, in the order received, under the
// local subnet name through `upsert`, then tombstones through `add_tombstone`.
void merge_roster(store::RosterStore& roster, std::string_view subnet,
                  std::vector<store::RosterEntry> members,
                  const std::vector<store::Tombstone>& tombstones);

// This machine's description for the seed holder: (label, machine id).
using Intro = PairMessage::Intro;

// Runs the joiner's side on `connection`. The stores are the caller's in-memory copies;
// the caller keeps them alive and leaves them alone until the task has ended or been
// cancelled. `now` is the corrected Unix time, `lag` the steps to go back (0 first, 1 on
// the retry after a code that just rotated).
Task<JoinOutcome> join_ceremony(net::ConnectionPtr connection, store::VerifyingKey own_key,
                                std::string subnet, std::string code, store::SubnetStore& subnets,
                                store::RosterStore& roster, std::uint64_t now, std::uint64_t lag,
                                std::optional<Intro> intro);

}  // namespace vyr::pairing
