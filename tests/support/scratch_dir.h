// A fresh folder for one test, removed with everything in it when the test ends. Portable:
// the Windows tests use it too.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "platform/temp_dir.h"

namespace vyr::testing {

class ScratchDir {
 public:
  ScratchDir() : dir_(make()) {}
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  // A test may take its own permissions away from the folder (to make a write fail); they
  // are given back first so that the removal can reach everything in it.
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
  }

  const std::filesystem::path& path() const { return dir_.path(); }
  std::string str() const { return dir_.path().string(); }
  std::filesystem::path operator/(const std::string& name) const { return dir_.path() / name; }

 private:
  static platform::TempDir make() {
    auto dir = platform::TempDir::create("vyr-test-");
    if (!dir) throw std::runtime_error("scratch folder: " + dir.error().text());
    return std::move(*dir);
  }
  platform::TempDir dir_;
};

}  // namespace vyr::testing
