// Whole-file operations the store builds on: read a file, write a new one, rename one over
// another, make a folder, and a move-only open file for appending writers.
//
// A failed rename keeps the operating system's own code beside the error, tagged with the
// system it came from, so a retry policy written for one system's codes is never applied
// to another system's numbers (errno 5 is EIO, not "access denied").
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/io_error.h"
#include "platform/os_handle.h"

namespace vyr::platform {

using Path = std::filesystem::path;

// Who may read a file or enter a folder this code creates.
enum class Access {
  Shared,   // the process's usual creation mode (its umask decides)
  Private,  // the owner only: files 0600, folders 0700
};

struct OsErrorCode {
  enum class System { Posix, Windows };
  System system = System::Posix;
  std::int64_t value = 0;
  friend bool operator==(const OsErrorCode&, const OsErrorCode&) = default;
};

// An I/O error with the operating system's code when one caused it.
struct OsFailure {
  IoError error;
  std::optional<OsErrorCode> code;
};

// The whole file as bytes.
Result<std::string> read_file(const Path& path);
// Creates the file (or truncates it), writes every byte and closes it. Private access
// also tightens a file that already existed with wider permissions.
Status write_file(const Path& path, std::span<const std::uint8_t> bytes, Access access);
// Renames `from` over `to`, replacing `to` when it exists.
std::expected<void, OsFailure> rename_over(const Path& from, const Path& to);
Status remove_file(const Path& path);
// Makes one folder (its parent must exist): true when it made it, false when a folder is
// already there; an error when a file is in the way or the folder cannot be made.
Result<bool> make_dir(const Path& path, Access access);

enum class FileMode { Append, Truncate };

// An open file, written to from one thread at a time.
class File {
 public:
  static Result<File> open(const Path& path, FileMode mode, Access access);

  // One write call: the number of bytes it took (maybe fewer than given, maybe 0).
  Result<std::size_t> write_some(std::span<const std::uint8_t> bytes);
  // Pushes written data to the disk.
  Status sync();

 private:
  explicit File(OwnedHandle fd) : fd_(std::move(fd)) {}
  OwnedHandle fd_;
};

}  // namespace vyr::platform
