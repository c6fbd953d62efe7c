/*
 * Checks how the subnet store turns JSON text into records and back, mostly through files in a
 * scratch folder. Load tests write a text and compare the records read from it; an unusable text
 * shows up as an empty store, not as an error. Save tests compare the exact bytes written. Tests
 * that call load() or save() without a path set the environment through EnvGuard first, because
 * the file's place comes from there. The last test saves one file repeatedly, so its steps depend
 * on their order.
 */
#include "store/subnet.h"

#include <array>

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
namespace fs = std::filesystem;

// Bytes count up from `first` and wrap past 255, so seed_of(1) holds 1, 2, 3 and so on. Different
// starts give different seeds, which shows whose seed a record holds.
std::array<std::uint8_t, kSeedLen> seed_of(std::uint8_t first) {
  std::array<std::uint8_t, kSeedLen> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(first + i);
  return seed;
}

constexpr std::string_view kGoodRecord =
    R"({"name":"home","seed_hex":"ab","epoch":3,"created":"17"})";

TEST(SubnetStore, FilesThatLoadEmpty) {
  // A required key that is missing or of the wrong type empties the result instead of being filled
  // in. The array of five gives its values in field order and stops just before `created`, the
  // sixth.
  const std::pair<const char*, std::string> cases[] = {
      {"not JSON", "subnets: none"},
      {"not UTF-8", "{\"subnets\":[{\"name\":\"\xff\"}]}"},
      {"record without created", R"({"subnets":[{"name":"a","seed_hex":"ab","epoch":1}]})"},
      {"created as a number",
       R"({"subnets":[{"name":"a","seed_hex":"ab","epoch":1,"created":17}]})"},
      {"epoch as a string",
       R"({"subnets":[{"name":"a","seed_hex":"ab","epoch":"1","created":"17"}]})"},
      {"negative epoch", R"({"subnets":[{"name":"a","seed_hex":"ab","epoch":-1,"created":"1"}]})"},
      {"defined key twice in a record",
       R"({"subnets":[{"name":"a","seed_hex":"ab","epoch":1,"created":"1","name":"b"}]})"},
      {"subnets twice", R"({"subnets":[],"subnets":[]})"},
      {"record array of five", R"({"subnets":[["a","ab",1,null,null]]})"},
      {"store array of two lists", R"([[],[]])"},
      {"trailing text", R"({"subnets":[]} x)"},
      {"byte-order mark", "\xEF\xBB\xBF{\"subnets\":[]}"},
  };
  ScratchDir dir;
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    write_bytes(dir / "subnet.json", text);
    EXPECT_TRUE(SubnetStore::load_from(dir / "subnet.json").subnets.empty());
  }
  EXPECT_TRUE(SubnetStore::load_from(dir / "missing.json").subnets.empty());
}

TEST(SubnetStore, FilesThatLoad) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<SubnetRecord> expected;
  };
  // The two nullopt values are prev_seed_hex and user. The last value is hide_new_endpoints: the
  // home texts leave it out, so its absence must load as false.
  const SubnetRecord home{"home", "ab", 3, std::nullopt, std::nullopt, "17", false};
  // The epoch 18446744073709551615 is the largest unsigned 64-bit number; passing it through a
  // double would round it. Array forms give values by position: six are enough, with the hide flag
  // then false, while five are refused above. Loading keeps two records of one name, although
  // create() refuses to add a second.
  const Case cases[] = {
      {"plain record", "{\"subnets\":[" + std::string(kGoodRecord) + "]}", {home}},
      {"no subnets key", "{\"other\":1}", {}},
      {"extra keys, even repeated",
       R"({"x":1,"x":2,"subnets":[{"name":"home","seed_hex":"ab",)"
       R"("epoch":3,"created":"17","extra":1,"extra":[2]}]})",
       {home}},
      {"nulls for the optional texts",
       R"({"subnets":[{"name":"home","seed_hex":"ab","epoch":3,"created":"17",)"
       R"("prev_seed_hex":null,"user":null}]})",
       {home}},
      {"all fields",
       R"({"subnets":[{"name":"w","seed_hex":"CD","epoch":18446744073709551615,)"
       R"("prev_seed_hex":"00","user":"u","created":"1","hide_new_endpoints":true}]})",
       {{"w", "CD", 18446744073709551615ull, "00", "u", "1", true}}},
      {"array forms",
       R"([[["home","ab",3,null,null,"17"],["w","cd",1,"p",null,"2",true]]])",
       {home, {"w", "cd", 1, "p", std::nullopt, "2", true}}},
      {"empty array", "[]", {}},
      {"two records of one name",
       "{\"subnets\":[" + std::string(kGoodRecord) + "," + std::string(kGoodRecord) + "]}",
       {home, home}},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(dir / "subnet.json", c.text);
    EXPECT_EQ(SubnetStore::load_from(dir / "subnet.json").subnets, c.expected);
  }
}

TEST(SubnetStore, CreateAndSaveWritesIndentedKeysInOrder) {
  ScratchDir dir;
  EnvGuard env;
  // Nothing has made this folder yet, so the save below has to create both `home` and `identity`.
  env.set("VYR_HOME", (dir / "home").string());
  SubnetStore store = SubnetStore::load();
  ASSERT_TRUE(store.subnets.empty());
  std::array<std::uint8_t, kSeedLen> low{};  // every byte below 16
  // The 20 bytes run from 00 to 0f and then 00 to 03, so each needs its leading zero in the hex
  // text.
  for (std::size_t i = 0; i < low.size(); ++i) low[i] = static_cast<std::uint8_t>(i % 16);
  auto created = store.create("home", low, 5);
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)->seed_hex, "000102030405060708090a0b0c0d0e0f00010203");
  ASSERT_TRUE(store.save());

  const Path file = dir / "home" / "identity" / "subnet.json";
  const std::string created_at = store.subnets[0].created;
  // Unset optional texts get no key, hide_new_endpoints is written even when false, and the file
  // ends at the brace without a newline.
  EXPECT_EQ(read_bytes(file),
            "{\n"
            "  \"subnets\": [\n"
            "    {\n"
            "      \"name\": \"home\",\n"
            "      \"seed_hex\": \"000102030405060708090a0b0c0d0e0f00010203\",\n"
            "      \"epoch\": 5,\n"
            "      \"created\": \"" +
                created_at +
                "\",\n"
                "      \"hide_new_endpoints\": false\n"
                "    }\n"
                "  ]\n"
                "}");
  // Seeds are secrets: owner-only file in an owner-only folder.
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(dir / "home" / "identity"), 0700u);
  EXPECT_EQ(SubnetStore::load().subnets, store.subnets);

  SubnetStore empty;
  ASSERT_TRUE(empty.save_to(dir / "empty.json"));
  EXPECT_EQ(read_bytes(dir / "empty.json"), "{\n  \"subnets\": []\n}");
}

TEST(SubnetStore, SaveDropsUndefinedKeysAndNulls) {
  ScratchDir dir;
  // Loading keeps only the defined fields and reads null as absent, so neither `extra` nor
  // prev_seed_hex reaches the rewritten file.
  write_bytes(dir / "subnet.json", R"({"subnets":[{"extra":1,"name":"n","seed_hex":"ab","epoch":1,)"
                                   R"("prev_seed_hex":null,"created":"9"}]})");
  SubnetStore store = SubnetStore::load_from(dir / "subnet.json");
  ASSERT_TRUE(store.save_to(dir / "subnet.json"));
  EXPECT_EQ(read_bytes(dir / "subnet.json"),
            "{\n  \"subnets\": [\n    {\n      \"name\": \"n\",\n      \"seed_hex\": \"ab\",\n"
            "      \"epoch\": 1,\n      \"created\": \"9\",\n"
            "      \"hide_new_endpoints\": false\n    }\n  ]\n}");
}

TEST(SubnetStore, CreateRefusesATakenNameExactly) {
  SubnetStore store;
  ASSERT_TRUE(store.create("Home", seed_of(1), 1));
  // The seed and epoch differ from the first call's, so the checks below would notice a refused
  // call that still replaced the record.
  auto again = store.create("Home", seed_of(9), 2);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, SubnetStoreErrorKind::AlreadyExists);
  EXPECT_EQ(again.error().display(), "subnet already exists: Home");
  ASSERT_EQ(store.subnets.size(), 1u);
  EXPECT_EQ(store.subnets[0].epoch, 1u);
  EXPECT_EQ(store.subnets[0].seed_hex, seed_hex_of(seed_of(1)));
  EXPECT_TRUE(store.create("home", seed_of(2), 1));  // letter case matters
  EXPECT_TRUE(store.contains("home"));
  EXPECT_FALSE(store.contains("HOME"));
}

TEST(SubnetStore, ErrorTexts) {
  EXPECT_EQ((SubnetStoreError{SubnetStoreErrorKind::NotFound, "x"}.display()),
            "subnet not found: x");
  EnvGuard env;
  // With these three variables cleared the store has no place for its file. load() then gives an
  // empty store, but save() must report an error, or the caller would believe the records were
  // kept.
  env.set("VYR_HOME", std::nullopt);
  env.set("LOCALAPPDATA", std::nullopt);
  env.set("USERPROFILE", std::nullopt);
  EXPECT_TRUE(SubnetStore::load().subnets.empty());
  auto saved = SubnetStore{}.save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, SubnetStoreErrorKind::Io);
  EXPECT_EQ(saved.error().display(),
            "subnet store io: LOCALAPPDATA or USERPROFILE must be set on Windows");
}

// Fractions are cut, not rounded: 1999 ms gives "1". A time one day before the epoch gives "0",
// not "-86400".
TEST(SubnetStore, CreationTimeIsWholeSecondsAndNeverNegative) {
  using namespace std::chrono;
  EXPECT_EQ(unix_secs_text_at(system_clock::time_point{}), "0");
  EXPECT_EQ(unix_secs_text_at(system_clock::time_point{} + milliseconds(1999)), "1");
  EXPECT_EQ(unix_secs_text_at(system_clock::time_point{} - hours(24)), "0");
  EXPECT_EQ(unix_secs_text_at(system_clock::time_point{} + seconds(1700000000)), "1700000000");
}

TEST(SubnetStore, AnUnreadableFileIsMovedAsideBeforeASave) {
  ScratchDir dir;
  const Path file = dir / "subnet.json";
  const Path aside = dir / "subnet.json.unreadable";
  // The record lacks `created`, so the file loads as empty although it still holds a seed. Saving
  // straight over it would destroy that seed.
  write_bytes(file, R"({"subnets":[{"name":"old","seed_hex":"secret","epoch":1}]})");
  SubnetStore store = SubnetStore::load_from(file);
  ASSERT_TRUE(store.subnets.empty());
  ASSERT_TRUE(store.create("new", seed_of(0), 1));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(store.save_to(file));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_bytes(aside), R"({"subnets":[{"name":"old","seed_hex":"secret","epoch":1}]})");
  EXPECT_EQ(SubnetStore::load_from(file).subnets.size(), 1u);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_NE(err.find(aside.string()), std::string::npos);

  // A later unreadable file goes beside the older one set aside, which may hold the only
  // copy of a seed; a readable one is not moved.
  const std::pair<std::string, Path> later[] = {
      {"second broken", dir / "subnet.json.unreadable.1"},
      {"third broken", dir / "subnet.json.unreadable.2"},
  };
  // Each pass breaks the file that the save before it wrote. The plain .unreadable name is already
  // taken, so the numbers start at .1 and go on to .2.
  for (const auto& [bytes, their_aside] : later) {
    write_bytes(file, bytes);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(store.save_to(file));
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_bytes(their_aside), bytes);
    // The newline ends the match: without it, a path ending in .unreadable.10 would pass for
    // .unreadable.1.
    EXPECT_NE(err.find(" moved it to " + their_aside.string() + "\n"), std::string::npos) << err;
  }
  ::testing::internal::CaptureStderr();
  // The last pass left a readable file, so this save has nothing to move and must print nothing.
  ASSERT_TRUE(store.save_to(file));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_bytes(aside), R"({"subnets":[{"name":"old","seed_hex":"secret","epoch":1}]})");
  EXPECT_EQ(read_bytes(dir / "subnet.json.unreadable.1"), "second broken");
  EXPECT_FALSE(fs::exists(dir / "subnet.json.unreadable.3"));
}

}  // namespace
}  // namespace vyr::store
