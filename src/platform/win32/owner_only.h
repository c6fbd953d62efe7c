// Who owns what this process makes on Windows: the user of a process, and a security
// descriptor that admits that user alone. Shared by every pipe this backend creates and by
// the files and folders it makes with private access.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "base/io_error.h"

namespace vyr::platform::win32 {

// The user a process runs as, as its SID's bytes.
Result<std::vector<std::byte>> process_user(HANDLE process);
// This process's user, read once.
const Result<std::vector<std::byte>>& own_user();
// The owner this process gives what it makes, read once: its user, or the group its token
// names instead (an elevated administrator's files belong to the Administrators group).
const Result<std::vector<std::byte>>& own_default_owner();

// What an owner-only descriptor guards. A folder's one entry is also passed on to every
// file and folder made inside it later, so what a caller adds there without asking for
// private access stays the user's alone.
enum class Guarded { Pipe, File, Folder };

// Full control for this user alone; no entry for anyone else, and nothing inherited.
class OwnerOnly {
 public:
  static Result<OwnerOnly> make(Guarded guarded = Guarded::Pipe);
  OwnerOnly(OwnerOnly&& other) noexcept : descriptor_(std::exchange(other.descriptor_, nullptr)) {}
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  OwnerOnly& operator=(OwnerOnly&&) = delete;
  ~OwnerOnly();
  SECURITY_ATTRIBUTES attributes() const {
    return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), descriptor_, FALSE};
  }
  // Puts this descriptor's entries in place of an existing object's, protected from what
  // its folder passes on. `object` must be open with READ_CONTROL and WRITE_DAC, which its
  // owner always gets; `context` names it in the error. An object owned by anyone but this
  // process's user (or the owner it gives what it makes) is refused and left as it was:
  // its owner could rewrite the entries at will, and a handle it holds keeps working.
  Status apply_to(HANDLE object, std::string_view context) const;

 private:
  explicit OwnerOnly(PSECURITY_DESCRIPTOR descriptor) : descriptor_(descriptor) {}
  PSECURITY_DESCRIPTOR descriptor_;
};

}  // namespace vyr::platform::win32
