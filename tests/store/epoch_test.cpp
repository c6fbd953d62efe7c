/*
 * Checks loading the epoch from a text file, printing numbers and choosing the host name. Loading
 * reports no error: a missing file, malformed text or a number that is too large all give zero.
 * The tests that depend on environment variables change them through an EnvGuard.
 */
#include "store/epoch.h"

#include <gtest/gtest.h>

#include "platform/computer_name.h"
#include "store_fixture.h"
#include "support/scratch_dir.h"

namespace vyr::store {
namespace {

using testing::EnvGuard;
using testing::write_bytes;
using vyr::testing::ScratchDir;

TEST(Epoch, ReadsOneDecimalNumberElseZero) {
  // White space around the number and a single plus sign are accepted. The largest 64-bit value is
  // read exactly, while one more gives 0 instead of being held at the maximum.
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"42\n", 42},
      {"  \t42 \r\n", 42},
      {"+7", 7},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
      {"-1", 0},
      {"4 2", 0},
      {"0x10", 0},
      {"++1", 0},
      {"+", 0},
      {"1.5", 0},
      {"", 0},
      {"   ", 0},
      {"\xff", 0},
  };
  ScratchDir dir;
  const Path path = dir / "epoch";
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    write_bytes(path, text);
    auto counter = EpochCounter::load_from(path);
    EXPECT_EQ(counter.value(), value);
    EXPECT_EQ(counter.path(), path);
  }
}

TEST(Epoch, MissingFileOrHomeGivesZero) {
  ScratchDir dir;
  EnvGuard env;
  env.set("VYR_HOME", dir.path().string());
  auto counter = load_epoch();
  EXPECT_EQ(counter.value(), 0u);
  // The path is filled in even though the file does not exist yet.
  EXPECT_EQ(counter.path(), dir.path() / "identity" / "epoch");

  std::filesystem::create_directories(dir / "identity");
  write_bytes(dir / "identity" / "epoch", "9\n");
  EXPECT_EQ(load_epoch().value(), 9u);

  // With these three unset there is no folder to read from, which shows as an empty path beside
  // the zero.
  env.set("VYR_HOME", std::nullopt);
  env.set("LOCALAPPDATA", std::nullopt);
  env.set("USERPROFILE", std::nullopt);
  counter = load_epoch();
  EXPECT_EQ(counter.value(), 0u);
  EXPECT_TRUE(counter.path().empty());
}

TEST(DecimalText, DigitsOnly) {
  EXPECT_EQ(decimal_text(0), "0");
  EXPECT_EQ(decimal_text(10), "10");
  EXPECT_EQ(decimal_text(18446744073709551615ull), "18446744073709551615");
}

TEST(HostName, ComputerNameTrimmedAndNeverBlank) {
  // A variable that is set but blank, or not valid UTF-8, gives no name at all; it does not fall
  // back to the node name.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"BUILD-PC", "BUILD-PC"},
      {"  pc-7 \t", "pc-7"},
      {"\xe3\x80\x80pc\xc2\xa0", "pc"},  // Unicode spaces count as white space
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"\xff", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    EnvGuard env;
    env.set("COMPUTERNAME", value);
    EXPECT_EQ(host_name(), expected);
  }
}

TEST(HostName, FallsBackToTheNodeNameWhenUnset) {
  EnvGuard env;
  env.set("COMPUTERNAME", std::nullopt);
  // The expected name is asked of the running machine, so the test holds on any host that has one.
  auto node = platform::node_name();
  ASSERT_TRUE(node);
  ASSERT_FALSE(node->empty()) << "this machine reports no node name";
  EXPECT_EQ(host_name(), *node);
}

}  // namespace
}  // namespace vyr::store
