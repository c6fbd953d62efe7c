/*
 * Turns a Windows error code into an IoError. The code takes two paths: a table lookup picks the
 * kind, and the system's message table supplies the text, which is trimmed and wrapped with the
 * context and the number.
 */
#include "base/win32/win_error.h"

#include <windows.h>

#include <string>
#include <utility>

#include "base/win32/wide.h"

namespace vyr::win32 {

namespace {

struct KindOf {
  DWORD code;
  ErrorKind kind;
};

constexpr KindOf kKinds[] = {
    {ERROR_FILE_NOT_FOUND, ErrorKind::NotFound},
    {ERROR_PATH_NOT_FOUND, ErrorKind::NotFound},
    {ERROR_MOD_NOT_FOUND, ErrorKind::NotFound},
    {ERROR_ACCESS_DENIED, ErrorKind::PermissionDenied},
    {ERROR_SHARING_VIOLATION, ErrorKind::PermissionDenied},
    {ERROR_INVALID_NAME, ErrorKind::InvalidInput},
    {ERROR_INVALID_PARAMETER, ErrorKind::InvalidInput},
    {ERROR_BAD_PATHNAME, ErrorKind::InvalidInput},
    {ERROR_HANDLE_EOF, ErrorKind::UnexpectedEof},
    {ERROR_BROKEN_PIPE, ErrorKind::Other},
    {WAIT_TIMEOUT, ErrorKind::TimedOut},
    {ERROR_TIMEOUT, ErrorKind::TimedOut},
    {ERROR_SEM_TIMEOUT, ErrorKind::TimedOut},
    {ERROR_OPERATION_ABORTED, ErrorKind::Interrupted},
};

// A linear search; codes absent from the table become Other.
ErrorKind kind_of(DWORD code) {
  for (const auto& entry : kKinds) {
    if (entry.code == code) return entry.kind;
  }
  return ErrorKind::Other;
}

std::string system_text(DWORD code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in `buffer`, hence
  // the cast of a pointer to a pointer; LocalFree must release it. IGNORE_INSERTS leaves
  // placeholders such as %1 alone, as no arguments are passed.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length != 0 && buffer != nullptr) {
    text = narrow(std::wstring_view(buffer, length));
    // The system's texts end with a full stop and a line break, which would sit in the
    // middle of ours.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
      text.pop_back();
    }
  }
  if (buffer != nullptr) LocalFree(buffer);
  // Covers both a code without a system text and a text trimmed to nothing.
  if (text.empty()) text = "Windows error";
  return text;
}

}  // namespace

// On an English system, code 5 with context "thread create" gives "thread create: Access is denied
// (os error 5)".
IoError from_win32(std::uint32_t code, std::string_view context) {
  std::string message = system_text(code);
  if (!context.empty()) message = std::string(context) + ": " + message;
  message += " (os error " + std::to_string(code) + ")";
  return IoError::make(kind_of(code), std::move(message));
}

IoError last_error(std::string_view context) {
  // The code is read before any other system call here, since formatting the message could
  // overwrite it.
  return from_win32(GetLastError(), context);
}

}  // namespace vyr::win32
