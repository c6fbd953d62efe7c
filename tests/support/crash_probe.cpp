// A test that ends its process with an access violation, so the run can check that a
// crash is never reported as success.
#include <gtest/gtest.h>

TEST(CrashProbe, WritesThroughANullPointer) {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}
