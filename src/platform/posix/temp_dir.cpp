#include "platform/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace vyr::platform {

Result<TempDir> TempDir::create(std::string_view prefix) {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value(), "temporary folder"));
  std::string pattern = (base / std::string(prefix)).string() + "XXXXXX";
  // mkdtemp picks a fresh name and creates the folder with mode 0700 in one step.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(IoError::from_errno(errno, pattern));
  }
  return TempDir(std::filesystem::path(pattern));
}

}  // namespace vyr::platform
