/*
 * Exercises the link between the identity files and mesh sync: the provider that turns stored
 * subnets into secrets to prove, and the hooks that send, judge and merge seeds and rosters. A
 * test writes the JSON files, calls the provider or a hook on their paths, then checks the answer
 * or reads the files back. State therefore passes between the steps through the files, and what a
 * hook accepts must be saved before it returns.
 */
#include "net/membership.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/roster.h"
#include "store/storelock.h"
#include "store/subnet.h"
#include "support/scratch_dir.h"

namespace vyr::net {
namespace {

using vyr::testing::ScratchDir;

constexpr std::string_view kOwnKey = "00aa";

// A seed is one byte repeated, so record("a", 1, 5) holds the seed that the expectations write as
// Bytes(20, 1).
std::string seed_hex(std::uint8_t byte) {
  return store::seed_hex_of(Bytes(store::kSeedLen, byte));
}

// The creation time is fixed because whole records are compared: an accepted seed update must
// leave it as it was. Without prev_byte the record has no previous seed.
store::SubnetRecord record(std::string name, std::uint8_t seed_byte, std::uint64_t epoch,
                           std::optional<std::uint8_t> prev_byte = std::nullopt) {
  store::SubnetRecord r{.name = std::move(name), .seed_hex = seed_hex(seed_byte), .epoch = epoch};
  if (prev_byte) r.prev_seed_hex = seed_hex(*prev_byte);
  r.created = "1700000000";
  return r;
}

// Only subnet, key and lease vary, so two entries that agree in these are equal. The subnet comes
// first here, but RosterEntry itself takes the key first.
store::RosterEntry member(std::string subnet, std::string key, std::uint64_t lease) {
  return store::RosterEntry{std::move(key), std::move(subnet), "desk", "m", std::nullopt, "1",
                            lease};
}

// Holds one scratch folder for the two files of a test. The write helpers return nothing because
// ASSERT_TRUE needs a void function; the read helpers load the file anew on each call, so they
// show what was saved.
class StoreSync : public ::testing::Test {
 protected:
  void write_subnets(std::vector<store::SubnetRecord> records) {
    ASSERT_TRUE(store::SubnetStore{std::move(records)}.save_to(subnet_file()));
  }
  void write_roster(store::RosterStore roster) { ASSERT_TRUE(roster.save_to(roster_file())); }
  store::Path subnet_file() const { return dir_ / "subnet.json"; }
  store::Path roster_file() const { return dir_ / "roster.json"; }
  MeshSyncHooks hooks() const {
    // The source test expects the label "me" and the lease epoch 4 from here in this host's own
    // entry.
    return store_sync_hooks({subnet_file(), roster_file(), std::string(kOwnKey), "me", "mid", 4});
  }
  std::vector<store::SubnetRecord> subnets() const {
    return store::SubnetStore::load_from(subnet_file()).subnets;
  }
  store::RosterStore roster() const { return store::RosterStore::load_from(roster_file()); }

 private:
  ScratchDir dir_;
};

TEST_F(StoreSync, ProviderReportsThePreviousSeedOneEpochBelowAndNoneAtEpochZero) {
  write_subnets({record("a", 1, 5, 9), record("b", 2, 0, 8), record("c", 3, 7)});
  // The epoch of a previous seed is not stored but derived: 5 - 1 = 4 for "a". "b" has a previous
  // seed on file, but nothing lies below epoch 0, so it is left out instead of wrapping round.
  const std::vector<SubnetSecret> expected = {
      {"a", Bytes(20, 1), PreviousSeed{Bytes(20, 9), 4}, 5},
      {"b", Bytes(20, 2), std::nullopt, 0},
      {"c", Bytes(20, 3), std::nullopt, 7},
  };
  EXPECT_EQ(store_membership(subnet_file())(), expected);
}

TEST_F(StoreSync, ProviderLeavesOutASeedThatIsNotHex) {
  store::SubnetRecord bad = record("bad", 1, 1);
  bad.seed_hex = "zz";
  store::SubnetRecord bad_prev = record("c", 3, 2);
  bad_prev.prev_seed_hex = "xyz";
  write_subnets({bad, record("ok", 2, 1), bad_prev});
  const auto secrets = store_membership(subnet_file())();
  // An unreadable current seed drops the whole subnet, while an unreadable previous seed costs "c"
  // only that seed.
  ASSERT_EQ(secrets.size(), 2u);
  EXPECT_EQ(secrets[0].name, "ok");
  EXPECT_EQ(secrets[1].name, "c");
  EXPECT_FALSE(secrets[1].previous);
}

TEST_F(StoreSync, SeedUpdateTable) {
  struct Case {
    const char* name;
    std::string subnet;
    Bytes seed;
    std::uint64_t epoch;
    store::SubnetRecord expected;
  };
  store::SubnetRecord stepped = record("a", 7, 6, 1);  // one step: the old seed is previous
  store::SubnetRecord jumped = record("a", 7, 9);      // epoch 8's seed is unknown: none kept
  // All rows start from seed 1 at epoch 5 with seed 9 as previous. Epoch 6 makes seed 1 the
  // previous one; epoch 9 also takes the new seed but keeps none. The refused rows expect the
  // starting record unchanged, and an unknown subnet is not added.
  const Case cases[] = {
      {"next epoch", "a", Bytes(20, 7), 6, stepped},
      {"epoch jumps", "a", Bytes(20, 7), 9, jumped},
      {"same epoch", "a", Bytes(20, 7), 5, record("a", 1, 5, 9)},
      {"older epoch", "a", Bytes(20, 7), 4, record("a", 1, 5, 9)},
      {"seed of another length", "a", Bytes(19, 7), 6, record("a", 1, 5, 9)},
      {"unknown subnet", "x", Bytes(20, 7), 6, record("a", 1, 5, 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is written again for each row, since an accepted update would change the start of
    // the next.
    write_subnets({record("a", 1, 5, 9)});
    hooks().entry_sink(c.subnet, c.seed, c.epoch);
    EXPECT_EQ(subnets(), std::vector{c.expected});
  }
}

TEST_F(StoreSync, AcceptedUpdateIsProvedAtBothEpochsAfterwards) {
  write_subnets({record("a", 1, 5)});
  // The sink files seed 1 as previous, and the provider then derives its epoch as 6 - 1 = 5.
  hooks().entry_sink("a", Bytes(20, 2), 6);
  const std::vector<SubnetSecret> expected = {
      {"a", Bytes(20, 2), PreviousSeed{Bytes(20, 1), 5}, 6}};
  EXPECT_EQ(store_membership(subnet_file())(), expected);
}

TEST_F(StoreSync, PolicyRefusesATombstonedKeyInThatSubnetOnly) {
  store::RosterStore r;
  r.add_tombstone("a", "bb", "1");
  write_roster(r);
  const MeshSyncHooks h = hooks();
  EXPECT_EQ(h.member_policy("a", "bb"), MemberPolicy::Refuse);
  EXPECT_EQ(h.member_policy("b", "bb"), MemberPolicy::Accept);
  EXPECT_EQ(h.member_policy("a", "cc"), MemberPolicy::Accept);
}

TEST_F(StoreSync, SourceSendsVerifiedSubnetsAndThisHostWithItsAddress) {
  store::RosterStore r;
  r.members = {member("a", "bb", 1), member("b", "cc", 1), member("a", std::string(kOwnKey), 1)};
  r.add_tombstone("a", "dd", "s1");
  r.add_tombstone("b", "ee", "s2");
  write_roster(r);
  const Json addr = Json::parse(R"({"id":"00aa","addrs":[]})");
  // Only "a" is verified, so neither the member nor the tombstone of "b" may be sent.
  const RosterSnapshot sent = hooks().roster_source(SubnetSet{"a"}, addr);
  ASSERT_EQ(sent.members.size(), 2u);
  EXPECT_EQ(sent.members[0], member("a", "bb", 1));
  // The roster already lists this host with lease 1. It must go out once, with the lease and
  // address of now, in place of the stored entry.
  EXPECT_EQ(sent.members[1].pubkey_hex, kOwnKey);
  EXPECT_EQ(sent.members[1].subnet, "a");
  EXPECT_EQ(sent.members[1].label, "me");
  EXPECT_EQ(sent.members[1].lease_epoch, 4u);
  EXPECT_EQ(sent.members[1].address, addr);
  EXPECT_EQ(sent.tombstones, (std::vector<store::Tombstone>{{"dd", "a", "s1"}}));
  EXPECT_TRUE(hooks().roster_source(SubnetSet{}, addr).members.empty());
}

TEST_F(StoreSync, SinkMergesButNeverRevivesAStruckMemberOrRewritesThisHost) {
  store::RosterStore r;
  r.members = {member("a", "bb", 5)};
  r.add_tombstone("a", "dd", "s1");
  write_roster(r);
  // Lease 4 loses to the stored 5, "cc" is new, and "dd" stays out despite its lease of 9 because
  // it is struck. "ff" arrives together with its own tombstone, so tombstones must count against
  // members of the same call. For "dd" the first tombstone, "s1", is kept.
  hooks().roster_sink({member("a", "bb", 4), member("a", "cc", 1), member("a", "dd", 9),
                       member("a", std::string(kOwnKey), 9), member("a", "ff", 1)},
                      {{"ff", "a", "s2"}, {"dd", "a", "s3"}});
  const store::RosterStore after = roster();
  EXPECT_EQ(after.members, (std::vector{member("a", "bb", 5), member("a", "cc", 1)}));
  EXPECT_EQ(after.tombstones,
            (std::vector<store::Tombstone>{{"dd", "a", "s1"}, {"ff", "a", "s2"}}));
}

TEST_F(StoreSync, SinkAndAPairingWriteAtTheSameTimeKeepBothTheirMembers) {
  // Pairing writes the roster under the identity stores' lock; so must the sync sink, or
  // one of two load-change-save runs overwrites the other's member.
  constexpr int kRounds = 50;
  const MeshSyncHooks sync = hooks();
  std::thread syncing([&] {
    for (int i = 0; i < kRounds; ++i)
      sync.roster_sink({member("a", "s" + std::to_string(i), 1)}, {});
  });
  for (int i = 0; i < kRounds; ++i) {
    // The lock covers load, change and save as one step and is released after each round, which
    // lets the two threads interleave.
    std::lock_guard lock(store::identity_store_lock());
    store::RosterStore r = roster();
    r.upsert(member("a", "p" + std::to_string(i), 1));
    EXPECT_TRUE(r.save_to(roster_file()));
  }
  // The roster is read only after the join, when all 100 writes are done. The "s" and "p" prefixes
  // keep the keys apart and tell whose member was lost.
  syncing.join();
  store::RosterStore after = roster();
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_NE(after.find("a", "s" + std::to_string(i)), nullptr) << i;
    EXPECT_NE(after.find("a", "p" + std::to_string(i)), nullptr) << i;
  }
}

}  // namespace
}  // namespace vyr::net
