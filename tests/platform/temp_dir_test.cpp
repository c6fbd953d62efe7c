/*
 * Checks a temporary folder over its whole life: created under a given prefix, private to its
 * owner, handed on by a move, and deleted with its contents when the owner goes.
 */
#include "platform/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace vyr::platform {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, PrivateUniqueFolderRemovedWithItsContents) {
  fs::path kept;
  {
    auto first = TempDir::create("vyr-test-");
    auto second = TempDir::create("vyr-test-");
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(second) << second.error().text();
    // A copy of the path, since it is checked after the block has destroyed its owner.
    kept = first->path();
    EXPECT_NE(first->path(), second->path());
    EXPECT_TRUE(first->path().filename().string().starts_with("vyr-test-"));
    EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_all);
    fs::create_directories(kept / "nested");
    std::ofstream(kept / "nested" / "effects.log") << "DONE 1\n";

    TempDir moved = std::move(*first);  // ownership moves; the folder stays
    EXPECT_TRUE(fs::exists(kept / "nested" / "effects.log"));
  }
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace vyr::platform
