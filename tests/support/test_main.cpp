// The main of every test executable. It refuses to run tests unless VYR_NTP_SERVER is set,
// so no test can fall back to the built-in public time servers: CTest and scripts/test set
// it to "off", and a test that runs its own fake time server names that server itself.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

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
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
