/*
 * Replaces whole files by writing a temporary sibling and renaming it over the target, and holds
 * the small file helpers that go with this. `atomic_write` names the sibling, fills it, then hands
 * it to the rename loop, which asks `is_transient_rename_error` whether another attempt makes
 * sense and `retry_backoff` how long to wait before it. Rename and sleep are passed in as
 * functions, so the loop itself touches neither disk nor clock.
 */
#include "store/atomic.h"

#include <algorithm>
#include <thread>

#include "base/bytes.h"
#include "base/unicode.h"

namespace vyr::store {

namespace {

constexpr std::string_view kTempSuffix = ".tmp";
// Stands in for a target whose file name is missing or not text.
constexpr std::string_view kFallbackName = "epoch";
constexpr std::chrono::milliseconds kBackoffStep{2};

}  // namespace

Path temp_path_for(const Path& target) {
  std::string name = target.filename().string();
  if (name.empty() || !is_valid_utf8(name)) name = kFallbackName;
  name += kTempSuffix;
  // Staying in the target's folder keeps the rename within one directory. A bare file name has an
  // empty parent, and the result is then just the temporary name.
  return target.parent_path() / name;
}

RenameDeps RenameDeps::system() {
  return RenameDeps{
      [](const Path& from, const Path& to) { return platform::rename_over(from, to); },
      [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
  };
}

std::chrono::milliseconds retry_backoff(std::uint32_t failures) {
  // Computed in 64 bits so a huge count cannot wrap below the cap.
  auto pause = std::chrono::milliseconds(kBackoffStep.count() * std::int64_t{failures});
  // Three failures give 6 ms; 40 would give 80 and are cut to 50. With ten attempts there are at
  // most nine pauses, 2 + 4 + ... + 18 = 90 ms in total.
  return std::min(pause, kRenameBackoffCap);
}

bool is_transient_rename_error(const OsFailure& failure) {
  if (failure.code) {
    // Only Windows reports a held file this way; a POSIX errno of 5 is EIO.
    return failure.code->system == OsErrorCode::System::Windows &&
           (failure.code->value == kWinAccessDenied || failure.code->value == kWinSharingViolation);
  }
  // Without a system code the portable error kind is all there is to go by.
  return failure.error.kind == ErrorKind::PermissionDenied;
}

std::expected<void, OsFailure> rename_with_retry(std::uint32_t limit, const Path& from,
                                                 const Path& to, const RenameDeps& deps) {
  std::uint32_t failures = 0;
  for (;;) {
    auto renamed = deps.rename(from, to);
    if (renamed) return {};
    ++failures;
    // Counting comes before this test, so the last failure returns at once instead of sleeping
    // first.
    if (failures >= limit || !is_transient_rename_error(renamed.error())) return renamed;
    deps.sleep(retry_backoff(failures));
  }
}

std::expected<void, OsFailure> rename_replacing(const Path& from, const Path& to) {
  return rename_with_retry(kRenameAttempts, from, to);
}

Status atomic_write(const Path& target, std::span<const std::uint8_t> bytes, Access access) {
  Path temp = temp_path_for(target);
  // A failed write leaves the temporary file as it is; the next replacement truncates it.
  if (auto written = platform::write_file(temp, bytes, access); !written) return written;
  if (auto renamed = rename_replacing(temp, target); !renamed) {
    (void)platform::remove_file(temp);
    // The removal's own result is dropped so that the caller learns why the rename failed. The
    // target has not been replaced at this point.
    return std::unexpected(std::move(renamed.error().error));
  }
  return {};
}

Status atomic_write(const Path& target, std::string_view text, Access access) {
  return atomic_write(target, as_bytes(text), access);
}

// Tries the deepest folder first and climbs only on NotFound. For a/b/c with only a present, c
// fails, the recursive call makes a/b, and the second try makes c.
Status create_dir_all(const Path& path, Access access) {
  if (path.empty()) return {};
  auto made = platform::make_dir(path, access);
  if (made) return {};
  if (made.error().kind != ErrorKind::NotFound) return std::unexpected(std::move(made.error()));
  // A missing parent: make the chain from the top down.
  Path parent = path.parent_path();
  // A root is its own parent and a bare name has an empty one; either would end the climb with
  // nothing left to create, so the first error is returned.
  if (parent.empty() || parent == path) return std::unexpected(std::move(made.error()));
  if (auto above = create_dir_all(parent, access); !above) return above;
  auto again = platform::make_dir(path, access);
  if (!again) return std::unexpected(std::move(again.error()));
  return {};
}

Result<std::string> read_text_file(const Path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) {
    return fail(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
  }
  return bytes;
}

Status write_all_with(const WriteSomeFn& write_some, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = write_some(bytes);
    if (!n) {
      if (n.error().kind == ErrorKind::Interrupted) continue;
      return std::unexpected(std::move(n.error()));
    }
    // Nothing was consumed, so going on would repeat the same call forever.
    if (*n == 0) return fail(ErrorKind::WriteZero, std::string(kWriteZero));
    // The clamp keeps `subspan` within bounds, which it requires, even if the callback reports
    // more than it was given.
    bytes = bytes.subspan(std::min(*n, bytes.size()));
  }
  return {};
}

Status write_all_bytes(platform::File& file, std::span<const std::uint8_t> bytes) {
  return write_all_with([&](std::span<const std::uint8_t> rest) { return file.write_some(rest); },
                        bytes);
}

}  // namespace vyr::store
