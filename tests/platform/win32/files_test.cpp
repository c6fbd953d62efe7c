// The Windows backend's whole-file operations, file lock and append file, on real files.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/win32/unique_handle.h"
#include "platform/append_file.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/temp_dir.h"
#include "support/bytes.h"

namespace vyr::platform {
namespace {

using vyr::testing::bytes_of;

class WindowsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = TempDir::create("vyr-files-");
    ASSERT_TRUE(made) << made.error().text();
    dir_.emplace(std::move(*made));
  }
  Path at(std::wstring_view name) const { return dir_->path() / name; }
  std::optional<TempDir> dir_;
};

TEST_F(WindowsFiles, WriteThenReadGivesTheBytesBackUnderANonAsciiName) {
  const Path file = at(L"caf\u00e9-\u65e5\u672c.json");
  const std::string content("{\"a\":1}\n\0tail", 13);
  ASSERT_TRUE(write_file(file, bytes_of(content), Access::Private));
  auto read = read_file(file);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, content);
  // Writing again truncates.
  ASSERT_TRUE(write_file(file, bytes_of("x"), Access::Shared));
  EXPECT_EQ(read_file(file).value_or("?"), "x");
}

TEST_F(WindowsFiles, MissingFilesAndFoldersAreNotFound) {
  struct Case {
    const wchar_t* name;
    const char* why;
  };
  const Case cases[] = {{L"absent.json", "missing file"}, {L"no-dir\\f.json", "missing folder"}};
  for (const auto& c : cases) {
    auto read = read_file(at(c.name));
    ASSERT_FALSE(read) << c.why;
    EXPECT_EQ(read.error().kind, ErrorKind::NotFound) << c.why << ": " << read.error().text();
    auto written = write_file(at(c.name), bytes_of("x"), Access::Shared);
    if (std::wstring_view(c.name).find(L'\\') != std::wstring_view::npos) {
      ASSERT_FALSE(written) << c.why;
      EXPECT_EQ(written.error().kind, ErrorKind::NotFound) << c.why;
    }
  }
}

TEST_F(WindowsFiles, RenameReplacesAnExistingTarget) {
  ASSERT_TRUE(write_file(at(L"new.tmp"), bytes_of("new"), Access::Shared));
  ASSERT_TRUE(write_file(at(L"target"), bytes_of("old"), Access::Shared));
  auto renamed = rename_over(at(L"new.tmp"), at(L"target"));
  ASSERT_TRUE(renamed) << renamed.error().error.text();
  EXPECT_EQ(read_file(at(L"target")).value_or("?"), "new");
  EXPECT_FALSE(read_file(at(L"new.tmp")));
}

// The store retries a rename that fails with access denied (5) or a sharing violation
// (32): both mean another process holds the target open, and both must come back with
// their Windows code, tagged as Windows', so the retry rule can tell them from errno.
TEST_F(WindowsFiles, RenameOverAFileHeldOpenWithoutSharingGivesItsWindowsCode) {
  ASSERT_TRUE(write_file(at(L"new.tmp"), bytes_of("new"), Access::Shared));
  ASSERT_TRUE(write_file(at(L"target"), bytes_of("old"), Access::Shared));
  win32::UniqueHandle held(CreateFileW(at(L"target").c_str(), GENERIC_READ, 0, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(held);
  auto renamed = rename_over(at(L"new.tmp"), at(L"target"));
  ASSERT_FALSE(renamed);
  ASSERT_TRUE(renamed.error().code);
  EXPECT_EQ(renamed.error().code->system, OsErrorCode::System::Windows);
  EXPECT_TRUE(renamed.error().code->value == ERROR_ACCESS_DENIED ||
              renamed.error().code->value == ERROR_SHARING_VIOLATION)
      << renamed.error().code->value;
  held.reset();
  EXPECT_TRUE(rename_over(at(L"new.tmp"), at(L"target")));
  EXPECT_EQ(read_file(at(L"target")).value_or("?"), "new");
}

TEST_F(WindowsFiles, MakeDirTellsNewFromExistingAndRefusesAFileInTheWay) {
  EXPECT_EQ(make_dir(at(L"d"), Access::Private).value_or(false), true);
  EXPECT_EQ(make_dir(at(L"d"), Access::Private).value_or(true), false);
  ASSERT_TRUE(write_file(at(L"f"), bytes_of("x"), Access::Shared));
  EXPECT_FALSE(make_dir(at(L"f"), Access::Shared));
  auto nested = make_dir(at(L"missing\\d"), Access::Shared);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().kind, ErrorKind::NotFound);
  ASSERT_TRUE(remove_file(at(L"f")));
  EXPECT_EQ(remove_file(at(L"f")).error().kind, ErrorKind::NotFound);
}

TEST_F(WindowsFiles, AnOpenFileAppendsOrTruncatesAsAsked) {
  ASSERT_TRUE(write_file(at(L"log"), bytes_of("one\n"), Access::Shared));
  {
    auto file = File::open(at(L"log"), FileMode::Append, Access::Shared);
    ASSERT_TRUE(file) << file.error().text();
    EXPECT_EQ(file->write_some(bytes_of("two\n")).value_or(0), 4u);
    EXPECT_TRUE(file->sync());
  }
  EXPECT_EQ(read_file(at(L"log")).value_or("?"), "one\ntwo\n");
  {
    auto file = File::open(at(L"log"), FileMode::Truncate, Access::Shared);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->write_some(bytes_of("3")).value_or(0), 1u);
  }
  EXPECT_EQ(read_file(at(L"log")).value_or("?"), "3");
}

TEST_F(WindowsFiles, TwoLocksOnOneFileExcludeEachOtherEvenInOneProcess) {
  auto opened = FileLock::open(at(L".info.lock"));
  auto second = FileLock::open(at(L".info.lock"));
  ASSERT_TRUE(opened && second);
  std::optional<FileLock> first(std::move(*opened));
  ASSERT_TRUE(first->lock_exclusive(std::chrono::milliseconds(0)));
  auto refused = second->lock_exclusive(std::chrono::milliseconds(30));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::TimedOut);
  first.reset();  // closing the handle lets go
  EXPECT_TRUE(second->lock_exclusive(std::chrono::milliseconds(2000)));
  // The lock file itself stays as it was: empty, never truncated.
  EXPECT_EQ(read_file(at(L".info.lock")).value_or("?"), "");
}

TEST_F(WindowsFiles, AnAppendFileGrowsReadsBackAndCutsBack) {
  auto journal = AppendFile::open(at(L"journal"));
  ASSERT_TRUE(journal) << journal.error().text();
  EXPECT_EQ(journal->append_once(std::span<const char>("abc", 3)).value_or(0), 3u);
  EXPECT_EQ(journal->read_all().value_or("?"), "abc");  // reading does not move the end
  EXPECT_EQ(journal->append_once(std::span<const char>("defg", 4)).value_or(0), 4u);
  EXPECT_EQ(journal->size().value_or(0), 7u);
  ASSERT_TRUE(journal->truncate(3));
  EXPECT_EQ(journal->append_once(std::span<const char>("X", 1)).value_or(0), 1u);
  EXPECT_TRUE(journal->sync());
  EXPECT_EQ(journal->read_all().value_or("?"), "abcX");
  // A second open keeps what is there.
  auto again = AppendFile::open(at(L"journal"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->read_all().value_or("?"), "abcX");
}

}  // namespace
}  // namespace vyr::platform
