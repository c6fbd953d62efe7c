/*
 * Checks how a machine id is derived: from the platform's GUID when there is one, otherwise from a
 * value made once and kept in a file under VYR_HOME. In both cases the id is a hash of the trimmed
 * text and not the text itself. The tests pass in their own GUID source and point VYR_HOME at a
 * scratch folder, so the real machine's identity plays no part. The last test covers the platform
 * lookup separately, with a list of files to try.
 */
#include "store/machineid.h"

#include <array>

#include <gtest/gtest.h>

#include "platform/machine_guid.h"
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

// Digests computed outside this code (Python's hashlib).
constexpr std::string_view kGuid = "0f2a9c6e-41b3-4d55-9e0a-7c1d2b3e4f50";
constexpr std::string_view kGuidHash =
    "2db4dc73d4befce5f3fc540d8873ff558d20deb4336ee44685db0ab49b33c525";
// The plain SHA-256 of "hello world" begins with b94d27b9, so hash_machine_id does more than hash
// the bare text.
constexpr std::string_view kHelloWorldHash =
    "74aa00bd02a92dcd865ef53469a289291f5f573de43eb3a01599ab75a6b7875d";

// 64 digits are 32 bytes in hex. Upper-case digits are refused.
bool is_lower_hex64(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A source that finds nothing, which sends machine_id_from to the persisted file.
GuidSource no_guid() {
  return [] { return std::optional<std::string>(); };
}

TEST(MachineId, HashesOverTheTrimmedValue) {
  // The well-known SHA-256 of empty input, which checks the digest itself apart from what
  // hash_machine_id adds.
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hash_machine_id(kGuid), kGuidHash);
  EXPECT_EQ(hash_machine_id(" \t" + std::string(kGuid) + "\r\n"), kGuidHash);
  // 0x00 must give two digits, and letters come out in lower case.
  const std::array<std::uint8_t, 3> bytes = {0x00, 0xAB, 0xFF};
  EXPECT_EQ(hex_encode(bytes), "00abff");
}

TEST(MachineId, TheGuidWinsAndTheFileIsNotTouched) {
  ScratchDir dir;
  EnvGuard env;
  env.set("VYR_HOME", dir.path().string());
  auto id = machine_id_from([] { return std::optional<std::string>(std::string(kGuid)); });
  EXPECT_EQ(id, std::string(kGuidHash));
  // Not even the identity folder may be created when the GUID is used.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(MachineId, WithoutAGuidAValueIsMadeOnceAndKept) {
  ScratchDir dir;
  EnvGuard env;
  env.set("VYR_HOME", dir.path().string());
  auto first = machine_id_from(no_guid());
  ASSERT_TRUE(first);
  const Path file = dir / "identity" / "machine-id";
  const std::string stored = read_bytes(file);
  EXPECT_TRUE(is_lower_hex64(stored)) << stored;
  // The file holds the raw value and callers get its hash, so the two must differ.
  EXPECT_EQ(*first, hash_machine_id(stored));
  EXPECT_NE(*first, stored);
  // Owner-only access for both the file and its folder.
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(dir / "identity"), 0700u);

  auto written = fs::last_write_time(file);
  // The same id alone would not rule out a rewrite with equal content, so the modification time is
  // compared as well.
  EXPECT_EQ(machine_id_from(no_guid()), first);
  EXPECT_EQ(read_bytes(file), stored);
  EXPECT_EQ(fs::last_write_time(file), written);
}

TEST(MachineId, PersistedFileForms) {
  struct Case {
    const char* what;
    std::string content;
    std::optional<std::string> kept;  // none: replaced by a new value
  };
  // Usable text is left on disk exactly as found, and its blanks are trimmed only for hashing.
  // Blank or non-UTF-8 content counts as no value and is replaced.
  const Case cases[] = {
      {"any non-blank text", "  hello world\n", "hello world"},
      {"white space only", " \n\t", std::nullopt},
      {"empty", "", std::nullopt},
      {"not UTF-8", "\xff\xfe", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    EnvGuard env;
    env.set("VYR_HOME", dir.path().string());
    fs::create_directories(dir / "identity");
    write_bytes(dir / "identity" / "machine-id", c.content);
    auto id = machine_id_from(no_guid());
    ASSERT_TRUE(id);
    if (c.kept) {
      EXPECT_EQ(*id, hash_machine_id(*c.kept));
      EXPECT_EQ(read_bytes(dir / "identity" / "machine-id"), c.content);
    } else {
      std::string fresh = read_bytes(dir / "identity" / "machine-id");
      EXPECT_TRUE(is_lower_hex64(fresh));
      EXPECT_EQ(*id, hash_machine_id(fresh));
    }
  }
  EXPECT_EQ(hash_machine_id("hello world"), kHelloWorldHash);
}

TEST(MachineId, NoneWhenNothingCanBeKept) {
  EnvGuard env;
  env.set("VYR_HOME", std::nullopt);
  env.set("LOCALAPPDATA", std::nullopt);
  env.set("USERPROFILE", std::nullopt);
  EXPECT_EQ(machine_id_from(no_guid()), std::nullopt);

  // A plain file where the home folder should be means nothing can be stored below it. The result
  // is then none, not an id that would change on the next call.
  ScratchDir dir;
  write_bytes(dir / "home", "a file where the home folder should be");
  env.set("VYR_HOME", (dir / "home").string());
  EXPECT_EQ(machine_id_from(no_guid()), std::nullopt);
}

// Files are tried in list order, and a missing or blank one passes the turn to the next. The value
// comes back trimmed: "  abc123\n" gives "abc123".
TEST(MachineGuid, FirstNonBlankSourceWins) {
  ScratchDir dir;
  write_bytes(dir / "systemd", "  abc123\n");
  write_bytes(dir / "dbus", "def456\n");
  write_bytes(dir / "blank", "\n");
  struct Case {
    const char* what;
    std::vector<fs::path> files;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"first source", {dir / "systemd", dir / "dbus"}, "abc123"},
      {"first missing", {dir / "missing", dir / "dbus"}, "def456"},
      {"first blank", {dir / "blank", dir / "dbus"}, "def456"},
      {"none usable", {dir / "missing", dir / "blank"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(platform::machine_guid_from(c.files), c.expected);
  }
}

}  // namespace
}  // namespace vyr::store
