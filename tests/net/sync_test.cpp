/*
 * Pins down the bytes the sync codecs write and the bodies their decoders refuse, then checks the
 * helpers that choose which roster rows and seeds to keep. Expected bodies are put together field
 * by field and compared with the encoder's output, so a moved, added or missing field shows as a
 * mismatch. Each refusal table lists damaged bodies and ends by decoding an intact one, which
 * shows that the damage is what the decoder objects to.
 */
#include "net/sync.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/test_bytes.h"
#include "support/bytes.h"

namespace vyr::net {
namespace {

using testing::bytes_of;

// Joins the parts with nothing between them, so counts and lengths have to be passed as parts of
// their own.
Bytes cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes u32(std::uint32_t v) {
  Bytes out;
  put_u32(out, v);
  return out;
}

Bytes u64(std::uint64_t v) {
  Bytes out;
  put_u64(out, v);
  return out;
}

Bytes text(std::string_view s) {
  Bytes out;
  put_field(out, s);
  return out;
}

// Takes the subnet before the key, while `RosterEntry` and the encoded row have the key first. The
// fixed values are the same as in `one_member_with_address`, which lets tests compare the two;
// change them together.
store::RosterEntry member(std::string subnet, std::string key, std::optional<Json> address) {
  return store::RosterEntry{std::move(key),     std::move(subnet), "desk", "m1",
                            std::move(address), "1700000000",      9};
}

// One member of "home" whose address field is `address`, then no tombstones.
Bytes one_member_with_address(const Bytes& address) {
  // `address` is inserted as it stands, so the caller passes the whole field: `u32(0)` for no
  // address, or `text(...)` for a JSON text, broken or not.
  return cat({u32(1), text("k"), text("home"), text("desk"), text("m1"), address,
              text("1700000000"), u64(9), u32(0)});
}

TEST(RosterSnapshotCodec, EmptySnapshotIsEightZeroBytes) {
  const Bytes body = encode_roster_snapshot({}, {});
  // Two 32-bit counts of zero, one for members and one for tombstones: 4 + 4 = 8 bytes.
  EXPECT_EQ(body, Bytes(8, 0));
  auto decoded = decode_roster_snapshot(body);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->members.empty());
  EXPECT_TRUE(decoded->tombstones.empty());
}

TEST(RosterSnapshotCodec, LayoutIsFieldByFieldInTableOrder) {
  const std::vector<store::RosterEntry> members = {
      member("home", "k", Json::parse(R"({"id":"ab","addrs":[]})"))};
  const std::vector<store::Tombstone> tombstones = {{"t", "home", "42"}};
  // The address is expected with "id" before "addrs", as it was parsed, so a JSON type that sorts
  // its keys would fail here. The `u32(1)` after the epoch is the tombstone count.
  const Bytes expected = cat({u32(1), text("k"), text("home"), text("desk"), text("m1"),
                              text(R"({"id":"ab","addrs":[]})"), text("1700000000"), u64(9), u32(1),
                              text("t"), text("home"), text("42")});
  EXPECT_EQ(encode_roster_snapshot(members, tombstones), expected);
}

TEST(RosterSnapshotCodec, AbsentAndNullAddressesStayApart) {
  const std::vector<store::RosterEntry> members = {
      member("home", "a", std::nullopt),
      member("home", "b", Json(nullptr)),
      member("work", "c", Json::parse(R"({"id":"ff","addrs":[{"ip":"::1","port":7}]})")),
  };
  const Bytes body = encode_roster_snapshot(members, {});
  // An absent address is a bare zero, while a JSON null is written as the text `null`. If both
  // were written alike, the decoder could not return `nullopt` for one and a null value for the
  // other.
  EXPECT_EQ(one_member_with_address(u32(0)),
            encode_roster_snapshot(std::vector{member("home", "k", std::nullopt)}, {}));
  EXPECT_EQ(one_member_with_address(text("null")),
            encode_roster_snapshot(std::vector{member("home", "k", Json(nullptr))}, {}));
  auto decoded = decode_roster_snapshot(body);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->members.size(), 3u);
  EXPECT_FALSE(decoded->members[0].address.has_value());
  ASSERT_TRUE(decoded->members[1].address.has_value());
  EXPECT_TRUE(decoded->members[1].address->is_null());
  EXPECT_EQ(decoded->members, members);
}

TEST(RosterSnapshotCodec, RoundTripsTextsOfEveryKind) {
  // Covers the extremes: every text empty with epoch 0, then non-ASCII texts with the largest
  // 64-bit epoch, 18446744073709551615.
  const std::vector<store::RosterEntry> members = {
      store::RosterEntry{"", "", "", "", std::nullopt, "", 0},
      store::RosterEntry{"ключ", "home", "wörk desk", "m", Json::parse("[1,2.5,\"x\"]"), "1",
                         ~std::uint64_t{0}},
  };
  const std::vector<store::Tombstone> tombstones = {{"", "", ""}, {"k", "home", "stamp"}};
  auto decoded = decode_roster_snapshot(encode_roster_snapshot(members, tombstones));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->members, members);
  EXPECT_EQ(decoded->tombstones, tombstones);
}

TEST(RosterSnapshotCodec, RefusalTable) {
  // The starting point for several cases and the control at the end; `{}` is a complete JSON
  // value, whereas the lone `{` in the table is not.
  const Bytes good = one_member_with_address(text("{}"));
  Bytes trailing = good;
  trailing.push_back(0);
  struct Case {
    const char* name;
    Bytes body;
  };
  // The two huge counts claim 4294967295 rows with four bytes or none behind them, so a decoder
  // that set aside room for the count before reading could fail here with an allocation error
  // instead of a refusal. "member count only" lacks the tombstone count, which is required even
  // when it is zero.
  const Case cases[] = {
      {"empty body", {}},
      {"member count only", u32(0)},
      {"three count bytes", {0, 0, 0}},
      {"trailing byte", trailing},
      {"address not JSON", one_member_with_address(text("{"))},
      {"address two JSON values", one_member_with_address(text("1 2"))},
      {"address with a byte-order mark", one_member_with_address(text("\xef\xbb\xbfnull"))},
      {"address not UTF-8 inside a string", one_member_with_address(text("\"\xc3\x28\""))},
      {"label not UTF-8", cat({u32(1), text("k"), text("home"), text("\xc3\x28"), text("m1"),
                               u32(0), text("1"), u64(9), u32(0)})},
      {"tombstone stamp not UTF-8", cat({u32(0), u32(1), text("k"), text("home"), text("\xff")})},
      {"member count beyond the body", cat({u32(2), good})},
      {"huge member count", cat({u32(0xffffffff), u32(0)})},
      {"huge tombstone count", cat({u32(0), u32(0xffffffff)})},
      {"field length beyond the body", cat({u32(1), u32(1000), bytes_of("k")})},
      {"lease epoch cut short", cat({u32(1),
                                     text("k"),
                                     text("home"),
                                     text("desk"),
                                     text("m1"),
                                     u32(0),
                                     text("1"),
                                     {0, 0, 0}})},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message. `EXPECT_FALSE` lets the loop go on, so one run shows
    // all the cases that fail.
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_roster_snapshot(c.body).has_value());
  }
  EXPECT_TRUE(decode_roster_snapshot(good).has_value());
}

TEST(EntryListCodec, EmptyListIsFourZeroBytes) {
  // This list has a single count, hence four bytes where the empty roster snapshot has eight.
  EXPECT_EQ(encode_entry_list({}), Bytes(4, 0));
  auto decoded = decode_entry_list(Bytes(4, 0));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->empty());
}

TEST(EntryListCodec, LayoutAndRoundTrip) {
  const std::vector<SeedUpdateEntry> entries = {
      {"home", Bytes{0xff, 0x00, 0xc3}, 7},  // a seed is not text
      {"", {}, 0},                           // an empty seed is carried as it is
      {"wörk", Bytes(20, 0x5e), ~std::uint64_t{0}},
  };
  const Bytes body = encode_entry_list(entries);
  // After the count of 3, each entry is its name, the seed's length, the seed's raw bytes and a
  // 64-bit epoch. The first seed holds a zero byte and is not valid UTF-8, so treating it as text
  // would damage or refuse it.
  EXPECT_EQ(body, cat({u32(3),
                       text("home"),
                       u32(3),
                       {0xff, 0x00, 0xc3},
                       u64(7),
                       text(""),
                       u32(0),
                       u64(0),
                       text("wörk"),
                       u32(20),
                       Bytes(20, 0x5e),
                       u64(~std::uint64_t{0})}));
  auto decoded = decode_entry_list(body);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, entries);
}

TEST(EntryListCodec, RefusalTable) {
  const Bytes good = cat({u32(1), text("home"), u32(1), {9}, u64(3)});
  Bytes trailing = good;
  trailing.push_back(0);
  struct Case {
    const char* name;
    Bytes body;
  };
  // The bytes c0 af are an overlong UTF-8 form of "/", which a check of the bit patterns alone
  // would let through. The cut epoch has seven of its eight bytes, and the seed that claims 50
  // bytes has one.
  const Case cases[] = {
      {"empty body", {}},
      {"trailing byte", trailing},
      {"name not UTF-8", cat({u32(1), text("\xc0\xaf"), u32(0), u64(3)})},
      {"epoch cut short", cat({u32(1), text("home"), u32(1), {9}, {0, 0, 0, 0, 0, 0, 3}})},
      {"seed longer than the body", cat({u32(1), text("home"), u32(50), {9}})},
      {"count beyond the body", cat({u32(2), text("home"), u32(1), {9}, u64(3)})},
      {"huge count", u32(0xffffffff)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_entry_list(c.body).has_value());
  }
  EXPECT_TRUE(decode_entry_list(good).has_value());
}

// The seed is one byte repeated 20 times, so a seed taken from the wrong record is easy to spot.
SubnetSecret secret(std::string name, std::uint8_t seed_byte, std::uint64_t epoch) {
  return SubnetSecret{std::move(name), Bytes(20, seed_byte), std::nullopt, epoch};
}

TEST(NameIndex, LaterRecordOfANameWins) {
  const std::vector<SubnetSecret> list = {secret("home", 1, 1), secret("work", 2, 1),
                                          secret("home", 3, 4)};
  const NameIndex index = name_index_of(list);
  // Three records but two names: the "home" record with epoch 4 has replaced the one with epoch 1.
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at("home"), list[2]);
}

TEST(EntryListOf, CurrentSeedOfEachLaggingNameInOrderSkippingUnknownOnes) {
  const NameIndex index = name_index_of(std::vector{secret("a", 1, 5), secret("b", 2, 6)});
  const std::vector<std::string> lagging = {"b", "zzz", "a"};
  // The order is that of `lagging`, b before a, not that of the index; "zzz" has no record and
  // leaves no entry behind.
  const std::vector<SeedUpdateEntry> expected = {{"b", Bytes(20, 2), 6}, {"a", Bytes(20, 1), 5}};
  EXPECT_EQ(entry_list_of(lagging, index), expected);
}

TEST(SyncFilters, RosterKeptForProvenSubnetsAndSeedsForVerifiedOnes) {
  const SubnetSet verified = {"a"};
  const std::vector<std::string> lagging = {"b"};
  const SubnetSet proven = proven_subnets(verified, lagging);
  // Verified and lagging names together count as proven: {a} and {b} give {a, b}.
  EXPECT_EQ(proven, (SubnetSet{"a", "b"}));

  RosterSnapshot received{
      {member("a", "1", std::nullopt), member("c", "2", std::nullopt),
       member("b", "3", std::nullopt)},
      {{"4", "c", "s"}, {"5", "b", "s"}},
  };
  // Rows of subnet c go from both lists, and the remaining ones keep their order.
  const RosterSnapshot kept = keep_proven(received, proven);
  EXPECT_EQ(kept.members,
            (std::vector{member("a", "1", std::nullopt), member("b", "3", std::nullopt)}));
  EXPECT_EQ(kept.tombstones, (std::vector<store::Tombstone>{{"5", "b", "s"}}));

  const std::vector<SeedUpdateEntry> updates = {{"b", {1}, 2}, {"a", {3}, 4}, {"c", {5}, 6}};
  // The seed filter is narrower than the roster filter: b is proven but only lagging, so its seed
  // is dropped although its roster row was kept above.
  EXPECT_EQ(keep_verified(updates, verified), (std::vector<SeedUpdateEntry>{{"a", {3}, 4}}));
}

}  // namespace
}  // namespace vyr::net
