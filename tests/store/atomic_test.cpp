/*
 * Checks replacing a file through a temp file and a rename, from the retry rule up to the results
 * on disk. The retry tests touch no file: a scripted rename hands out failures and records the
 * pauses, so no time is spent waiting. The tests on real files each work in a scratch folder and
 * look at the target, the temp file beside it and the permission bits. The last test drives the
 * write loop with a scripted writer, since interruptions and short writes are hard to provoke on a
 * real file.
 */
#include "store/atomic.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "store_fixture.h"
#include "support/scratch_dir.h"

namespace vyr::store {
namespace {

using namespace std::chrono_literals;
using testing::mode_of;
using testing::read_bytes;
using testing::write_bytes;
using vyr::testing::ScratchDir;
namespace fs = std::filesystem;

// The kind is fixed to Other, so a transient verdict on such a failure can come only from the
// code. Naming the system in the data lets the Windows rule be tested on any platform.
OsFailure windows_failure(std::int64_t code) {
  return OsFailure{IoError::make(ErrorKind::Other, "win"),
                   OsErrorCode{OsErrorCode::System::Windows, code}};
}
OsFailure posix_failure(int err) {
  return OsFailure{IoError::from_errno(err), OsErrorCode{OsErrorCode::System::Posix, err}};
}

TEST(RenameRetry, TransientErrorsAreWindowsHeldFileCodesOnly) {
  struct Case {
    const char* what;
    OsFailure failure;
    bool transient;
  };
  // A code counts only together with its system: 5 is transient for Windows but not for POSIX.
  // When there is no code, the kind decides, and PermissionDenied counts as transient.
  const Case cases[] = {
      {"windows access denied", windows_failure(5), true},
      {"windows sharing violation", windows_failure(32), true},
      {"windows path not found", windows_failure(3), false},
      {"posix EIO is 5 but not access denied", posix_failure(EIO), false},
      {"posix EACCES", posix_failure(EACCES), false},
      {"posix EBUSY", posix_failure(EBUSY), false},
      {"no code, permission denied", OsFailure{IoError::make(ErrorKind::PermissionDenied, "x")},
       true},
      {"no code, other", OsFailure{IoError::make(ErrorKind::Other, "x")}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_transient_rename_error(c.failure), c.transient);
  }
}

TEST(RenameRetry, BackoffGrowsByTwoAndIsCapped) {
  // The pause is 2 ms per failure, held at 50 ms. 24 failures give 48, 25 reach the cap exactly,
  // and 26 would give 52 but stay at 50.
  const std::pair<std::uint32_t, std::chrono::milliseconds> cases[] = {
      {0, 0ms}, {1, 2ms}, {9, 18ms}, {24, 48ms}, {25, 50ms}, {26, 50ms}, {UINT32_MAX, 50ms}};
  for (auto [failures, pause] : cases) EXPECT_EQ(retry_backoff(failures), pause) << failures;
}

// A rename that fails with the given failures in turn, then succeeds.
struct ScriptedRename {
  std::vector<OsFailure> failures;
  // Counts every attempt, the successful one included.
  int calls = 0;
  std::vector<std::chrono::milliseconds> pauses;

  // Both functions capture this, so the script must outlive the returned deps and stay where it
  // is. The pause function only records its argument and does not sleep.
  RenameDeps deps() {
    return RenameDeps{
        [this](const Path&, const Path&) -> std::expected<void, OsFailure> {
          // The old count is the index, so the first call gets failures[0]. Once the list is used
          // up, further calls succeed.
          auto at = static_cast<std::size_t>(calls++);
          if (at < failures.size()) return std::unexpected(failures[at]);
          return {};
        },
        [this](std::chrono::milliseconds pause) { pauses.push_back(pause); },
    };
  }
};

TEST(RenameRetry, RetriesHeldFilesWithGrowingPausesUpToTheLimit) {
  using ms = std::chrono::milliseconds;
  struct Case {
    const char* what;
    // Counts attempts, not retries: the first one is included, and 0 still makes one.
    std::uint32_t limit;
    std::vector<OsFailure> failures;
    bool succeeds;
    int calls;
    std::vector<ms> pauses;
  };
  const std::vector<OsFailure> ten_held(10, windows_failure(32));
  // A pause comes only between two attempts. Ten held failures at limit 10 make ten calls but nine
  // pauses, 2 to 18 ms, with none after the last. Failures 32 and 5 make two pauses, and the third
  // call succeeds.
  const Case cases[] = {
      {"first try", 10, {}, true, 1, {}},
      {"held twice then let go",
       10,
       {windows_failure(32), windows_failure(5)},
       true,
       3,
       {2ms, 4ms}},
      {"held past the limit",
       10,
       ten_held,
       false,
       10,
       {2ms, 4ms, 6ms, 8ms, 10ms, 12ms, 14ms, 16ms, 18ms}},
      {"lasting error is not retried", 10, {windows_failure(3)}, false, 1, {}},
      {"posix error is not retried", 10, {posix_failure(EACCES)}, false, 1, {}},
      {"held then a lasting error", 10, {windows_failure(32), windows_failure(2)}, false, 2, {2ms}},
      {"limit 0 tries once", 0, {windows_failure(32)}, false, 1, {}},
      {"limit 1 tries once", 1, {windows_failure(32)}, false, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new script for each case starts the call count at 0 and the pause list empty.
    ScriptedRename script{c.failures};
    auto result = rename_with_retry(c.limit, "a", "b", script.deps());
    EXPECT_EQ(result.has_value(), c.succeeds);
    EXPECT_EQ(script.calls, c.calls);
    EXPECT_EQ(script.pauses, c.pauses);
    // For "held then a lasting error" there are 2 calls, so index 1 is expected: code 2, not the
    // 32 that came first.
    if (!c.succeeds) {
      // The last failure comes back.
      EXPECT_EQ(result.error().code, c.failures[static_cast<std::size_t>(c.calls - 1)].code);
    }
  }
}

TEST(AtomicWrite, TempFileIsTheTargetsNameWithTmp) {
  EXPECT_EQ(temp_path_for("/d/identity/roster.json"), Path("/d/identity/roster.json.tmp"));
  EXPECT_EQ(temp_path_for("info.json"), Path("info.json.tmp"));
  // A name that is not valid UTF-8 and a path with no file name both fall back to epoch.tmp, still
  // in the target's folder.
  EXPECT_EQ(temp_path_for(Path("/d") / "\xff\xfe"), Path("/d/epoch.tmp"));
  EXPECT_EQ(temp_path_for("/d/"), Path("/d/epoch.tmp"));
}

TEST(AtomicWrite, ReplacesWholeAndLeavesNoTempFile) {
  ScratchDir dir;
  const Path target = dir / "roster.json";
  // The longer text goes first, so a write over the old bytes without truncation would leave its
  // tail behind "second".
  ASSERT_TRUE(atomic_write(target, std::string_view("first version, longer")));
  ASSERT_TRUE(atomic_write(target, std::string_view("second")));
  EXPECT_EQ(read_bytes(target), "second");
  ASSERT_TRUE(atomic_write(target, std::string_view("")));
  EXPECT_EQ(read_bytes(target), "");
  EXPECT_FALSE(fs::exists(temp_path_for(target)));
}

TEST(AtomicWrite, ReplacesAFileAnotherHandleHoldsOpen) {
  ScratchDir dir;
  const Path target = dir / "info.json";
  write_bytes(target, "old");
  // Opened before the replacement, this descriptor stays tied to the old file even after the
  // rename gives its name to the new one.
  int reader = ::open(target.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(atomic_write(target, std::string_view("new")));
  // Zero filling leaves a terminator after the 3 bytes read, so the buffer can be compared as a
  // string.
  char buf[8] = {};
  // The open handle still reads the old content whole: readers never see a mixture.
  EXPECT_EQ(::read(reader, buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf), "old");
  ::close(reader);
  EXPECT_EQ(read_bytes(target), "new");
}

TEST(AtomicWrite, MissingFolderFailsAndCreatesNothing) {
  ScratchDir dir;
  // The parent folder is not created on demand; callers must make it first.
  auto result = atomic_write(dir / "absent" / "subnet.json", std::string_view("x"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::NotFound);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(AtomicWrite, FailedRenameRemovesTheTempAndKeepsTheTarget) {
  ScratchDir dir;
  // A non-empty folder in the target's place cannot be renamed over.
  const Path target = dir / "busy";
  fs::create_directories(target / "inside");
  // The temp file can be written here, so it is the rename that fails, and this path has to clean
  // up after itself.
  auto result = atomic_write(target, std::string_view("x"));
  ASSERT_FALSE(result);
  EXPECT_FALSE(fs::exists(temp_path_for(target)));
  EXPECT_TRUE(fs::is_directory(target / "inside"));
}

TEST(AtomicWrite, AFailedWriteLeavesTheTempUntilTheNextReplacement) {
  ScratchDir dir;
  const Path target = dir / "peer-addrs.json";
  // A temp path that cannot be opened for writing makes the write fail.
  fs::create_directories(temp_path_for(target));
  // The write fails before the rename is reached, so no target appears and whatever stands at the
  // temp path stays. This differs from a failed rename, which removes the temp file.
  ASSERT_FALSE(atomic_write(target, std::string_view("x")));
  EXPECT_TRUE(fs::exists(temp_path_for(target)));
  EXPECT_FALSE(fs::exists(target));
  fs::remove(temp_path_for(target));
  // The leftover is longer than "fresh", so reusing it without truncation would carry its tail
  // into the target.
  write_bytes(temp_path_for(target), "stale leftover that is longer");
  ASSERT_TRUE(atomic_write(target, std::string_view("fresh")));
  EXPECT_EQ(read_bytes(target), "fresh");
  EXPECT_FALSE(fs::exists(temp_path_for(target)));
}

TEST(AtomicWrite, PrivateFilesAreOwnerOnlyEvenOverAWiderLeftover) {
  ScratchDir dir;
  const Path target = dir / "subnet.json";
  write_bytes(temp_path_for(target), "leftover");
  // A mode passed at creation does not change a file that already exists. Starting from a leftover
  // open to everyone shows that the private mode is applied to it too, before the rename gives
  // that file the target's name.
  fs::permissions(temp_path_for(target), fs::perms::all);
  ASSERT_TRUE(atomic_write(target, std::string_view("seed"), Access::Private));
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST(CreateDirAll, MakesEveryMissingFolder) {
  ScratchDir dir;
  // Private access applies to each folder made on the way, not just the last: a and a/b/c both end
  // up as 0700.
  ASSERT_TRUE(create_dir_all(dir / "a/b/c", Access::Private));
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a/b/c"), 0700u);
  EXPECT_TRUE(create_dir_all(dir / "a/b/c"));  // already there
  write_bytes(dir / "file", "x");
  // An existing folder is a success, but a file in the folder's place, or higher up in the path,
  // is an error.
  EXPECT_FALSE(create_dir_all(dir / "file"));
  EXPECT_FALSE(create_dir_all(dir / "file/below"));
}

TEST(ReadTextFile, ReadsUtf8AndRefusesOtherBytes) {
  ScratchDir dir;
  write_bytes(dir / "empty", "");
  write_bytes(dir / "text", "h\xc3\xa9llo\n");
  // A lone 0xe9 starts a three-byte UTF-8 sequence, and the letter after it cannot continue one,
  // so the text is refused. The two bytes in the row above encode one character.
  write_bytes(dir / "latin1", "h\xe9llo");
  EXPECT_EQ(*read_text_file(dir / "empty"), "");
  EXPECT_EQ(*read_text_file(dir / "text"), "h\xc3\xa9llo\n");
  EXPECT_EQ(read_text_file(dir / "latin1").error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(read_text_file(dir / "missing").error().kind, ErrorKind::NotFound);
}

TEST(WriteAllBytes, WritesAFileWhole) {
  ScratchDir dir;
  auto file = platform::File::open(dir / "journal", platform::FileMode::Append, Access::Shared);
  ASSERT_TRUE(file);
  const std::string line = "PENDING 1\n";
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(line.data()),
                                      line.size());
  // Append mode puts the second write after the first, and an empty span succeeds without adding
  // anything.
  ASSERT_TRUE(write_all_bytes(*file, bytes));
  ASSERT_TRUE(write_all_bytes(*file, bytes));
  ASSERT_TRUE(write_all_bytes(*file, {}));
  EXPECT_EQ(read_bytes(dir / "journal"), line + line);
}

TEST(WriteAllBytes, RetriesInterruptionsAndPartialsAndStopsAtZero) {
  struct Case {
    const char* what;
    // Per call: bytes taken, or none for an interrupted call.
    std::vector<std::optional<std::size_t>> steps;
    bool ok;
    std::string written;
  };
  // The data is 6 bytes. In the first case 2 takes "ab", then 100 is cut to the 4 bytes left. A
  // write of 0 must end the loop with an error, or it would never finish; the 3 bytes already
  // taken stay written.
  const Case cases[] = {
      {"one partial then the rest", {2, 100}, true, "abcdef"},
      {"interrupted then whole", {std::nullopt, 100}, true, "abcdef"},
      {"a write that takes nothing", {3, 0}, false, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string sink;
    std::size_t call = 0;
    auto write_some = [&](std::span<const std::uint8_t> rest) -> Result<std::size_t> {
      // Checked access throws if the loop asks for more writes than the case lists, so a surplus
      // call fails the test.
      auto step = c.steps.at(call++);
      if (!step) return fail(ErrorKind::Interrupted, "interrupted");
      std::size_t n = std::min(*step, rest.size());
      sink.append(reinterpret_cast<const char*>(rest.data()), n);
      return n;
    };
    const std::string data = "abcdef";
    auto result = write_all_with(write_some,
                                 {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    EXPECT_EQ(result.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(result.error().kind, ErrorKind::WriteZero);
      EXPECT_EQ(result.error().text(), "failed to write whole buffer");
    }
    EXPECT_EQ(sink, c.written);
  }
}

}  // namespace
}  // namespace vyr::store
