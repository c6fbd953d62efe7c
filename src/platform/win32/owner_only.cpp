#include "platform/win32/owner_only.h"

// sddl.h and aclapi.h need windows.h before them.
#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <string_view>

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

// The one entry before its SID: whether it is passed on, and which rights it grants. Files
// and folders name the file rights outright, because a passed-on entry of generic rights
// is split in two for each child (the mapped rights, and an inherit-only copy), where a
// specific one arrives whole.
std::wstring_view entry_head(Guarded guarded) {
  switch (guarded) {
    case Guarded::Pipe:
      return L"(A;;GA;;;";
    case Guarded::File:
      return L"(A;;FA;;;";
    case Guarded::Folder:
      return L"(A;OICI;FA;;;";
  }
  return L"(A;;GA;;;";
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

Result<OwnerOnly> OwnerOnly::make(Guarded guarded) {
  const auto& user = own_user();
  if (!user) return std::unexpected(user.error());
  wchar_t* sid_text = nullptr;
  if (!ConvertSidToStringSidW(const_cast<std::byte*>(user->data()), &sid_text)) {
    return std::unexpected(last_error("user SID"));
  }
  const std::wstring sddl = L"D:P" + std::wstring(entry_head(guarded)) + sid_text + L")";
  LocalFree(sid_text);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return std::unexpected(last_error("owner-only security"));
  }
  return OwnerOnly(descriptor);
}

Status OwnerOnly::apply_to(HANDLE object, std::string_view context) const {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL entries = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor_, &present, &entries, &defaulted) || !present) {
    return std::unexpected(last_error(context));
  }
  const DWORD code = SetSecurityInfo(
      object, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, entries, nullptr);
  if (code == ERROR_SUCCESS) return {};
  return std::unexpected(vyr::win32::from_win32(code, context));
}

OwnerOnly::~OwnerOnly() {
  if (descriptor_ != nullptr) LocalFree(descriptor_);
}

}  // namespace vyr::platform::win32
