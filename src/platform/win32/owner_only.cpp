#include "platform/win32/owner_only.h"

// sddl.h needs windows.h before it.
#include <sddl.h>

#include <string>

#include "base/win32/unique_handle.h"
#include "base/win32/win_error.h"

namespace vyr::platform::win32 {

using vyr::win32::last_error;
using vyr::win32::UniqueHandle;

namespace {

Result<std::vector<std::byte>> token_user(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::byte> buffer(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    return std::unexpected(last_error("token user"));
  }
  auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
  const DWORD length = GetLengthSid(user->User.Sid);
  auto* first = static_cast<std::byte*>(user->User.Sid);
  return std::vector<std::byte>(first, first + length);
}

}  // namespace

Result<std::vector<std::byte>> process_user(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return std::unexpected(last_error("token"));
  UniqueHandle token(raw);
  return token_user(token.get());
}

const Result<std::vector<std::byte>>& own_user() {
  static const Result<std::vector<std::byte>> user = process_user(GetCurrentProcess());
  return user;
}

Result<OwnerOnly> OwnerOnly::make() {
  const auto& user = own_user();
  if (!user) return std::unexpected(user.error());
  wchar_t* sid_text = nullptr;
  if (!ConvertSidToStringSidW(const_cast<std::byte*>(user->data()), &sid_text)) {
    return std::unexpected(last_error("user SID"));
  }
  const std::wstring sddl = std::wstring(L"D:P(A;;GA;;;") + sid_text + L")";
  LocalFree(sid_text);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return std::unexpected(last_error("pipe security"));
  }
  return OwnerOnly(descriptor);
}

OwnerOnly::~OwnerOnly() {
  if (descriptor_ != nullptr) LocalFree(descriptor_);
}

}  // namespace vyr::platform::win32
