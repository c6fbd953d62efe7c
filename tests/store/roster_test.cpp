/*
 * Checks the roster, which holds a list of members and a list of tombstones. The in-memory tests
 * cover the merge rules: upsert goes by lease epoch, put replaces regardless, and tombstones are
 * only recorded. The file tests cover which texts load and the exact bytes that are saved. Loading
 * is all or nothing, so one bad entry leaves both lists empty instead of dropping that entry
 * alone. load and save find their file through VYR_HOME, while load_from takes a path.
 */
#include "store/roster.h"

#include <gtest/gtest.h>

#include "store_fixture.h"
#include "support/scratch_dir.h"

namespace vyr::store {
namespace {

using testing::EnvGuard;
using testing::mode_of;
using testing::read_bytes;
using testing::write_bytes;
using vyr::testing::ScratchDir;

// Takes the subnet before the key, although RosterEntry starts with the key. Both are strings, so
// a swap would still compile. The fixed text "label" is relied on by the upsert test.
RosterEntry entry(std::string subnet, std::string key, std::uint64_t epoch,
                  std::string last_seen = "1") {
  return RosterEntry{std::move(key), std::move(subnet),    "label", "mid",
                     std::nullopt,   std::move(last_seen), epoch};
}

TEST(RosterStore, FilesThatLoadEmpty) {
  // The member array of six stops at last_seen and so lacks lease_epoch, which is the seventh.
  // Keys may not repeat within a member or a tombstone, even when both values are text.
  const std::pair<const char*, std::string> cases[] = {
      {"not JSON", "{"},
      {"member without last_seen",
       R"({"members":[{"pubkey_hex":"k","subnet":"s","label":"","machine_id":"",)"
       R"("lease_epoch":1}]})"},
      {"lease_epoch as a string",
       R"({"members":[{"pubkey_hex":"k","subnet":"s","label":"","machine_id":"",)"
       R"("last_seen":"1","lease_epoch":"1"}]})"},
      {"member key twice",
       R"({"members":[{"pubkey_hex":"k","subnet":"s","label":"","machine_id":"","label":"x",)"
       R"("last_seen":"1","lease_epoch":1}]})"},
      {"tombstone key twice",
       R"({"tombstones":[{"pubkey_hex":"k","subnet":"s","stamp":"1","stamp":"2"}]})"},
      {"tombstone without stamp", R"({"tombstones":[{"pubkey_hex":"k","subnet":"s"}]})"},
      {"member array of six", R"([[["k","s","","",null,"1"]]])"},
      {"three lists", "[[],[],[]]"},
      {"members not a list", R"({"members":{}})"},
  };
  ScratchDir dir;
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    write_bytes(dir / "roster.json", text);
    RosterStore store = RosterStore::load_from(dir / "roster.json");
    EXPECT_TRUE(store.members.empty());
    EXPECT_TRUE(store.tombstones.empty());
  }
}

TEST(RosterStore, FilesThatLoad) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t members;
    std::size_t tombstones;
  };
  // In array form the outer list holds members and then tombstones, and the second may be left
  // out. A member has seven elements in field order and a tombstone three. An address is free-form
  // JSON, so a repeated key inside it is accepted, unlike one in the member itself.
  const Case cases[] = {
      {"empty object", "{}", 0, 0},
      {"address repeated inside keeps the last value",
       R"({"members":[{"pubkey_hex":"k","subnet":"s","label":"","machine_id":"",)"
       R"("address":{"ip":"a","ip":"b"},"last_seen":"1","lease_epoch":1}]})",
       1, 0},
      {"array forms", R"([[["k","s","l","m",null,"1",2]],[["k","s","x"]]])", 1, 1},
      {"members only as an array", R"([[["k","s","l","m",{"a":1},"1",2]]])", 1, 0},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(dir / "roster.json", c.text);
    RosterStore store = RosterStore::load_from(dir / "roster.json");
    EXPECT_EQ(store.members.size(), c.members);
    EXPECT_EQ(store.tombstones.size(), c.tombstones);
  }
}

// Only a strictly greater epoch replaces a member. An equal one changes nothing, so sending the
// same lease again does not refresh last_seen.
TEST(RosterStore, UpsertByLeaseEpoch) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> stored;  // none: no member of that key yet
    std::uint64_t incoming;
    UpsertOutcome outcome;
    std::uint64_t kept_epoch;
  };
  // At the largest value, a check written as stored + 1 <= incoming would wrap to 0 and replace
  // the member by mistake.
  const std::uint64_t kMax = UINT64_MAX;
  const Case cases[] = {
      {"absent", std::nullopt, 4, UpsertOutcome::Added, 4},
      {"greater", 4, 5, UpsertOutcome::Replaced, 5},
      {"equal", 4, 4, UpsertOutcome::Kept, 4},
      {"smaller", 4, 3, UpsertOutcome::Kept, 4},
      {"largest stored", kMax, kMax, UpsertOutcome::Kept, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RosterStore store;
    // Neighbours go on both sides so that a change of place would show. With a stored member the
    // list is k0, k, k9 and stays that way; without one it is k0, k9 and the new member is
    // appended as the third.
    store.members.push_back(entry("other", "k0", 1));
    if (c.stored) {
      RosterEntry old = entry("s", "k", *c.stored, "old-seen");
      // Only the stored member has an address, which shows whether an outcome mixes fields of the
      // two entries.
      old.address = Json{{"ip", "10.0.0.1"}};
      store.members.push_back(old);
    }
    store.members.push_back(entry("s", "k9", 1));
    RosterEntry incoming = entry("s", "k", c.incoming, "new-seen");
    incoming.label = "new-label";
    EXPECT_EQ(store.upsert(incoming), c.outcome);
    ASSERT_EQ(store.members.size(), 3u);
    // The member keeps its place in the list.
    const RosterEntry& member = c.stored ? store.members[1] : store.members[2];
    EXPECT_EQ(member.lease_epoch, c.kept_epoch);
    // Kept means no field was taken from the incoming entry. Otherwise the whole entry is taken
    // over, and the old address goes with it.
    if (c.outcome == UpsertOutcome::Kept) {
      EXPECT_EQ(member.last_seen, "old-seen");
      EXPECT_EQ(member.label, "label");
      EXPECT_TRUE(member.address);
    } else {
      EXPECT_EQ(member, incoming);
    }
  }
}

// The same key in two subnets makes two members, and "K" differs from "k" even though the field is
// named as hex.
TEST(RosterStore, KeysAreSubnetAndPubkeyExactly) {
  RosterStore store;
  EXPECT_EQ(store.upsert(entry("a", "k", 1)), UpsertOutcome::Added);
  EXPECT_EQ(store.upsert(entry("b", "k", 1)), UpsertOutcome::Added);
  EXPECT_EQ(store.upsert(entry("a", "K", 1)), UpsertOutcome::Added);
  EXPECT_EQ(store.members.size(), 3u);
  // With two members of one key (a file may hold them), only the first changes.
  store.members.push_back(entry("a", "k", 1, "second"));
  // The duplicate was pushed straight into the list, past upsert, and sits at index 3. The search
  // stops at the match at index 0.
  EXPECT_EQ(store.upsert(entry("a", "k", 2, "new")), UpsertOutcome::Replaced);
  EXPECT_EQ(store.members[0].last_seen, "new");
  EXPECT_EQ(store.members[3].last_seen, "second");
}

// The epoch drops from 9 to 1 here, which upsert would have refused.
TEST(RosterStore, PutReplacesWhateverTheEpochs) {
  RosterStore store;
  store.members.push_back(entry("s", "k", 9));
  store.put("s", "k", "me", "mid2", Json{{"relay", "r"}}, "5", 1);
  ASSERT_EQ(store.members.size(), 1u);
  EXPECT_EQ(store.members[0].lease_epoch, 1u);
  EXPECT_EQ(store.members[0].label, "me");
  // A key that is not in the list yet is appended.
  store.put("s", "k2", "", "", std::nullopt, "5", 0);
  EXPECT_EQ(store.members.size(), 2u);
}

// A repeated tombstone for the same subnet and key is ignored, so the stamp stays that of the
// first call.
TEST(RosterStore, TombstonesKeepTheFirstStampAndRemoveNoMember) {
  RosterStore store;
  store.members.push_back(entry("s", "k", 1));
  store.add_tombstone("s", "k", "first");
  store.add_tombstone("s", "k", "second");
  store.add_tombstone("t", "k", "other subnet");
  ASSERT_EQ(store.tombstones.size(), 2u);
  EXPECT_EQ(store.tombstones[0].stamp, "first");
  EXPECT_TRUE(store.is_tombstoned("s", "k"));
  EXPECT_FALSE(store.is_tombstoned("s", "K"));
  EXPECT_EQ(store.members.size(), 1u);
  // A tombstone does not hold back upsert either, so a caller who wants to keep such a key out has
  // to ask is_tombstoned first.
  EXPECT_EQ(store.upsert(entry("s", "k", 2)), UpsertOutcome::Replaced);
}

TEST(RosterStore, SavesIndentedWithKeysInOrderAndAddressesAsRead) {
  ScratchDir dir;
  EnvGuard env;
  env.set("VYR_HOME", dir.path().string());
  // With no file there yet, load gives an empty store, and save makes the identity folder as well
  // as the file.
  RosterStore empty = RosterStore::load();
  ASSERT_TRUE(empty.save());
  const Path file = dir / "identity" / "roster.json";
  EXPECT_EQ(read_bytes(file), "{\n  \"members\": [],\n  \"tombstones\": []\n}");
  EXPECT_EQ(mode_of(file), 0600u);

  // The input has its keys out of order, an unknown key and one address that is null. Saving must
  // reorder the defined keys and drop the other two.
  write_bytes(file, R"({"tombstones":[{"stamp":"9","subnet":"s","pubkey_hex":"t"}],)"
                    R"("members":[{"lease_epoch":2,"address":{"z":1,"a":[1.5,null]},)"
                    R"("last_seen":"7","machine_id":"m","label":"l","subnet":"s",)"
                    R"("pubkey_hex":"k","unknown":true},)"
                    R"({"pubkey_hex":"k2","subnet":"s","label":"","machine_id":"",)"
                    R"("address":null,"last_seen":"1","lease_epoch":0}]})");
  RosterStore store = RosterStore::load();
  ASSERT_EQ(store.members.size(), 2u);
  ASSERT_TRUE(store.save());
  // The indentation inside this literal is part of the expected bytes and must not be reformatted,
  // and there is no newline after the last brace. Within the address "z" stays ahead of "a",
  // because its members keep the order they were read in.
  EXPECT_EQ(read_bytes(file), R"({
  "members": [
    {
      "pubkey_hex": "k",
      "subnet": "s",
      "label": "l",
      "machine_id": "m",
      "address": {
        "z": 1,
        "a": [
          1.5,
          null
        ]
      },
      "last_seen": "7",
      "lease_epoch": 2
    },
    {
      "pubkey_hex": "k2",
      "subnet": "s",
      "label": "",
      "machine_id": "",
      "last_seen": "1",
      "lease_epoch": 0
    }
  ],
  "tombstones": [
    {
      "pubkey_hex": "t",
      "subnet": "s",
      "stamp": "9"
    }
  ]
})");
}

// Without a home folder save has no path to write to. Its error text is the home error with
// "roster store io: " put in front.
TEST(RosterStore, SaveErrorText) {
  EnvGuard env;
  env.set("VYR_HOME", std::nullopt);
  env.set("LOCALAPPDATA", std::nullopt);
  env.set("USERPROFILE", std::nullopt);
  auto saved = RosterStore{}.save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(),
            "roster store io: LOCALAPPDATA or USERPROFILE must be set on Windows");
}

}  // namespace
}  // namespace vyr::store
