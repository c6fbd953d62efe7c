// The PowerShell sampler against real processes. Wine has no real PowerShell, so there the
// test skips; the script and the parse of its output are tested on every platform.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/piped_child.h"
#include "platform/process_sample.h"
#include "support/child_helper.h"
#include "support/wine.h"

namespace vyr::platform {
namespace {

TEST(ProcessSample, ThisProcessIsTheOneTheSystemNames) {
  EXPECT_EQ(current_process_id(), GetCurrentProcessId());
}

TEST(ProcessSample, PowerShellSamplesALiveProcessAndNothingForOneThatIsGone) {
  VYR_SKIP_UNDER_WINE("a real PowerShell, and other processes' handle counts and CPU times");
  auto own = sample_process(current_process_id());
  ASSERT_TRUE(own);
  EXPECT_GT(own->working_set_bytes, 0u);
  EXPECT_GT(own->handle_count, 0u);
  EXPECT_GE(own->cpu_seconds, 0.0);

  auto child = spawn_piped(testing::child_helper_path(), {"exit", "0"});
  ASSERT_TRUE(child);
  const std::uint32_t gone = child->process.pid();
  ASSERT_TRUE(child->process.wait());
  EXPECT_EQ(sample_process(gone), std::nullopt);
}

}  // namespace
}  // namespace vyr::platform
