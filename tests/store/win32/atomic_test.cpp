// Atomic replacement on Windows, where another process holding the target open makes the
// rename fail with access denied or a sharing violation until it lets go.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/win32/unique_handle.h"
#include "platform/file_io.h"
#include "platform/temp_dir.h"
#include "platform/win32/owner_only.h"
#include "store/atomic.h"
#include "support/dacl.h"
#include "support/wine.h"

namespace vyr::store {
namespace {

class WindowsAtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::TempDir::create("vyr-atomic-");
    ASSERT_TRUE(made) << made.error().text();
    dir_.emplace(std::move(*made));
    target_ = dir_->path() / L"roster.json";
    ASSERT_TRUE(atomic_write(target_, std::string_view("old")));
  }
  // Opens the target as a reader that shares nothing, as an editor or a virus scanner may.
  win32::UniqueHandle hold_target() const {
    return win32::UniqueHandle(CreateFileW(target_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
  }
  std::optional<platform::TempDir> dir_;
  platform::Path target_;
};

TEST_F(WindowsAtomicWrite, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(atomic_write(target_, std::string_view("new")));
  EXPECT_EQ(platform::read_file(target_).value_or("?"), "new");
  EXPECT_FALSE(platform::read_file(temp_path_for(target_)));
}

TEST_F(WindowsAtomicWrite, WaitsOutAHolderThatLetsGoWithinTheRetries) {
  auto held = hold_target();
  ASSERT_TRUE(held);
  // The holder lets go after the first few attempts; the retries (90 ms of pauses in all)
  // then reach a free target.
  std::thread holder([&held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    held.reset();
  });
  auto written = atomic_write(target_, std::string_view("new"));
  holder.join();
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(platform::read_file(target_).value_or("?"), "new");
}

TEST_F(WindowsAtomicWrite, GivesUpOnAHolderThatStaysAndKeepsTheOldContent) {
  auto held = hold_target();
  ASSERT_TRUE(held);
  int attempts = 0;
  RenameDeps deps = RenameDeps::system();
  auto rename = deps.rename;
  deps.rename = [&](const platform::Path& from, const platform::Path& to) {
    ++attempts;
    return rename(from, to);
  };
  ASSERT_TRUE(platform::write_file(
      temp_path_for(target_),
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("new"), 3),
      platform::Access::Shared));
  auto renamed = rename_with_retry(kRenameAttempts, temp_path_for(target_), target_, deps);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(attempts, static_cast<int>(kRenameAttempts));
  ASSERT_TRUE(renamed.error().code);
  EXPECT_TRUE(is_transient_rename_error(renamed.error()));
  held.reset();
  EXPECT_EQ(platform::read_file(target_).value_or("?"), "old");
}

// The temporary file is made owner-only and the rename carries its list along, so the
// target admits no one else at any moment: not through a leftover temporary file that
// admitted everyone, nor through the old target's list.
TEST_F(WindowsAtomicWrite, PrivateContentIsOwnerOnlyEvenOverWideLeftovers) {
  const auto& user = platform::win32::own_user();
  ASSERT_TRUE(user) << user.error().text();
  ASSERT_TRUE(platform::write_file(
      temp_path_for(target_),
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("leftover"), 8),
      platform::Access::Shared));
  for (const auto& wide : {temp_path_for(target_), target_}) {
    ASSERT_EQ(vyr::testing::let_everyone_in(wide), static_cast<DWORD>(ERROR_SUCCESS));
  }
  ASSERT_TRUE(atomic_write(target_, std::string_view("seed"), platform::Access::Private));
  EXPECT_EQ(platform::read_file(target_).value_or("?"), "seed");
  EXPECT_FALSE(platform::read_file(temp_path_for(target_)));
  // Under a wine that keeps no list, the write above must still succeed; the list goes
  // unchecked, as nothing here runs on Windows itself.
  if (auto wine = vyr::testing::wine_version()) {
    if (auto gap = vyr::testing::descriptor_gap(dir_->path() / L"probe", *user)) {
      GTEST_SKIP() << "wine " << *wine << " lacks " << *gap << "; not checked here";
    }
  }
  auto dacl = vyr::testing::read_dacl(target_);
  ASSERT_TRUE(dacl) << dacl.error();
  EXPECT_TRUE(vyr::testing::admits_only(*dacl, *user)) << vyr::testing::describe(*dacl);
  EXPECT_TRUE(dacl->is_protected) << vyr::testing::describe(*dacl);
}

}  // namespace
}  // namespace vyr::store
