/*
 * Checks the store that maps peer keys to free-form JSON values under "addrs". Recording a value
 * replaces the file only when the value differs from the stored one, so the tests first settle
 * what counts as equal. They then check which files load as empty, and finally watch the file
 * itself for rewrites, key order and the handling of content that cannot be read.
 */
#include "store/peeraddrs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "store_fixture.h"
#include "support/scratch_dir.h"

namespace vyr::store {
namespace {

using testing::read_bytes;
using testing::write_bytes;
using vyr::testing::ScratchDir;
namespace fs = std::filesystem;

// The result is dereferenced without a check, so callers must pass valid JSON.
Json json(std::string_view text) {
  return *parse_json(text);
}

// The file's identity: every replacement makes a new file, so a new inode.
ino_t inode_of(const Path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ino;
}

TEST(PeerAddrs, ValueEquality) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Number form matters: 1 and 1.0 differ, while 1.0 and 1.00 are the same floating-point value.
  // The pair -1 and 18446744073709551615 has the same 64 bits, so comparing raw storage would
  // wrongly match them. Member order in objects is ignored at any depth tested here, but order in
  // arrays counts.
  const Case cases[] = {
      {"1", "1", true},
      {"1", "1.0", false},
      {"1.0", "1.00", true},
      {"-1", "-1", true},
      {"-1", "18446744073709551615", false},
      {"0", "-0", false},  // -0 reads as the floating-point -0.0
      {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},
      {R"({"a":1})", R"({"a":1,"b":null})", false},
      {R"({"a":{"x":1,"y":2}})", R"({"a":{"y":2,"x":1}})", true},
      {"[1,2]", "[2,1]", false},
      {R"("1")", "1", false},
      {"null", "null", true},
      {"true", "false", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    // Compared in both directions, since equality must not depend on which side is the stored
    // value.
    EXPECT_EQ(same_json_value(json(c.a), json(c.b)), c.same);
    EXPECT_EQ(same_json_value(json(c.b), json(c.a)), c.same);
  }
  // Values built in code compare by value across signed and unsigned storage.
  EXPECT_TRUE(same_json_value(Json(5), json("5")));
}

TEST(PeerAddrs, FilesThatLoadEmptyAndFilesThatLoad) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t entries;
  };
  // Zero entries stands both for a refused file and for a genuinely empty one. A repeated "addrs"
  // spoils the whole file, while a repeated key inside it does not. The array form takes at most
  // the one element.
  const Case cases[] = {
      {"not JSON", "{\"addrs\":", 0},
      {"addrs twice", R"({"addrs":{"a":1},"addrs":{"b":2}})", 0},
      {"addrs null", R"({"addrs":null})", 0},
      {"array of two", R"([{},{}])", 0},
      {"not UTF-8", "{\"addrs\":{\"\xff\":1}}", 0},
      {"no addrs", R"({"other":{"a":1}})", 0},
      {"other members skipped", R"({"x":1,"addrs":{"a":1,"b":{"c":null}},"x":2})", 2},
      {"a key repeated inside addrs keeps its last value", R"({"addrs":{"a":1,"a":2}})", 1},
      {"array form", R"([{"a":1}])", 1},
      {"empty array", "[]", 0},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(dir / "peer-addrs.json", c.text);
    EXPECT_EQ(PeerAddrStore::load_from(dir / "peer-addrs.json").addrs.size(), c.entries);
  }
  write_bytes(dir / "peer-addrs.json", R"({"addrs":{"a":1,"a":2}})");
  // The count of 1 above does not show which of the two values was kept, so the value is checked
  // here.
  EXPECT_EQ(PeerAddrStore::load_from(dir / "peer-addrs.json").addrs.at("a"), Json(2));
}

TEST(PeerAddrs, RecordsAndRewritesOnlyOnChange) {
  ScratchDir dir;
  const Path file = dir / "identity" / "peer-addrs.json";
  // Neither the identity folder nor the file exists yet, so the first record has to make both.
  ASSERT_TRUE(record_peer_addr(file, "bb", json(R"({"id":"bb","addrs":["1.2.3.4:5"]})")));
  EXPECT_EQ(read_bytes(file),
            "{\n  \"addrs\": {\n    \"bb\": {\n      \"id\": \"bb\",\n      \"addrs\": [\n"
            "        \"1.2.3.4:5\"\n      ]\n    }\n  }\n}");

  struct Step {
    const char* what;
    std::string key;
    std::string value;
    bool rewrites;
  };
  // The steps build on one file and must stay in this order: the last one compares with the "aa"
  // entry that the step before it added.
  const Step steps[] = {
      {"same value", "bb", R"({"id":"bb","addrs":["1.2.3.4:5"]})", false},
      {"members in another order", "bb", R"({"addrs":["1.2.3.4:5"],"id":"bb"})", false},
      {"changed value", "bb", R"({"id":"bb","addrs":["5.6.7.8:9"]})", true},
      {"a new key", "aa", R"({"port":1})", true},
      {"1.0 where 1 was", "aa", R"({"port":1.0})", true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    ino_t before = inode_of(file);
    ASSERT_TRUE(record_peer_addr(file, s.key, json(s.value)));
    EXPECT_EQ(inode_of(file) != before, s.rewrites);
  }
  // Keys in ascending byte order, whatever order they came in.
  EXPECT_EQ(read_bytes(file).find("\"aa\""), std::string("{\n  \"addrs\": {\n    ").size());
}

// The bad content is moved to a neighbour with .unreadable added and a new store is written in its
// place, so recording succeeds without losing the old bytes.
TEST(PeerAddrs, AnInvalidFileIsSetAsideAndReplaced) {
  ScratchDir dir;
  const Path file = dir / "peer-addrs.json";
  write_bytes(file, "{ not json");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(record_peer_addr(file, "k", Json("addr")));
  // Something must be said on stderr, but the wording is left open.
  EXPECT_FALSE(::testing::internal::GetCapturedStderr().empty());
  EXPECT_EQ(read_bytes(dir / "peer-addrs.json.unreadable"), "{ not json");
  PeerAddrStore store = PeerAddrStore::load_from(file);
  ASSERT_EQ(store.addrs.size(), 1u);
  EXPECT_EQ(store.addrs.at("k"), Json("addr"));
}

TEST(PeerAddrs, EmptyStoreWritesAnEmptyMap) {
  ScratchDir dir;
  // An empty store is still written with its "addrs" key.
  ASSERT_TRUE(PeerAddrStore{}.save_to(dir / "p.json"));
  EXPECT_EQ(read_bytes(dir / "p.json"), "{\n  \"addrs\": {}\n}");
  // A folder in the file's place cannot be replaced: the error comes back.
  fs::create_directories(dir / "taken" / "inside");
  EXPECT_FALSE(record_peer_addr(dir / "taken", "k", Json(1)));
}

}  // namespace
}  // namespace vyr::store
