// Whole-file replacement: the new content goes to "<name>.tmp" beside the target, then a
// rename puts it in the target's place, so a reader sees the old content or the new one,
// never a half-written file. Nothing is synced: atomic for readers, not durable across a
// power loss.
//
// The rename is retried only for the errors another process causes by holding the target
// open (Windows' access denied and sharing violation); a POSIX rename has no such error,
// so there it is tried once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "platform/file_io.h"
#include "store/nidet.h"

namespace vyr::store {

using platform::Access;
using platform::OsErrorCode;
using platform::OsFailure;

inline constexpr std::uint32_t kRenameAttempts = 10;
inline constexpr std::chrono::milliseconds kRenameBackoffCap{50};
// Windows' ERROR_ACCESS_DENIED and ERROR_SHARING_VIOLATION.
inline constexpr std::int64_t kWinAccessDenied = 5;
inline constexpr std::int64_t kWinSharingViolation = 32;

// The sibling temporary file: the target's name followed by ".tmp" ("epoch.tmp" when the
// target has no usable name).
Path temp_path_for(const Path& target);

Status atomic_write(const Path& target, std::span<const std::uint8_t> bytes,
                    Access access = Access::Shared);
Status atomic_write(const Path& target, std::string_view text, Access access = Access::Shared);

using RenameFn = std::function<std::expected<void, OsFailure>(const Path& from, const Path& to)>;
using SleepFn = std::function<void(std::chrono::milliseconds)>;

// The rename and the pause between attempts; tests replace them.
struct RenameDeps {
  RenameFn rename;
  SleepFn sleep;
  static RenameDeps system();
};

std::expected<void, OsFailure> rename_replacing(const Path& from, const Path& to);
// At most `limit` attempts (0 and 1 both mean one); the last failure when all fail.
std::expected<void, OsFailure> rename_with_retry(std::uint32_t limit, const Path& from,
                                                 const Path& to,
                                                 const RenameDeps& deps = RenameDeps::system());
bool is_transient_rename_error(const OsFailure& failure);
// The pause after `failures` failed attempts: 2 ms each, at most kRenameBackoffCap.
std::chrono::milliseconds retry_backoff(std::uint32_t failures);

// Makes the folder and every missing one above it; new folders get `access`.
Status create_dir_all(const Path& path, Access access = Access::Shared);
// The whole file as UTF-8 text (InvalidData when it is not UTF-8).
Result<std::string> read_text_file(const Path& path);

// Writes every byte through `write_some`, repeating interrupted writes and continuing
// after partial ones; a write that takes nothing fails with WriteZero.
using WriteSomeFn = std::function<Result<std::size_t>(std::span<const std::uint8_t>)>;
Status write_all_with(const WriteSomeFn& write_some, std::span<const std::uint8_t> bytes);
Status write_all_bytes(platform::File& file, std::span<const std::uint8_t> bytes);

inline constexpr std::string_view kWriteZero = "failed to write whole buffer";

}  // namespace vyr::store
