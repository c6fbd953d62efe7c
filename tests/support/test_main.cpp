// The main of every test executable. It refuses to run tests unless VYR_NTP_SERVER is set,
// so no test can fall back to the built-in public time servers: CTest and scripts/test set
// it to "off", and a test that runs its own fake time server names that server itself.
//
// On Windows it also makes a crash fail the run: under wine a process that an access
// violation ends can exit with status 0, which would read as every test passing.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

constexpr const char* kNtpServerVar = "VYR_NTP_SERVER";
// What `gtest_discover_tests` runs while building: it lists names and runs no test.
constexpr std::string_view kListOnlyFlag = "--gtest_list_tests";

bool only_lists_tests(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == kListOnlyFlag) return true;
  }
  return false;
}

#if defined(_WIN32)
// What a crashed test run exits with: not 0 and not 1 (a failed test), so it reads as a
// crash.
constexpr UINT kCrashExitCode = 3;

LONG WINAPI fail_on_crash(EXCEPTION_POINTERS* info) {
  std::fprintf(stderr, "unhandled exception 0x%08lx at %p: test run fails\n",
               static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode),
               info->ExceptionRecord->ExceptionAddress);
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), kCrashExitCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

void install_crash_handler() {
  // No error boxes: a test run has nobody to click them away.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(fail_on_crash);
}
#else
void install_crash_handler() {}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kNtpServerVar) == nullptr && !only_lists_tests(argc, argv)) {
    std::fprintf(stderr,
                 "%s is not set: refusing to run tests, which could then query public time "
                 "servers. Set %s=off (CTest and scripts/test do), or to host:port of a "
                 "time server on this machine.\n",
                 kNtpServerVar, kNtpServerVar);
    return EXIT_FAILURE;
  }
  install_crash_handler();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
