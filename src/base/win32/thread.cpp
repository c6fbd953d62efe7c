#include <windows.h>

#include <memory>

#include "base/thread_start.h"
#include "base/win32/wide.h"
#include "base/win32/win_error.h"

namespace vyr::detail {

namespace {

// Looked up rather than linked: this toolchain's headers do not declare it, and a system
// without it should still run the thread, unnamed.
using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);

SetDescription set_description() {
  static const SetDescription function = [] {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    FARPROC found = kernel == nullptr ? nullptr : GetProcAddress(kernel, "SetThreadDescription");
    return reinterpret_cast<SetDescription>(reinterpret_cast<void*>(found));
  }();
  return function;
}

DWORD WINAPI run_thread(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  // The name only helps a debugger; a name that is not valid text is left off.
  if (SetDescription describe = set_description()) {
    if (auto wide = win32::widen(start->name)) describe(GetCurrentThread(), wide->c_str());
  }
  run_thread_body(*start);
  return 0;
}

}  // namespace

Status start_system_thread(std::unique_ptr<ThreadStart>& start, std::size_t stack_size) {
  // The size reserves address space; pages are committed only as the stack grows, as on
  // POSIX, so many blocked threads stay cheap.
  HANDLE thread = CreateThread(nullptr, stack_size, run_thread, start.get(),
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) return std::unexpected(win32::last_error("thread create"));
  start.release();      // now owned by the thread
  CloseHandle(thread);  // detached: nobody joins it
  return {};
}

}  // namespace vyr::detail
