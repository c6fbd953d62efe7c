// Reading back whom a file or folder admits, for the Windows tests of owner-only access:
// its discretionary list as read from the system, independent of how the code under test
// built the descriptor it passed.
#pragma once

#if defined(_WIN32)
#include <windows.h>

// aclapi.h and sddl.h need windows.h before them.
#include <aclapi.h>
#include <sddl.h>

#include <cstddef>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vyr::testing {

struct AllowingEntry {
  std::vector<std::byte> sid;
  ACCESS_MASK rights = 0;
};

// What a discretionary list says.
struct Dacl {
  bool is_null = false;       // no list at all, which admits everyone
  bool is_protected = false;  // takes nothing from its folder
  std::vector<AllowingEntry> allowing;
  std::size_t other_entries = 0;  // denying ones and any other kind
};

// The list of the file or folder at `path`, or the Windows code reading it failed with.
inline std::expected<Dacl, DWORD> read_dacl(const std::filesystem::path& path) {
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD code = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                           nullptr, nullptr, &list, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) return std::unexpected(code);
  Dacl out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(descriptor, &control, &revision)) {
    const DWORD failed = GetLastError();
    LocalFree(descriptor);
    return std::unexpected(failed);
  }
  out.is_protected = (control & SE_DACL_PROTECTED) != 0;
  out.is_null = list == nullptr;
  for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(list, i, &entry)) continue;
    if (static_cast<ACE_HEADER*>(entry)->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      ++out.other_entries;
      continue;
    }
    auto* allowing = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    auto* sid = reinterpret_cast<std::byte*>(&allowing->SidStart);
    out.allowing.push_back(
        AllowingEntry{std::vector<std::byte>(sid, sid + GetLengthSid(sid)), allowing->Mask});
  }
  LocalFree(descriptor);
  return out;
}

// One allowing entry, for `user`, with full control (spelled out or generic), and no other
// entry of any kind.
inline bool admits_only(const Dacl& dacl, const std::vector<std::byte>& user) {
  if (dacl.is_null || dacl.other_entries != 0 || dacl.allowing.size() != 1) return false;
  const AllowingEntry& entry = dacl.allowing.front();
  const bool full =
      (entry.rights & GENERIC_ALL) != 0 || (entry.rights & FILE_ALL_ACCESS) == FILE_ALL_ACCESS;
  return entry.sid == user && full;
}

// A readable account of a list, for failure messages.
inline std::string describe(const Dacl& dacl) {
  if (dacl.is_null) return "no list (everyone)";
  std::string out = dacl.is_protected ? "protected:" : "unprotected:";
  for (const auto& entry : dacl.allowing) {
    char* text = nullptr;
    std::string sid = "?";
    if (ConvertSidToStringSidA(const_cast<std::byte*>(entry.sid.data()), &text) != 0) {
      sid = text;
      LocalFree(text);
    }
    char rights[16];
    std::snprintf(rights, sizeof rights, "%08lx", static_cast<unsigned long>(entry.rights));
    out += " allow " + sid + " " + rights + ";";
  }
  if (dacl.other_entries != 0) out += " and " + std::to_string(dacl.other_entries) + " other";
  return out;
}

// Gives everyone full control of `path`, as a leftover from an earlier run or a careless
// copy may: the Windows code of the failure, or ERROR_SUCCESS.
inline DWORD let_everyone_in(const std::filesystem::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;FA;;;WD)", SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return GetLastError();
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL list = nullptr;
  DWORD code = ERROR_SUCCESS;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted)) {
    code = GetLastError();
  } else {
    code = SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION, nullptr, nullptr, list, nullptr);
  }
  LocalFree(descriptor);
  return code;
}

// What the system lacks of what these tests read back, or none: a file made straight
// through CreateFileW with an owner-only descriptor of this check's own making must read
// back as made. (wine 8 keeps a file's security as its Unix permission bits only, and
// reads back a list made from those.) `probe` is a free path the check makes and removes
// again.
inline std::optional<std::string> descriptor_gap(const std::filesystem::path& probe,
                                                 const std::vector<std::byte>& user) {
  wchar_t* sid = nullptr;
  if (!ConvertSidToStringSidW(const_cast<std::byte*>(user.data()), &sid)) {
    return "ConvertSidToStringSidW";
  }
  const std::wstring sddl = std::wstring(L"D:P(A;;FA;;;") + sid + L")";
  LocalFree(sid);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return "ConvertStringSecurityDescriptorToSecurityDescriptorW";
  }
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  LocalFree(descriptor);
  if (file == INVALID_HANDLE_VALUE) return "CreateFileW with a security descriptor";
  CloseHandle(file);
  auto dacl = read_dacl(probe);
  DeleteFileW(probe.c_str());
  if (!dacl) return "GetNamedSecurityInfoW (code " + std::to_string(dacl.error()) + ")";
  if (!admits_only(*dacl, user) || !dacl->is_protected) {
    return "file security descriptors (one given to CreateFileW reads back as " + describe(*dacl) +
           ")";
  }
  return std::nullopt;
}

}  // namespace vyr::testing

#endif
