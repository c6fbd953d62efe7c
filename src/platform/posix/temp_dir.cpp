#include "platform/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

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

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDir::~TempDir() {
  remove();
}

void TempDir::remove() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

}  // namespace vyr::platform
