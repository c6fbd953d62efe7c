// The one program search of the POSIX spawns, over real files.
#include "platform/program_path.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/piped_child.h"
#include "platform/temp_dir.h"

namespace vyr::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProgram = "vyr-search-probe";

// Two folders: `first` holds a file of the program's name that cannot be run and a folder
// named like it, `second` the runnable program.
class ProgramSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = TempDir::create("vyr-search-");
    ASSERT_TRUE(made) << made.error().text();
    root_.emplace(std::move(*made));
    first_ = root_->path() / "first";
    second_ = root_->path() / "second";
    fs::create_directories(first_ / kProgram / "inside");
    fs::create_directories(second_);
    write_script(second_ / kProgram, fs::perms::owner_all);
  }

  static void write_script(const fs::path& file, fs::perms perms) {
    std::ofstream(file) << "#!/bin/sh\necho found\n";
    fs::permissions(file, perms);
  }

  std::optional<TempDir> root_;
  fs::path first_;
  fs::path second_;
};

TEST_F(ProgramSearch, ABareNameIsTheFirstRunnableFileOnPathAsAnAbsolutePath) {
  write_script(first_ / "other", fs::perms::owner_read | fs::perms::owner_write);
  const std::string path = "/nonexistent-vyr:" + first_.string() + ":" + second_.string();
  auto file = find_program_file(kProgram, path);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(*file, (second_ / kProgram).string());
  // A file that is there but may not be run is passed over like a missing one.
  auto other = find_program_file("other", path);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, ErrorKind::NotFound);
}

TEST_F(ProgramSearch, ANameWithASlashIsTakenAsItIsWithoutSearching) {
  EXPECT_EQ(find_program_file("./sub/tool", std::nullopt).value(), "./sub/tool");
  EXPECT_EQ(find_program_file("/no/such/tool", second_.string()).value(), "/no/such/tool");
}

TEST_F(ProgramSearch, ABareNameOnNoEntryIsNotFoundEvenWhenTheWorkingDirectoryHoldsIt) {
  const fs::path before = fs::current_path();
  fs::current_path(second_);
  auto unset = find_program_file(kProgram, std::nullopt);
  auto elsewhere = find_program_file(kProgram, first_.string());
  // Only an empty entry, written into PATH on purpose, names the working directory.
  auto empty_entry = find_program_file(kProgram, first_.string() + ":");
  fs::current_path(before);

  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().kind, ErrorKind::NotFound);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().text(), "cannot execute vyr-search-probe: not found on PATH");
  ASSERT_TRUE(empty_entry) << empty_entry.error().text();
  EXPECT_EQ(*empty_entry, (second_ / kProgram).string());
}

TEST(PipedChildSearch, ABareNameThatIsOnNoPathEntryDoesNotStart) {
  auto child = spawn_piped("vyr-no-such-program-anywhere", {});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().kind, ErrorKind::NotFound);
}

}  // namespace
}  // namespace vyr::platform
