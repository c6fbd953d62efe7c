#include "net/seedproofx.h"

#include <sodium.h>

#include <algorithm>

namespace vyr::net {

namespace {

bool some_entry_verifies(const ProofInput& input, std::span<const ProofEntry> entries,
                         SeedProofRole peer_role) {
  return std::ranges::any_of(entries, [&](const ProofEntry& e) {
    return e.epoch == input.epoch &&
           verify_seed_proof(input.context, input.mesh_key, peer_role, e.proof);
  });
}

}  // namespace

ProofNonce gen_nonce() {
  store::init_crypto();
  ProofNonce nonce;
  randombytes_buf(nonce.data(), nonce.size());
  return nonce;
}

std::optional<std::vector<SubnetProofInputs>> proof_inputs_for(
    std::span<const std::string> names, const NameIndex& index,
    const store::VerifyingKey& dialer_key, const store::VerifyingKey& acceptor_key,
    const ProofNonce& dialer_nonce, const ProofNonce& acceptor_nonce) {
  std::vector<SubnetProofInputs> inputs;
  inputs.reserve(names.size());
  for (const std::string& name : names) {
    auto it = index.find(name);
    if (it == index.end()) return std::nullopt;
    const SubnetSecret& secret = it->second;
    std::optional<ProofInput> previous;
    if (secret.previous) {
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
  if (hooks == nullptr || !hooks->member_policy) return MemberPolicy::Accept;
  return hooks->member_policy(subnet, peer_key_hex);
}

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
  return ProofDecision::Dropped;
}

ProofClassification classify_proofs(std::span<const SubnetProofInputs> inputs,
                                    std::span<const std::vector<ProofEntry>> peer_entries,
                                    SeedProofRole peer_role, std::string_view peer_key_hex,
                                    const MeshSyncHooks* hooks) {
  ProofClassification result;
  const std::size_t n = std::min(inputs.size(), peer_entries.size());
  for (std::size_t i = 0; i < n; ++i) {
    const ProofMatch match = match_current_and_previous(inputs[i], peer_entries[i], peer_role);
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
  if (classification.verified.empty() && classification.lagging.empty()) return std::nullopt;
  return classification.verified;
}

}  // namespace vyr::net
