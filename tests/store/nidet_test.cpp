/*
 * Checks where the store keeps its files. The HomeDir tests follow the choice of home folder
 * through VYR_HOME, LOCALAPPDATA and USERPROFILE, and the store paths built on it. The
 * EndpointName tests cover how a session name is classified by its ending and then mapped to a
 * folder under vantry, either directly or nested under a base name. Paths are only computed, so
 * most cases use folders that need not exist.
 */
#include "store/nidet.h"

#include <gtest/gtest.h>

#include "store_fixture.h"
#include "support/scratch_dir.h"

namespace vyr::store {
namespace {

using testing::EnvGuard;
using vyr::testing::ScratchDir;

// The byte 0xff never occurs in UTF-8, so this is a value that cannot be read as Unicode.
const std::string kNotUtf8 = "\xff\xfe";

// For the three variables, none means unset and "" means set but empty. The difference shows for
// USERPROFILE, where empty still gives a home.
struct HomeCase {
  const char* what;
  std::optional<std::string> vyr_home;
  std::optional<std::string> local_app_data;
  std::optional<std::string> user_profile;
  std::optional<std::string> expected;  // none: no home directory
};

TEST(HomeDir, FollowsTheEnvironmentInOrder) {
  // VYR_HOME is taken as it stands, while the other two get a vyr-core suffix. Empty or
  // non-Unicode values of the first two fall through to the next variable. USERPROFILE is the last
  // resort: when empty it yields the relative AppData/Local/vyr-core, and when non-Unicode there
  // is no home.
  const HomeCase cases[] = {
      {"VYR_HOME wins and is used as given", "/x/home", "/l", "/u", "/x/home"},
      {"a relative VYR_HOME stays relative", "rel/home", std::nullopt, std::nullopt, "rel/home"},
      {"empty VYR_HOME falls through", "", "/l", "/u", "/l/vyr-core"},
      {"non-Unicode VYR_HOME falls through", kNotUtf8, "/l", "/u", "/l/vyr-core"},
      {"empty LOCALAPPDATA falls through", std::nullopt, "", "/u", "/u/AppData/Local/vyr-core"},
      {"non-Unicode LOCALAPPDATA falls through", std::nullopt, kNotUtf8, "/u",
       "/u/AppData/Local/vyr-core"},
      {"empty USERPROFILE gives a relative home", std::nullopt, std::nullopt, "",
       "AppData/Local/vyr-core"},
      {"nothing set: no home", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"non-Unicode USERPROFILE: no home", std::nullopt, "", kNotUtf8, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EnvGuard env;
    // All three are set or cleared in every case, so nothing from the surrounding environment can
    // decide the result.
    env.set("VYR_HOME", c.vyr_home);
    env.set("LOCALAPPDATA", c.local_app_data);
    env.set("USERPROFILE", c.user_profile);
    auto home = home_dir();
    if (c.expected) {
      ASSERT_TRUE(home) << home.error().text();
      EXPECT_EQ(*home, Path(*c.expected));
    } else {
      ASSERT_FALSE(home);
      EXPECT_EQ(home.error().kind, ErrorKind::Other);
      EXPECT_EQ(home.error().text(), kNoHomeDir);
    }
  }
}

TEST(HomeDir, EveryStorePathFailsWithoutAHome) {
  EnvGuard env;
  env.set("VYR_HOME", std::nullopt);
  env.set("LOCALAPPDATA", std::nullopt);
  env.set("USERPROFILE", std::nullopt);
  // The braced list needs one common function type, so a path function added here must have the
  // same signature. session_dir takes a name and is checked on its own below.
  for (auto path_of :
       {identity_dir, epoch_path, roster_path, subnet_path, peer_addrs_path, vantry_dir}) {
    auto path = path_of();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().text(), kNoHomeDir);
  }
  EXPECT_FALSE(session_dir("build"));
}

// The variable changes between calls within one process, so a home folder cached after the first
// call would fail here.
TEST(HomeDir, StorePathsAreRereadOnEveryCall) {
  EnvGuard env;
  env.set("VYR_HOME", "/first");
  EXPECT_EQ(*subnet_path(), Path("/first/identity/subnet.json"));
  env.set("VYR_HOME", "/second");
  EXPECT_EQ(*identity_dir(), Path("/second/identity"));
  EXPECT_EQ(*epoch_path(), Path("/second/identity/epoch"));
  EXPECT_EQ(*roster_path(), Path("/second/identity/roster.json"));
  EXPECT_EQ(*peer_addrs_path(), Path("/second/identity/peer-addrs.json"));
  EXPECT_EQ(*vantry_dir(), Path("/second/vantry"));
}

struct NameCase {
  std::string name;
  EndpointKind kind;
  std::optional<std::string> base;
  std::string folder;  // under vantry
};

TEST(EndpointName, ClassifiesAndNestsUnderItsBase) {
  // The ending decides, and the base is whatever precedes it: "build-morvel-w2" is a worker under
  // "build-morvel", not a morvel child of "build". Nesting is one level deep, so "a-w1-w2" lies in
  // a-w1/nested and not below "a". A worker ending needs at least one digit and nothing after the
  // digits; leading zeros are kept. Case matters, and an ending with nothing before it makes a
  // plain name.
  const NameCase cases[] = {
      {"build", EndpointKind::Plain, std::nullopt, "build"},
      {"build-w3", EndpointKind::WorkerChild, "build", "build/nested/build-w3"},
      {"build-w0042", EndpointKind::WorkerChild, "build", "build/nested/build-w0042"},
      {"build-morvel", EndpointKind::MorvelChild, "build", "build/nested/build-morvel"},
      {"build-morvel-w2", EndpointKind::WorkerChild, "build-morvel",
       "build-morvel/nested/build-morvel-w2"},
      {"build-morvel-morvel", EndpointKind::MorvelChild, "build-morvel",
       "build-morvel/nested/build-morvel-morvel"},
      {"a-w1-w2", EndpointKind::WorkerChild, "a-w1", "a-w1/nested/a-w1-w2"},
      // Only the last "-w" counts.
      {"a-w1-wx", EndpointKind::Plain, std::nullopt, "a-w1-wx"},
      {"-w5", EndpointKind::Plain, std::nullopt, "-w5"},
      {"build-w", EndpointKind::Plain, std::nullopt, "build-w"},
      {"build-w1a", EndpointKind::Plain, std::nullopt, "build-w1a"},
      {"build-W1", EndpointKind::Plain, std::nullopt, "build-W1"},
      {"-morvel", EndpointKind::Plain, std::nullopt, "-morvel"},
      {"x-morvel", EndpointKind::MorvelChild, "x", "x/nested/x-morvel"},
      {"build-Morvel", EndpointKind::Plain, std::nullopt, "build-Morvel"},
  };
  const Path vantry("/h/vantry");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_endpoint_name(c.name), c.kind);
    // The short test for a worker ending must agree with the full classification for every name in
    // the table.
    EXPECT_EQ(has_worker_suffix(c.name), c.kind == EndpointKind::WorkerChild);
    EXPECT_EQ(nesting_base(c.name, c.kind), c.base);
    auto dir = session_dir_in(vantry, c.name);
    ASSERT_TRUE(dir) << dir.error().text();
    EXPECT_EQ(*dir, vantry / c.folder);
  }
}

// The override takes the place of the base derived from the name, so "build-w1" goes under
// "other". A plain name has no base to replace and ignores it.
TEST(EndpointName, BaseOverrideAppliesToNestedNamesOnly) {
  const Path vantry("/v");
  EXPECT_EQ(*session_dir_in(vantry, "build", "other"), Path("/v/build"));
  EXPECT_EQ(*session_dir_in(vantry, "build-w1", "other"), Path("/v/other/nested/build-w1"));
  EXPECT_EQ(*session_dir_in(vantry, "x-morvel", "y"), Path("/v/y/nested/x-morvel"));
  // Asking for a base with a kind that the name does not have gives none.
  EXPECT_EQ(nesting_base("build", EndpointKind::MorvelChild), std::nullopt);
  EXPECT_EQ(nesting_base("build", EndpointKind::WorkerChild), std::nullopt);
}

TEST(EndpointName, RefusesAnythingButOneFolderName) {
  struct Refused {
    std::string name;
    std::optional<std::string> base;
  };
  // The rules hold for the override as well as for the name. Backslash and colon are refused
  // whatever the platform. The explicit lengths keep the zero byte in the string: "seat\0other" is
  // 4 + 1 + 5 = 10 characters, and without the 10 it would end after "seat", a good name.
  const Refused cases[] = {
      {""},
      {"."},
      {".."},
      {"a/b"},
      {"a\\b"},
      {"c:"},
      {std::string("seat\0other", 10)},
      {"../x-w1"},
      {"x-w1", ""},
      {"x-w1", ".."},
      {"x-w1", "a/b"},
      {"x-morvel", "a:b"},
      {"x-w1", std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.base.value_or("(no override)"));
    // The name "../x-w1" has a valid worker ending, so a check of the ending alone would let it
    // through.
    auto dir = session_dir_in("/v", c.name, c.base);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().kind, ErrorKind::InvalidInput);
  }
}

TEST(EndpointName, SessionDirCreatesNothing) {
  ScratchDir scratch;
  EnvGuard env;
  env.set("VYR_HOME", scratch.path().string());
  auto dir = session_dir("build-w1");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, scratch.path() / "vantry" / "build" / "nested" / "build-w1");
  // Asking for the path must not make vantry or anything below it.
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

}  // namespace
}  // namespace vyr::store
