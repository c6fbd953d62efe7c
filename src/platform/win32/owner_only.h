// Who owns what this process makes on Windows: the user of a process, and a security
// descriptor that admits that user alone. Shared by every pipe this backend creates.
#pragma once

#include <windows.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "base/io_error.h"

namespace vyr::platform::win32 {

// The user a process runs as, as its SID's bytes.
Result<std::vector<std::byte>> process_user(HANDLE process);
// This process's user, read once.
const Result<std::vector<std::byte>>& own_user();

// Full control for this user alone; no entry for anyone else, and nothing inherited.
class OwnerOnly {
 public:
  static Result<OwnerOnly> make();
  OwnerOnly(OwnerOnly&& other) noexcept : descriptor_(std::exchange(other.descriptor_, nullptr)) {}
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  OwnerOnly& operator=(OwnerOnly&&) = delete;
  ~OwnerOnly();
  SECURITY_ATTRIBUTES attributes() const {
    return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), descriptor_, FALSE};
  }

 private:
  explicit OwnerOnly(PSECURITY_DESCRIPTOR descriptor) : descriptor_(descriptor) {}
  PSECURITY_DESCRIPTOR descriptor_;
};

}  // namespace vyr::platform::win32
