/*
 * Builds a security descriptor whose single entry grants the current user full control, and puts
 * that entry on objects that are already open. OwnerOnly::make turns the cached user SID into
 * text, wraps it in an SDDL string and has Windows parse it into a descriptor that the OwnerOnly
 * then owns. apply_to checks the object's owner first and replaces the entries only if that
 * passes. SIDs travel as byte vectors copied out of the system's buffers, so they outlive those
 * buffers and compare by value.
 */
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

std::vector<std::byte> sid_bytes(PSID sid) {
  auto* first = static_cast<std::byte*>(sid);
  return std::vector<std::byte>(first, first + GetLengthSid(sid));
}

Result<std::vector<std::byte>> token_user(HANDLE token) {
  DWORD size = 0;
  // This call has no buffer and is expected to fail; it only fills in the size, which varies with
  // the length of the SID.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::byte> buffer(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    return std::unexpected(last_error("token user"));
  }
  // The SID pointer leads into the local buffer, so the bytes are copied before it goes.
  return sid_bytes(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

// The owner the token gives new objects.
Result<std::vector<std::byte>> token_owner(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenOwner, nullptr, 0, &size);
  std::vector<std::byte> buffer(size);
  if (size == 0 || !GetTokenInformation(token, TokenOwner, buffer.data(), size, &size)) {
    return std::unexpected(last_error("token owner"));
  }
  return sid_bytes(reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner);
}

// A failed lookup in `known` matches nothing, so an error ends in refusal. Validity is tested
// before sid_bytes, which relies on the SID's own length.
bool same_sid(PSID sid, const Result<std::vector<std::byte>>& known) {
  return known && IsValidSid(sid) && sid_bytes(sid) == *known;
}

// Refuses an object someone else owns.
Status require_own(HANDLE object, std::string_view context) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD code = GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                     nullptr, nullptr, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) return std::unexpected(vyr::win32::from_win32(code, context));
  // `owner` points inside `descriptor`, so both comparisons must finish before the LocalFree
  // below.
  const bool ours =
      owner != nullptr && (same_sid(owner, own_user()) || same_sid(owner, own_default_owner()));
  LocalFree(descriptor);
  if (ours) return {};
  return fail(ErrorKind::PermissionDenied,
              std::string(context) +
                  ": owned by another user, so it cannot be made private to this one; remove it");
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
  // The first call fixes the result for the life of the process, a failure included.
  static const Result<std::vector<std::byte>> user = process_user(GetCurrentProcess());
  return user;
}

const Result<std::vector<std::byte>>& own_default_owner() {
  static const Result<std::vector<std::byte>> owner = []() -> Result<std::vector<std::byte>> {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
      return std::unexpected(last_error("token"));
    }
    UniqueHandle token(raw);
    return token_owner(token.get());
  }();
  return owner;
}

Result<OwnerOnly> OwnerOnly::make(Guarded guarded) {
  const auto& user = own_user();
  if (!user) return std::unexpected(user.error());
  wchar_t* sid_text = nullptr;
  if (!ConvertSidToStringSidW(const_cast<std::byte*>(user->data()), &sid_text)) {
    return std::unexpected(last_error("user SID"));
  }
  // D: starts the access list and P shields it from inherited entries. For a folder and the SID
  // S-1-5-18 the text is D:P(A;OICI;FA;;;S-1-5-18).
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
  // Ownership comes first, so a refused object keeps its entries.
  if (auto owned = require_own(object, context); !owned) return owned;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL entries = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor_, &present, &entries, &defaulted) || !present) {
    return std::unexpected(last_error(context));
  }
  // Protection is asked for by flag here, since the bare list taken from the descriptor does not
  // carry the P. Owner and group are null because their flags are not set.
  const DWORD code = SetSecurityInfo(
      object, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, entries, nullptr);
  if (code == ERROR_SUCCESS) return {};
  return std::unexpected(vyr::win32::from_win32(code, context));
}

OwnerOnly::~OwnerOnly() {
  // A moved-from object holds null, so the descriptor is freed once.
  if (descriptor_ != nullptr) LocalFree(descriptor_);
}

}  // namespace vyr::platform::win32
