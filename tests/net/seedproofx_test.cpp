/*
 * Checks the steps of the exchange one by one, with no streams and no run time. A list of secrets
 * becomes inputs per subnet, and these become proofs labelled with an epoch and made for one role.
 * The peer's proofs are then matched against our own inputs, and the match and the member policy
 * together decide between verified, lagging and dropped, from which the final set is made. The
 * peer's side is built with the same functions, so a proof can match only because both sides use
 * the same keys and nonces, which inputs_of keeps fixed.
 */
#include "net/seedproofx.h"
#include "net/proof_values.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/keys.h"

namespace vyr::net {
namespace {

using testing::key_of;
using testing::nonce_of;
using testing::secret;

// Both sides' inputs for one exchange between the keys 1 (dialer) and 2 (acceptor).
std::vector<SubnetProofInputs> inputs_of(const std::vector<SubnetSecret>& list,
                                         const std::vector<std::string>& names) {
  auto inputs = proof_inputs_for(names, name_index_of(list), key_of(1), key_of(2), nonce_of(0xd1),
                                 nonce_of(0xa2));
  EXPECT_TRUE(inputs);
  // A missing name fails the check above and gives an empty vector, so callers that take element 0
  // must name only subnets that are in the list.
  return inputs ? std::move(*inputs) : std::vector<SubnetProofInputs>{};
}

TEST(GenNonce, FreshEveryTime) {
  EXPECT_NE(gen_nonce(), gen_nonce());
}

TEST(ProofInputsFor, InNameOrderWithPreviousOnlyWhenKept) {
  const std::vector<SubnetSecret> list = {secret("a", 1, 5, PreviousSeed{Bytes(20, 9), 4}),
                                          secret("b", 2, 3)};
  // The names are in the reverse order of the list, so the checks show that the inputs follow the
  // names and not the list.
  const std::vector<std::string> names = {"b", "a"};
  const auto inputs = inputs_of(list, names);
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].name, "b");
  EXPECT_EQ(inputs[0].current.epoch, 3u);
  EXPECT_FALSE(inputs[0].previous);
  EXPECT_EQ(inputs[1].name, "a");
  // The expected key is worked out from the seed, the name and the epoch: the 1 given to secret
  // stands for a seed of 20 bytes of value 1.
  EXPECT_EQ(inputs[1].current.mesh_key, mesh_key(Bytes(20, 1), "a", 5));
  ASSERT_TRUE(inputs[1].previous);
  EXPECT_EQ(inputs[1].previous->epoch, 4u);
  EXPECT_EQ(inputs[1].previous->mesh_key, mesh_key(Bytes(20, 9), "a", 4));
  // The previous record carries a context of its own, with the same keys and nonces as the
  // exchange.
  EXPECT_EQ(inputs[1].previous->context.dialer_key, key_of(1));
  EXPECT_EQ(inputs[1].previous->context.acceptor_nonce, nonce_of(0xa2));
}

TEST(ProofInputsFor, NoneWhenANameIsMissing) {
  const std::vector<std::string> names = {"a", "x"};
  // The list holds a but not x, and one missing name gives none for the whole call, not a shorter
  // list.
  EXPECT_FALSE(proof_inputs_for(names, name_index_of(std::vector{secret("a", 1, 1)}), key_of(1),
                                key_of(2), nonce_of(1), nonce_of(2)));
}

TEST(ProofsMessageFor, CurrentThenPreviousUnderTheOwnRole) {
  const auto inputs = inputs_of({secret("a", 1, 5, PreviousSeed{Bytes(20, 9), 4})}, {"a"});
  const auto entries = proofs_message_for(inputs[0], SeedProofRole::Acceptor);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].epoch, 5u);
  // The role goes into the proof, so the entries equal only proofs worked out for the acceptor.
  EXPECT_EQ(entries[0].proof, seed_proof(inputs[0].current.context, inputs[0].current.mesh_key,
                                         SeedProofRole::Acceptor));
  EXPECT_EQ(entries[1].epoch, 4u);
  EXPECT_EQ(entries[1].proof, seed_proof(inputs[0].previous->context, inputs[0].previous->mesh_key,
                                         SeedProofRole::Acceptor));
}

TEST(MatchCurrentAndPrevious, Table) {
  // Our side holds "a" at epoch 5 (seed 1) with the previous seed 9 at epoch 4.
  const auto ours = inputs_of({secret("a", 1, 5, PreviousSeed{Bytes(20, 9), 4})}, {"a"});
  // Builds what a peer holding this secret would send as the dialer. There is one name, so element
  // 0 is its input.
  auto peer_proofs = [](const SubnetSecret& s) {
    return proofs_message_for(inputs_of({s}, {s.name})[0], SeedProofRole::Dialer);
  };
  auto swapped = [](std::vector<ProofEntry> e) {
    std::reverse(e.begin(), e.end());
    return e;
  };
  // Only the label changes; the proof inside still belongs to the epoch it was made for.
  auto relabelled = [](std::vector<ProofEntry> e, std::uint64_t epoch) {
    for (ProofEntry& x : e) x.epoch = epoch;
    return e;
  };
  struct Case {
    const char* name;
    std::vector<ProofEntry> peer;
    SeedProofRole peer_role;
    // The two flags are current, then previous. For example, a peer with seed 9 at epoch 4 sends
    // one entry that equals our previous record and not our current one, which gives false, true.
    ProofMatch expected;
  };
  const Case cases[] = {
      {"same seed and epoch", peer_proofs(secret("a", 1, 5)), SeedProofRole::Dialer, {true, false}},
      {"peer lags on our previous seed",
       peer_proofs(secret("a", 9, 4)),
       SeedProofRole::Dialer,
       {false, true}},
      {"peer proves both",
       peer_proofs(secret("a", 1, 5, PreviousSeed{Bytes(20, 9), 4})),
       SeedProofRole::Dialer,
       {true, true}},
      {"entry order does not matter",
       swapped(peer_proofs(secret("a", 1, 5, PreviousSeed{Bytes(20, 9), 4}))),
       SeedProofRole::Dialer,
       {true, true}},
      {"same seed under another epoch",
       peer_proofs(secret("a", 1, 6)),
       SeedProofRole::Dialer,
       {false, false}},
      {"right proof, wrong epoch label",
       relabelled(peer_proofs(secret("a", 1, 5)), 6),
       SeedProofRole::Dialer,
       {false, false}},
      {"checked under the wrong role",
       peer_proofs(secret("a", 1, 5)),
       SeedProofRole::Acceptor,
       {false, false}},
      {"no entries", {}, SeedProofRole::Dialer, {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(match_current_and_previous(ours[0], c.peer, c.peer_role), c.expected);
  }
}

TEST(ClassifyDecision, Table) {
  using enum MemberPolicy;
  using enum ProofDecision;
  struct Case {
    MemberPolicy policy;
    bool current;
    bool previous;
    ProofDecision expected;
  };
  // Refuse drops the peer whatever it proved. Otherwise a current match verifies it, with or
  // without a previous one, and a previous match alone counts only under Accept, as lagging.
  const Case cases[] = {
      {Accept, true, false, Verified},      {Accept, true, true, Verified},
      {Accept, false, true, Lagging},       {Accept, false, false, Dropped},
      {Refuse, true, true, Dropped},        {Refuse, true, false, Dropped},
      {Refuse, false, true, Dropped},       {Refuse, false, false, Dropped},
      {CurrentOnly, true, false, Verified}, {CurrentOnly, true, true, Verified},
      {CurrentOnly, false, true, Dropped},  {CurrentOnly, false, false, Dropped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.policy) << c.current << c.previous);
    EXPECT_EQ(classify_decision(c.current, c.previous, c.policy), c.expected);
  }
}

TEST(PolicyKindOf, AcceptWithoutHooksOrWithoutAPolicyCallback) {
  EXPECT_EQ(policy_kind_of(nullptr, "a", "k"), MemberPolicy::Accept);
  MeshSyncHooks hooks;
  // The hooks exist here but the callback is empty, and that has to be noticed before it is
  // called, since calling an empty std::function throws.
  EXPECT_EQ(policy_kind_of(&hooks, "a", "k"), MemberPolicy::Accept);
  hooks.member_policy = [](std::string_view subnet, std::string_view key) {
    return subnet == "a" && key == "k" ? MemberPolicy::CurrentOnly : MemberPolicy::Refuse;
  };
  EXPECT_EQ(policy_kind_of(&hooks, "a", "k"), MemberPolicy::CurrentOnly);
  EXPECT_EQ(policy_kind_of(&hooks, "a", "j"), MemberPolicy::Refuse);
}

TEST(ClassifyProofs, SortsEachSubnetAndAsksThePolicyForEveryOne) {
  // Ours: a (current 1@5), b (current 2@3, previous 8@2), c (3@1), d (4@1).
  const std::vector<SubnetSecret> ours = {secret("a", 1, 5),
                                          secret("b", 2, 3, PreviousSeed{Bytes(20, 8), 2}),
                                          secret("c", 3, 1), secret("d", 4, 1)};
  const auto inputs = inputs_of(ours, {"a", "b", "c", "d"});
  // The proofs are made for the acceptor, the same role that is given to classify_proofs below;
  // another role would make every match fail.
  auto proofs_of = [](const SubnetSecret& s) {
    return proofs_message_for(inputs_of({s}, {s.name})[0], SeedProofRole::Acceptor);
  };
  // The lists go by position: the first holds the proofs for the first input, a, and so on.
  const std::vector<std::vector<ProofEntry>> peer = {
      proofs_of(secret("a", 1, 5)),  // verified
      proofs_of(secret("b", 8, 2)),  // lagging
      proofs_of(secret("c", 7, 1)),  // another seed: dropped
      proofs_of(secret("d", 4, 1)),  // refused by the policy below
  };
  std::vector<std::string> asked;
  MeshSyncHooks hooks;
  hooks.member_policy = [&](std::string_view subnet, std::string_view key) {
    asked.push_back(std::string(subnet) + "/" + std::string(key));
    // The proof for d is good, so only this refusal keeps it out of the verified set.
    return subnet == "d" ? MemberPolicy::Refuse : MemberPolicy::Accept;
  };
  const auto result = classify_proofs(inputs, peer, SeedProofRole::Acceptor, "pk", &hooks);
  EXPECT_EQ(result.verified, SubnetSet{"a"});
  EXPECT_EQ(result.lagging, std::vector<std::string>{"b"});
  // The policy was asked once for each subnet in input order, even for c, whose proof does not
  // match.
  EXPECT_EQ(asked, (std::vector<std::string>{"a/pk", "b/pk", "c/pk", "d/pk"}));
  // The lagging b proves membership but is not in the returned set, which holds verified names
  // only.
  EXPECT_EQ(seedproof_result(result), SubnetSet{"a"});

  const auto unhooked = classify_proofs(inputs, peer, SeedProofRole::Acceptor, "pk", nullptr);
  // Without hooks nobody refuses d, so it joins a; c is still missing because its seed differs.
  EXPECT_EQ(unhooked.verified, (SubnetSet{"a", "d"}));
}

TEST(SeedproofResult, NoneOnlyWhenNothingIsProven) {
  // The braces give lagging first, then verified. Both empty means no proof at all, and only that
  // gives none; a lagging x beside a verified y gives {y}.
  EXPECT_EQ(seedproof_result({}), std::nullopt);
  EXPECT_EQ(seedproof_result({{"x"}, {}}), SubnetSet{});  // a lagging peer is still a member
  EXPECT_EQ(seedproof_result({{"x"}, {"y"}}), SubnetSet{"y"});
}

}  // namespace
}  // namespace vyr::net
