// A uniquely named folder under the system's temporary folder, removed with its contents
// when its owner is destroyed.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/io_error.h"

namespace vyr::platform {

class TempDir {
 public:
  // Creates "<tmp>/<prefix><unique>", readable by this user only.
  static Result<TempDir> create(std::string_view prefix);

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Removal failures are ignored: a leftover temporary folder harms nobody.
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  void remove();
  std::filesystem::path path_;
};

}  // namespace vyr::platform
