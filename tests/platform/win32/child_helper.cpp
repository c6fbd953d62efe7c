// A child for the Windows backend's tests, driven by its arguments:
//   echo           copies standard input to standard output until the input ends
//   args A B ...   prints each argument followed by "|"
//   exit N         exits with code N
//   stall          reads nothing and waits until it is killed
//   env NAME       prints the variable's value, or "<unset>"
//   cwd            prints its working directory
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

// A standard stream, or the console's own when the start left it unset: wine hands a child
// started on a pseudo console the invalid handles of its start-up record, where Windows
// puts the console's in their place.
HANDLE stream(DWORD which, const wchar_t* console_name) {
  HANDLE handle = GetStdHandle(which);
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) return handle;
  handle = CreateFileW(console_name, GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  SetStdHandle(which, handle);
  return handle;
}

void put(const std::string& text) {
  DWORD written = 0;
  WriteFile(stream(STD_OUTPUT_HANDLE, L"CONOUT$"), text.data(), static_cast<DWORD>(text.size()),
            &written, nullptr);
}

std::string narrow(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? size - 1 : 0, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const std::wstring mode = argv[1];
  if (mode == L"echo") {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(stream(STD_INPUT_HANDLE, L"CONIN$"), buffer, sizeof buffer, &got, nullptr) &&
           got > 0) {
      put(std::string(buffer, got));
    }
    return 0;
  }
  if (mode == L"args") {
    // One write, so a console renders the text in one piece.
    std::string all;
    for (int i = 2; i < argc; ++i) all += narrow(argv[i]) + "|";
    put(all);
    return 0;
  }
  if (mode == L"exit" && argc > 2) return _wtoi(argv[2]);
  if (mode == L"stall") {
    Sleep(INFINITE);
    return 0;
  }
  if (mode == L"env" && argc > 2) {
    wchar_t value[4096];
    const DWORD size = GetEnvironmentVariableW(argv[2], value, 4096);
    put(size == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND ? "<unset>" : narrow(value));
    return 0;
  }
  if (mode == L"cwd") {
    wchar_t dir[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, dir);
    put(narrow(dir));
    return 0;
  }
  return 2;
}
