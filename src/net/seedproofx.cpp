/*
 * Runs the seed-proof exchange over one bidirectional stream and reports which shared subnets the
 * peer proved to hold. The dialer offers its subnet names, the acceptor answers with those it also
 * holds, then the dialer's proofs go first and the acceptor's second. Both sides end in
 * sync_and_finish, which classifies the proofs, runs the sync phases if hooks were given and
 * finishes the stream. The two sides mirror each other step by step, so a reordered read or write
 * on one needs the same change on the other.
 */
#include "net/seedproofx.h"

#include <sodium.h>

#include <algorithm>
#include <utility>
#include <variant>

#include "net/exchange_stream.h"

namespace vyr::net {

namespace {

// The epoch is compared first, which spares computing a MAC for an entry of another epoch. The MAC
// is checked against this side's own transcript, so nothing but the epoch and the proof is taken
// from the peer.
bool some_entry_verifies(const ProofInput& input, std::span<const ProofEntry> entries,
                         SeedProofRole peer_role) {
  return std::ranges::any_of(entries, [&](const ProofEntry& e) {
    return e.epoch == input.epoch &&
           verify_seed_proof(input.context, input.mesh_key, peer_role, e.proof);
  });
}

Task<bool> write_message(ExchangeStream& stream, const SeedProofMessage& message) {
  // Kept in a local so the bytes stay alive in the coroutine until the write has finished.
  const Bytes body = encode_seedproof_message(message);
  auto write = stream.write_frame(body);
  co_return co_await std::move(write);
}

// The next message when it is of kind M; a failed read, an undecodable body and any other
// kind are all none.
template <class M>
Task<std::optional<M>> read_message(ExchangeStream& stream) {
  auto read = stream.read_frame();
  const std::optional<Bytes> body = co_await std::move(read);
  if (!body) co_return std::nullopt;
  std::optional<SeedProofMessage> message = decode_seedproof_message(*body);
  if (!message) co_return std::nullopt;
  // Points into `message`, so the value is moved out before that local goes away.
  M* wanted = std::get_if<M>(&*message);
  if (wanted == nullptr) co_return std::nullopt;
  co_return std::move(*wanted);
}

// One message per subnet, without its name. The peer pairs each with a subnet by position alone,
// so both sides must go through the shared names in the same order.
Task<bool> write_proofs(ExchangeStream& stream, const std::vector<SubnetProofInputs>& inputs,
                        SeedProofRole own_role) {
  for (const SubnetProofInputs& input : inputs) {
    const SeedProofMessage message = SeedProofProofs{proofs_message_for(input, own_role)};
    auto write = write_message(stream, message);
    if (!co_await std::move(write)) co_return false;
  }
  co_return true;
}

// One list of entries per shared subnet, in order; none at the first wrong message.
Task<std::optional<std::vector<std::vector<ProofEntry>>>> read_proofs(ExchangeStream& stream,
                                                                      std::size_t count) {
  std::vector<std::vector<ProofEntry>> lists;
  for (std::size_t i = 0; i < count; ++i) {
    auto read = read_message<SeedProofProofs>(stream);
    std::optional<SeedProofProofs> proofs = co_await std::move(read);
    if (!proofs) co_return std::nullopt;
    lists.push_back(std::move(proofs->entries));
  }
  co_return lists;
}

std::vector<std::string> names_of(const std::vector<SubnetSecret>& local) {
  std::vector<std::string> names;
  for (const SubnetSecret& s : local) names.push_back(s.name);
  return names;
}

// The offered names this side holds, in ascending byte order, each once.
std::vector<std::string> common_names(const std::vector<std::string>& offered,
                                      const NameIndex& index) {
  // The set both sorts and removes repeats: with a and b held, an offer of b, a, z, b gives a, b.
  // The acceptor sends this list back, and its order becomes the order of the proofs.
  SubnetSet common;
  for (const std::string& name : offered) {
    if (index.contains(name)) common.insert(name);
  }
  return {common.begin(), common.end()};
}

const MeshSyncHooks* hooks_of(const ExchangeParty& party) {
  return party.hooks ? &*party.hooks : nullptr;
}

}  // namespace

ProofNonce gen_nonce() {
  // libsodium has to be initialised before its generator is used.
  store::init_crypto();
  ProofNonce nonce;
  randombytes_buf(nonce.data(), nonce.size());
  return nonce;
}

// Builds, for each name in the given order, what is needed to make and check its proofs. Keys and
// nonces are passed by dialer and acceptor, not by own and peer, so both sides arrive at the same
// transcript.
std::optional<std::vector<SubnetProofInputs>> proof_inputs_for(
    std::span<const std::string> names, const NameIndex& index,
    const store::VerifyingKey& dialer_key, const store::VerifyingKey& acceptor_key,
    const ProofNonce& dialer_nonce, const ProofNonce& acceptor_nonce) {
  std::vector<SubnetProofInputs> inputs;
  inputs.reserve(names.size());
  for (const std::string& name : names) {
    auto it = index.find(name);
    // One unknown name voids the whole list. The dialer relies on this to reject a reply naming a
    // subnet it does not hold.
    if (it == index.end()) return std::nullopt;
    const SubnetSecret& secret = it->second;
    std::optional<ProofInput> previous;
    if (secret.previous) {
      // The previous epoch has its own seed and so its own mesh key, but shares the keys and
      // nonces of this exchange.
      previous.emplace(proof_input_new(secret.previous->seed, name, secret.previous->epoch,
                                       dialer_key, acceptor_key, dialer_nonce, acceptor_nonce));
    }
    inputs.push_back(SubnetProofInputs{name,
                                       proof_input_new(secret.seed, name, secret.epoch, dialer_key,
                                                       acceptor_key, dialer_nonce, acceptor_nonce),
                                       std::move(previous)});
  }
  return inputs;
}

// One entry, or two when a previous epoch is known, which is as many as the decoder accepts. The
// current epoch comes first, though the matching side does not depend on the order.
std::vector<ProofEntry> proofs_message_for(const SubnetProofInputs& inputs,
                                           SeedProofRole own_role) {
  std::vector<ProofEntry> entries;
  entries.push_back({inputs.current.epoch,
                     seed_proof(inputs.current.context, inputs.current.mesh_key, own_role)});
  if (inputs.previous) {
    entries.push_back({inputs.previous->epoch,
                       seed_proof(inputs.previous->context, inputs.previous->mesh_key, own_role)});
  }
  return entries;
}

// Each of this side's epochs is tried against all the peer's entries, so sides one rotation apart
// still meet. Holding epochs 5 and 4, a peer that sends 6 and 5 matches the current one, and a
// peer that sends 4 and 3 matches only the previous one, provided the seeds agree.
ProofMatch match_current_and_previous(const SubnetProofInputs& inputs,
                                      std::span<const ProofEntry> peer_entries,
                                      SeedProofRole peer_role) {
  return ProofMatch{
      some_entry_verifies(inputs.current, peer_entries, peer_role),
      inputs.previous.has_value() && some_entry_verifies(*inputs.previous, peer_entries, peer_role),
  };
}

MemberPolicy policy_kind_of(const MeshSyncHooks* hooks, std::string_view subnet,
                            std::string_view peer_key_hex) {
  // Without hooks, or with no policy set in them, the proofs alone decide.
  if (hooks == nullptr || !hooks->member_policy) return MemberPolicy::Accept;
  return hooks->member_policy(subnet, peer_key_hex);
}

// A match on the current epoch outranks one on the previous, so a peer that proves both is
// Verified. CurrentOnly turns what would be Lagging into Dropped, and Refuse drops the subnet
// however good the proof is.
ProofDecision classify_decision(bool current_matched, bool previous_matched, MemberPolicy policy) {
  switch (policy) {
    case MemberPolicy::Accept:
      if (current_matched) return ProofDecision::Verified;
      return previous_matched ? ProofDecision::Lagging : ProofDecision::Dropped;
    case MemberPolicy::Refuse:
      return ProofDecision::Dropped;
    case MemberPolicy::CurrentOnly:
      return current_matched ? ProofDecision::Verified : ProofDecision::Dropped;
  }
  // Reached only for a value outside the enumerators; it counts as a refusal.
  return ProofDecision::Dropped;
}

ProofClassification classify_proofs(std::span<const SubnetProofInputs> inputs,
                                    std::span<const std::vector<ProofEntry>> peer_entries,
                                    SeedProofRole peer_role, std::string_view peer_key_hex,
                                    const MeshSyncHooks* hooks) {
  ProofClassification result;
  // Lists are paired by index and any surplus on either side is ignored. In the exchange the sizes
  // are equal, because read_proofs is told to read one list per input.
  const std::size_t n = std::min(inputs.size(), peer_entries.size());
  for (std::size_t i = 0; i < n; ++i) {
    const ProofMatch match = match_current_and_previous(inputs[i], peer_entries[i], peer_role);
    // Asked for each subnet, including those where no proof matched.
    const MemberPolicy policy = policy_kind_of(hooks, inputs[i].name, peer_key_hex);
    switch (classify_decision(match.current, match.previous, policy)) {
      case ProofDecision::Verified:
        result.verified.insert(inputs[i].name);
        break;
      case ProofDecision::Lagging:
        result.lagging.push_back(inputs[i].name);
        break;
      case ProofDecision::Dropped:
        break;
    }
  }
  return result;
}

std::optional<SubnetSet> seedproof_result(const ProofClassification& classification) {
  // No value means the peer proved nothing that counts. If it only lagged, the result is present
  // but may be an empty set, so callers must tell the two apart.
  if (classification.verified.empty() && classification.lagging.empty()) return std::nullopt;
  return classification.verified;
}

// After the proofs, the same on both sides but for who speaks first in each sync phase:
// classify the peer's proofs, sync the subnets that came through, finish the stream.
Task<std::optional<SubnetSet>> sync_and_finish(
    ExchangeStream& stream, const ExchangeParty& party, const NameIndex& index,
    const std::vector<SubnetProofInputs>& inputs,
    const std::vector<std::vector<ProofEntry>>& peer_proofs, SeedProofRole own_role) {
  const bool dialer = own_role == SeedProofRole::Dialer;
  // The peer's proofs are checked under the opposite role, since each side signs its own role into
  // the MAC.
  const ProofClassification classification =
      classify_proofs(inputs, peer_proofs, dialer ? SeedProofRole::Acceptor : SeedProofRole::Dialer,
                      party.peer_key_hex, hooks_of(party));
  // With hooks the phases run even if no subnet was verified or lagging, so whether they run does
  // not depend on how this side classified the proofs.
  if (party.hooks) {
    const SyncInputs sync{*party.hooks, classification.verified, classification.lagging, index,
                          party.own_addr};
    auto roster_phase =
        dialer ? roster_phase_dialer(stream, sync) : roster_phase_acceptor(stream, sync);
    // The roster phase must end before the entry phase starts, as both use the same stream.
    co_await std::move(roster_phase);
    auto entry_phase =
        dialer ? entry_phase_dialer(stream, sync) : entry_phase_acceptor(stream, sync);
    co_await std::move(entry_phase);
  }
  // The outcome of finishing is not looked at; the result rests on the classification alone.
  auto finishing = stream.finish();
  co_await std::move(finishing);
  co_return seedproof_result(classification);
}

Task<std::optional<SubnetSet>> seedproof_dialer(BiStream bi, ExchangeParty party) {
  ExchangeStream stream(std::move(bi));
  // `party` is taken by value and stays in this coroutine, so its list of subnets lasts as long as
  // the index made from it.
  const NameIndex index = name_index_of(party.local);
  const ProofNonce own_nonce = gen_nonce();

  const SeedProofMessage offer = SeedProofOffer{own_nonce, names_of(party.local)};
  auto write_offer = write_message(stream, offer);
  if (!co_await std::move(write_offer)) co_return std::nullopt;
  auto read_reply = read_message<SeedProofOffer>(stream);
  std::optional<SeedProofOffer> reply = co_await std::move(read_reply);
  if (!reply) co_return std::nullopt;

  // The reply's names are used as they came, in the acceptor's order, because that order pairs the
  // proofs later.
  const std::vector<std::string>& common = reply->subnets;
  auto inputs = proof_inputs_for(common, index, party.dialer_key, party.acceptor_key, own_nonce,
                                 reply->nonce);
  // An empty reply also yields present but empty inputs, so it is tested separately. Both cases
  // end the stream in an orderly way, unlike a failed read or write, which just returns.
  if (common.empty() || !inputs) {
    auto finishing = stream.finish();
    co_await std::move(finishing);
    co_return std::nullopt;
  }
  // The dialer writes first while the acceptor reads first; if both began by reading, each would
  // wait for the other.
  auto write = write_proofs(stream, *inputs, SeedProofRole::Dialer);
  if (!co_await std::move(write)) co_return std::nullopt;
  auto read = read_proofs(stream, inputs->size());
  auto peer_proofs = co_await std::move(read);
  if (!peer_proofs) co_return std::nullopt;

  auto ending = sync_and_finish(stream, party, index, *inputs, *peer_proofs, SeedProofRole::Dialer);
  co_return co_await std::move(ending);
}

Task<std::optional<SubnetSet>> seedproof_acceptor(BiStream bi, ExchangeParty party) {
  ExchangeStream stream(std::move(bi));
  const NameIndex index = name_index_of(party.local);

  auto read_offer = read_message<SeedProofOffer>(stream);
  std::optional<SeedProofOffer> offer = co_await std::move(read_offer);
  if (!offer) co_return std::nullopt;
  // The acceptor alone settles the shared list, and its reply holds only names the dialer offered.
  const std::vector<std::string> common = common_names(offer->subnets, index);
  const ProofNonce own_nonce = gen_nonce();
  const SeedProofMessage reply = SeedProofOffer{own_nonce, common};
  auto write_reply = write_message(stream, reply);
  if (!co_await std::move(write_reply)) co_return std::nullopt;
  // The reply has gone out even when it is empty, so the dialer learns that nothing is shared and
  // stops as well.
  if (common.empty()) {
    auto finishing = stream.finish();
    co_await std::move(finishing);
    co_return std::nullopt;
  }

  // Every common name is in the index, so the inputs are always there.
  auto inputs = proof_inputs_for(common, index, party.dialer_key, party.acceptor_key, offer->nonce,
                                 own_nonce);
  auto read = read_proofs(stream, inputs->size());
  auto peer_proofs = co_await std::move(read);
  if (!peer_proofs) co_return std::nullopt;
  // The dialer's proofs have been read and decoded by now but not yet checked. That happens in
  // sync_and_finish, so a wrong proof from the dialer does not hold back this side's own.
  auto write = write_proofs(stream, *inputs, SeedProofRole::Acceptor);
  if (!co_await std::move(write)) co_return std::nullopt;

  auto ending =
      sync_and_finish(stream, party, index, *inputs, *peer_proofs, SeedProofRole::Acceptor);
  co_return co_await std::move(ending);
}

Task<std::optional<SubnetSet>> seedproof_exchange(ConnectionPtr connection,
                                                  store::VerifyingKey own_key, SeedProofRole role,
                                                  std::vector<SubnetSecret> local,
                                                  std::optional<MeshSyncHooks> hooks,
                                                  Json own_addr) {
  // The peer's key is the connection's remote id and not something sent in the exchange, so the
  // proofs are bound to this connection's endpoint. If the id gives no usable key, no stream is
  // opened.
  auto peer_key = store::verifying_key_from_bytes(connection->remote_id().bytes());
  if (!peer_key) co_return std::nullopt;
  const bool dialer = role == SeedProofRole::Dialer;
  // Own and peer keys are sorted into dialer and acceptor places here, once, and the later steps
  // use only those names.
  ExchangeParty party{
      .dialer_key = dialer ? own_key : *peer_key,
      .acceptor_key = dialer ? *peer_key : own_key,
      .local = std::move(local),
      .peer_key_hex = store::pubkey_hex(*peer_key),
      .hooks = std::move(hooks),
      .own_addr = std::move(own_addr),
  };
  // Exactly one side may open the stream: the dialer opens and the acceptor waits for it, so the
  // two ends must be started with opposite roles.
  if (dialer) {
    auto open = connection->open_bidirectional();
    Result<BiStream> stream = co_await std::move(open);
    if (!stream) co_return std::nullopt;
    auto side = seedproof_dialer(std::move(*stream), std::move(party));
    co_return co_await std::move(side);
  }
  auto accept = connection->accept_bidirectional();
  Result<BiStream> stream = co_await std::move(accept);
  if (!stream) co_return std::nullopt;
  auto side = seedproof_acceptor(std::move(*stream), std::move(party));
  co_return co_await std::move(side);
}

}  // namespace vyr::net
