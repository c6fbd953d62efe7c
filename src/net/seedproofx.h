// The seed-proof exchange: two brokers name the subnets they hold, prove the seeds of the
// ones they share (current and, when kept, previous) and sort each shared subnet into
// verified (the peer proved our current seed), lagging (it proved only our previous one) or
// dropped. The outcome is the verified set, or none when the peer proved nothing: it is then
// not a member.
//
// Turns on the one stream, which the dialing side opens: the dialer offers every subnet it
// holds; the acceptor answers with the shared ones; the dialer sends its proofs, then the
// acceptor its own; with hooks, the two sync phases follow; each side finishes its send
// half. The accepting side always reads before it writes, so both never wait to read at
// once. Nothing here writes a log line: seeds, mesh keys and proofs stay in memory.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/task.h"
#include "net/endpoint.h"
#include "net/seedproof.h"
#include "net/sync.h"

namespace vyr::net {

// The proof inputs of one shared subnet. All inputs of one exchange share the same two keys
// and two nonces, dialer first.
struct SubnetProofInputs {
  std::string name;
  ProofInput current;
  std::optional<ProofInput> previous;  // exactly when the local record keeps a previous seed
};

enum class ProofDecision : std::uint8_t { Verified = 0, Lagging = 1, Dropped = 2 };

struct ProofClassification {
  std::vector<std::string> lagging;  // in common-list order
  SubnetSet verified;
};

struct ProofMatch {
  bool current = false;
  bool previous = false;
  friend bool operator==(const ProofMatch&, const ProofMatch&) = default;
};

// 32 fresh bytes from the operating system's random source.
ProofNonce gen_nonce();

// In the order of `names`; none when any name is missing from the index.
std::optional<std::vector<SubnetProofInputs>> proof_inputs_for(
    std::span<const std::string> names, const NameIndex& index,
    const store::VerifyingKey& dialer_key, const store::VerifyingKey& acceptor_key,
    const ProofNonce& dialer_nonce, const ProofNonce& acceptor_nonce);

// The current epoch's proof, then the previous epoch's when there is one.
std::vector<ProofEntry> proofs_message_for(const SubnetProofInputs& inputs, SeedProofRole own_role);

// Where an entry sits in the peer's list does not matter; its epoch must be the one the
// proof is checked for.
ProofMatch match_current_and_previous(const SubnetProofInputs& inputs,
                                      std::span<const ProofEntry> peer_entries,
                                      SeedProofRole peer_role);

// Accept when there are no hooks or no policy callback.
MemberPolicy policy_kind_of(const MeshSyncHooks* hooks, std::string_view subnet,
                            std::string_view peer_key_hex);

ProofDecision classify_decision(bool current_matched, bool previous_matched, MemberPolicy policy);

// `peer_entries` pairs with `inputs` by position. The policy is asked once for every shared
// subnet, also when nothing matched.
ProofClassification classify_proofs(std::span<const SubnetProofInputs> inputs,
                                    std::span<const std::vector<ProofEntry>> peer_entries,
                                    SeedProofRole peer_role, std::string_view peer_key_hex,
                                    const MeshSyncHooks* hooks);

// None when the peer proved no subnet at all; otherwise the verified set, which is empty when
// every proven subnet lags.
std::optional<SubnetSet> seedproof_result(const ProofClassification& classification);

// What one side brings to the steps on the stream, owned by the task that runs them.
struct ExchangeParty {
  store::VerifyingKey dialer_key;
  store::VerifyingKey acceptor_key;
  std::vector<SubnetSecret> local;
  std::string peer_key_hex;
  std::optional<MeshSyncHooks> hooks;  // none: every subnet accepted, no sync phases
  Json own_addr;                       // this host's endpoint address, for roster_source
};

Task<std::optional<SubnetSet>> seedproof_dialer(BiStream stream, ExchangeParty party);
Task<std::optional<SubnetSet>> seedproof_acceptor(BiStream stream, ExchangeParty party);

// Opens the stream as the dialer or accepts the peer's as the acceptor, then runs that
// side. None also when the peer's id is not a public key or the stream cannot be had.
Task<std::optional<SubnetSet>> seedproof_exchange(ConnectionPtr connection,
                                                  store::VerifyingKey own_key, SeedProofRole role,
                                                  std::vector<SubnetSecret> local,
                                                  std::optional<MeshSyncHooks> hooks,
                                                  Json own_addr);

}  // namespace vyr::net
