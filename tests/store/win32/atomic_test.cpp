// Atomic replacement on Windows, where another process holding the target open makes the
// rename fail with access denied or a sharing violation until it lets go.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/win32/unique_handle.h"
#include "platform/file_io.h"
#include "platform/temp_dir.h"
#include "store/atomic.h"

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

}  // namespace
}  // namespace vyr::store
