// The Windows backend's whole-file operations, file lock and append file, on real files;
// and who may open the files and folders it makes with private access.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/win32/unique_handle.h"
#include "platform/append_file.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/temp_dir.h"
#include "platform/win32/owner_only.h"
#include "support/bytes.h"
#include "support/dacl.h"
#include "support/wine.h"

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
  vyr::win32::UniqueHandle held(CreateFileW(at(L"target").c_str(), GENERIC_READ, 0, nullptr,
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

// ---- private access ------------------------------------------------------------------

// Reads back the discretionary lists of what the tests make. Under a wine that keeps no
// list given at creation, or cannot read one back, the tests still make and use every
// file (the calls must succeed there too) but leave the lists unchecked, and end skipped,
// naming the gap.
class WindowsPrivateAccess : public WindowsFiles {
 protected:
  void SetUp() override {
    WindowsFiles::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const auto& user = win32::own_user();
    ASSERT_TRUE(user) << user.error().text();
    user_ = *user;
    if (auto wine = vyr::testing::wine_version()) {
      if (auto gap = vyr::testing::descriptor_gap(at(L"probe"), user_)) {
        unreadable_ = "wine " + *wine + " lacks " + *gap + "; not checked here";
      }
    }
  }
  bool lists_readable() const { return !unreadable_; }
  void skip_when_unreadable() {
    if (unreadable_) GTEST_SKIP() << *unreadable_;
  }

  Result<vyr::testing::Dacl> dacl_of(std::wstring_view name) const {
    auto dacl = vyr::testing::read_dacl(at(name));
    if (!dacl) return fail(ErrorKind::Other, "DACL unreadable: " + std::to_string(dacl.error()));
    return *dacl;
  }

  std::vector<std::byte> user_;
  std::optional<std::string> unreadable_;
};

// Who may open what the backend makes: private files and folders admit the process's user
// alone and take nothing from their folder, which may admit anyone; what is made inside a
// private folder without asking inherits the same one entry; shared access leaves the
// folder's entries to decide.
TEST_F(WindowsPrivateAccess, PrivateFilesAndFoldersAdmitTheOwnerAlone) {
  enum class Expect { OwnerOnly, OwnerOnlyInherited, NotOwnerOnly };
  struct Case {
    const char* what;
    std::function<Status()> make;
    const wchar_t* checked;
    Expect expect;
  };
  auto file = [this](const wchar_t* name, Access access) {
    return [=, this] { return write_file(at(name), bytes_of("x"), access); };
  };
  auto folder = [this](const wchar_t* name, Access access) {
    return [=, this]() -> Status {
      auto made = make_dir(at(name), access);
      if (!made) return std::unexpected(made.error());
      if (!*made) return fail(ErrorKind::Other, "folder was there already");
      return {};
    };
  };
  auto opened = [this](const wchar_t* name, FileMode mode) {
    return [=, this]() -> Status {
      auto made = File::open(at(name), mode, Access::Private);
      if (!made) return std::unexpected(made.error());
      return {};
    };
  };
  const Case cases[] = {
      {"a private file", file(L"key", Access::Private), L"key", Expect::OwnerOnly},
      {"a private folder", folder(L"identity", Access::Private), L"identity", Expect::OwnerOnly},
      {"a file opened private to append", opened(L"journal", FileMode::Append), L"journal",
       Expect::OwnerOnly},
      {"a file opened private to truncate", opened(L"log", FileMode::Truncate), L"log",
       Expect::OwnerOnly},
      {"a shared file in a private folder", file(L"identity\\peer.json", Access::Shared),
       L"identity\\peer.json", Expect::OwnerOnlyInherited},
      {"a shared folder in a private folder", folder(L"identity\\sub", Access::Shared),
       L"identity\\sub", Expect::OwnerOnlyInherited},
      {"a shared file", file(L"shared.json", Access::Shared), L"shared.json", Expect::NotOwnerOnly},
      {"a shared folder", folder(L"shared", Access::Shared), L"shared", Expect::NotOwnerOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto made = c.make();
    ASSERT_TRUE(made) << made.error().text();
    if (!lists_readable()) continue;
    auto dacl = dacl_of(c.checked);
    ASSERT_TRUE(dacl) << dacl.error().text();
    const std::string seen = vyr::testing::describe(*dacl);
    switch (c.expect) {
      case Expect::OwnerOnly:
        EXPECT_TRUE(vyr::testing::admits_only(*dacl, user_)) << seen;
        EXPECT_TRUE(dacl->is_protected) << seen;
        break;
      case Expect::OwnerOnlyInherited:
        EXPECT_TRUE(vyr::testing::admits_only(*dacl, user_)) << seen;
        break;
      case Expect::NotOwnerOnly:
        EXPECT_FALSE(vyr::testing::admits_only(*dacl, user_) && dacl->is_protected) << seen;
        break;
    }
  }
  skip_when_unreadable();
}

// A file left by an earlier run, or put there by someone else's tool, may admit anyone;
// writing it with private access takes the others out, as fchmod to 0600 does on POSIX,
// and the owner can still use it.
TEST_F(WindowsPrivateAccess, APrivateWriteTightensAFileThatAdmittedEveryone) {
  struct Case {
    const char* what;
    std::function<Status(const Path&)> write;
    const char* content_after;
  };
  auto reopened = [](FileMode mode) {
    return [=](const Path& path) -> Status {
      auto file = File::open(path, mode, Access::Private);
      if (!file) return std::unexpected(file.error());
      auto written = file->write_some(bytes_of("new"));
      if (!written) return std::unexpected(written.error());
      return {};
    };
  };
  const Case cases[] = {
      {"a whole-file write",
       [](const Path& path) { return write_file(path, bytes_of("new"), Access::Private); }, "new"},
      {"an open to truncate", reopened(FileMode::Truncate), "new"},
      {"an open to append", reopened(FileMode::Append), "oldnew"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Path path = at(L"leftover");
    ASSERT_TRUE(write_file(path, bytes_of("old"), Access::Shared));
    ASSERT_EQ(vyr::testing::let_everyone_in(path), static_cast<DWORD>(ERROR_SUCCESS));
    if (lists_readable()) {
      auto wide = dacl_of(L"leftover");
      ASSERT_TRUE(wide) << wide.error().text();
      ASSERT_FALSE(vyr::testing::admits_only(*wide, user_)) << vyr::testing::describe(*wide);
    }

    auto written = c.write(path);
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(read_file(path).value_or("?"), c.content_after);
    if (lists_readable()) {
      auto dacl = dacl_of(L"leftover");
      ASSERT_TRUE(dacl) << dacl.error().text();
      EXPECT_TRUE(vyr::testing::admits_only(*dacl, user_)) << vyr::testing::describe(*dacl);
      EXPECT_TRUE(dacl->is_protected) << vyr::testing::describe(*dacl);
    }
    ASSERT_TRUE(remove_file(path));
  }
  skip_when_unreadable();
}

// Gives `path` to the local system account, which only a process that may restore files
// can do (an administrator's, with the privilege enabled here); what kept it from doing so,
// or none once the owner reads back as that account.
std::optional<std::string> give_to_local_system(const Path& path) {
  HANDLE raw = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &raw)) {
    vyr::win32::UniqueHandle token(raw);
    TOKEN_PRIVILEGES restore{};
    restore.PrivilegeCount = 1;
    restore.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &restore.Privileges[0].Luid)) {
      (void)AdjustTokenPrivileges(token.get(), FALSE, &restore, 0, nullptr, nullptr);
    }
  }
  BYTE system_sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof system_sid;
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid, &size)) {
    return "CreateWellKnownSid failed";
  }
  if (DWORD code =
          SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                OWNER_SECURITY_INFORMATION, system_sid, nullptr, nullptr, nullptr);
      code != ERROR_SUCCESS) {
    return "setting the owner failed with code " + std::to_string(code) +
           ", as it does without the restore privilege";
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (DWORD code = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                         &owner, nullptr, nullptr, nullptr, &descriptor);
      code != ERROR_SUCCESS) {
    return "reading the owner back failed with code " + std::to_string(code);
  }
  const bool given = owner != nullptr && EqualSid(owner, system_sid);
  LocalFree(descriptor);
  if (!given) return "the owner set reads back unchanged";
  return std::nullopt;
}

// A leftover another user owns stays theirs whatever list it is given (they may rewrite
// it, and a handle they hold keeps working): a private write refuses it, naming the file,
// and leaves it as it was, as fchmod on another's file fails on POSIX.
TEST_F(WindowsPrivateAccess, APrivateWriteRefusesAFileAnotherUserOwns) {
  const Path path = at(L"theirs");
  ASSERT_TRUE(write_file(path, bytes_of("old"), Access::Shared));
  ASSERT_EQ(vyr::testing::let_everyone_in(path), static_cast<DWORD>(ERROR_SUCCESS));
  if (auto gap = give_to_local_system(path)) {
    GTEST_SKIP() << "this process cannot give a file to another owner (" << *gap
                 << "); not checked here";
  }
  struct Case {
    const char* what;
    std::function<Status(const Path&)> write;
  };
  auto opened = [](FileMode mode) {
    return [=](const Path& p) -> Status {
      auto file = File::open(p, mode, Access::Private);
      if (!file) return std::unexpected(file.error());
      return {};
    };
  };
  const Case cases[] = {
      {"a whole-file write",
       [](const Path& p) { return write_file(p, bytes_of("new"), Access::Private); }},
      {"an open to truncate", opened(FileMode::Truncate)},
      {"an open to append", opened(FileMode::Append)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto written = c.write(path);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, ErrorKind::PermissionDenied) << written.error().text();
    EXPECT_NE(written.error().text().find("theirs: owned by another user"), std::string::npos)
        << written.error().text();
  }
  EXPECT_EQ(read_file(path).value_or("?"), "old");
  if (lists_readable()) {
    auto dacl = dacl_of(L"theirs");
    ASSERT_TRUE(dacl) << dacl.error().text();
    EXPECT_FALSE(vyr::testing::admits_only(*dacl, user_)) << vyr::testing::describe(*dacl);
  }
}

}  // namespace
}  // namespace vyr::platform
