#include "pairing/ceremony.h"

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <utility>

#include "pairing/rendezvous.h"
#include "pairing/transcript.h"

namespace vyr::pairing {

namespace {

using Kind = JoinOutcome::Kind;

struct KindName {
  Kind kind;
  std::string_view name;
};
constexpr std::array<KindName, 7> kKindNames = {{
    {Kind::Transport, "Transport"},
    {Kind::Protocol, "Protocol"},
    {Kind::Busy, "Busy"},
    {Kind::StepRejected, "StepRejected"},
    {Kind::UnknownSubnet, "UnknownSubnet"},
    {Kind::ConfirmationFailed, "ConfirmationFailed"},
    {Kind::Joined, "Joined"},
}};

// g++ 12 may destroy twice a temporary with a destructor that is built inside a co_await
// expression, so every such value here is built as a named value first.

// Whether an Abort is an answer the seed holder may give at this point of the ceremony.
enum class AbortHere { Ends, IsUnexpected };

// The message of kind T, or the outcome that ends the ceremony instead.
template <class T>
std::expected<T, JoinOutcome> expect(PairResult<PairMessage> got, std::string_view wanted,
                                     std::string_view subnet, AbortHere abort_here) {
  if (!got) return std::unexpected(JoinOutcome::from_wire(got.error()));
  if (T* message = std::get_if<T>(&got->kind)) return std::move(*message);
  const auto* abort = std::get_if<PairMessage::Abort>(&got->kind);
  if (abort != nullptr && abort_here == AbortHere::Ends) {
    return std::unexpected(abort_outcome(abort->reason, abort->value, subnet));
  }
  return std::unexpected(unexpected_message(wanted, *got));
}

}  // namespace

JoinOutcome JoinOutcome::from_wire(const PairWireError& error) {
  return error.kind == PairWireError::Kind::Transport ? transport(error.message)
                                                      : protocol(error.message);
}

std::string_view JoinOutcome::name() const {
  for (const KindName& entry : kKindNames) {
    if (entry.kind == kind) return entry.name;
  }
  return "?";
}

std::string JoinOutcome::describe() const {
  switch (kind) {
    case Kind::Transport:
    case Kind::Protocol:
    case Kind::UnknownSubnet:
      return fmt::format("{}({})", name(), text);
    case Kind::Busy:
      return retry_after_secs ? fmt::format("Busy({})", *retry_after_secs) : "Busy";
    case Kind::StepRejected:
    case Kind::ConfirmationFailed:
    case Kind::Joined:
      break;
  }
  return std::string(name());
}

JoinOutcome abort_outcome(std::uint8_t reason, std::uint64_t value, std::string_view subnet) {
  switch (static_cast<AbortReason>(reason)) {
    case AbortReason::Busy:
      return JoinOutcome::busy(std::nullopt);
    case AbortReason::RateLimited:
      return JoinOutcome::busy(value);
    case AbortReason::StepRejected:
      return JoinOutcome::step_rejected();
    case AbortReason::UnknownSubnet:
      return JoinOutcome::unknown_subnet(std::string(subnet));
    case AbortReason::HolderConfirmFailed:
    case AbortReason::ConfirmFailed:
      return JoinOutcome::confirmation_failed();
  }
  return JoinOutcome::protocol(fmt::format("unknown abort reason {}", reason));
}

JoinOutcome unexpected_message(std::string_view wanted, const PairMessage& got) {
  return JoinOutcome::protocol(fmt::format("expected {}, got {}", wanted, got.name()));
}

std::uint64_t ceremony_step(std::uint64_t now, std::uint64_t lag) {
  const std::uint64_t step = step_of(now).step;
  return lag > step ? 0 : step - lag;
}

void merge_roster(store::RosterStore& roster, std::string_view subnet,
                  std::vector<store::RosterEntry> members,
                  const std::vector<store::Tombstone>& tombstones) {
  for (store::RosterEntry& member : members) {
    member.subnet = std::string(subnet);
    (void)roster.upsert(std::move(member));  // a newer local entry simply stays
  }
  for (const store::Tombstone& tombstone : tombstones) {
    roster.add_tombstone(std::string(subnet), tombstone.pubkey_hex, tombstone.stamp);
  }
}

Task<JoinOutcome> join_ceremony(net::ConnectionPtr connection, store::VerifyingKey own_key,
                                std::string subnet, std::string code, store::SubnetStore& subnets,
                                store::RosterStore& roster, std::uint64_t now, std::uint64_t lag,
                                std::optional<Intro> intro) {
  // The code lives in this frame only until SPAKE2 has taken it.
  struct Wipe {
    std::string& secret;
    ~Wipe() { sodium_memzero(secret.data(), secret.size()); }
  } wipe_code{code};

  Result<net::BiStream> opened = co_await connection->open_bidirectional();
  if (!opened) co_return JoinOutcome::transport("open_bi: " + opened.error().text());
  net::SendStream& send = *opened->send;
  net::RecvStream& recv = *opened->recv;

  auto holder_key = store::verifying_key_from_bytes(connection->remote_id().bytes());
  if (!holder_key)
    co_return JoinOutcome::protocol("invalid remote id: " + holder_key.error().text());

  const std::uint64_t step = ceremony_step(now, lag);
  const Bytes hello = encode_hello(subnet, step, intro);
  PairResult<void> written = co_await write_pair_frame(send, hello);
  if (!written) co_return JoinOutcome::from_wire(written.error());

  PairResult<PairMessage> got = co_await read_pair_frame(recv);
  auto announce =
      expect<PairMessage::Announce>(std::move(got), "Announce", subnet, AbortHere::Ends);
  if (!announce) co_return std::move(announce.error());

  CeremonyContext context{subnet, announce->value, step, own_key, *holder_key};
  const SpakeStart start = spake_start(std::move(context), code);
  const Bytes spake1 = encode_spake1(start.msg_a);
  written = co_await write_pair_frame(send, spake1);
  if (!written) co_return JoinOutcome::from_wire(written.error());

  got = co_await read_pair_frame(recv);
  auto spake2 = expect<PairMessage::Spake2>(std::move(got), "Spake2", subnet, AbortHere::Ends);
  if (!spake2) co_return std::move(spake2.error());

  auto finished = spake_finish(start, spake2->msg, spake2->tag);
  if (!finished) {
    // Our own tag is never computed here: it would let the seed holder test a guess.
    written = co_await send_abort(send, static_cast<std::uint8_t>(AbortReason::ConfirmFailed), 0);
    if (!written) co_return JoinOutcome::from_wire(written.error());
    co_return JoinOutcome::confirmation_failed();
  }

  const Bytes confirm = encode_confirm(finished->tag);
  written = co_await write_pair_frame(send, confirm);
  if (!written) co_return JoinOutcome::from_wire(written.error());
  // A failed finish means a broken stream, which the next read reports.
  (void)co_await send.finish();

  got = co_await read_pair_frame(recv);
  auto done = expect<PairMessage::Done>(std::move(got), "Done", subnet, AbortHere::Ends);
  if (!done) co_return std::move(done.error());
  if (!done->ok) co_return JoinOutcome::confirmation_failed();

  got = co_await read_pair_frame(recv);
  auto seed = expect<PairMessage::Seed>(std::move(got), "Seed", subnet, AbortHere::IsUnexpected);
  if (!seed) co_return std::move(seed.error());

  // Both sides confirmed the code and the seed has arrived: from here on the stores change,
  // with no wait until the end, so an abandoned ceremony never leaves them half changed.
  auto created = subnets.create(subnet, seed->seed, seed->epoch);
  sodium_memzero(seed->seed.data(), seed->seed.size());
  if (!created && created.error().kind != store::SubnetStoreErrorKind::AlreadyExists) {
    co_return JoinOutcome::protocol("seed store: " + created.error().display());
  }
  // A subnet already held keeps its own seed and epoch; the roster is merged all the same.
  merge_roster(roster, subnet, std::move(seed->members), seed->tombstones);
  co_return JoinOutcome::joined();
}

}  // namespace vyr::pairing
