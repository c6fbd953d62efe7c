// Sampling a process on Windows: PowerShell reads the three numbers, one process start per
// sample. Its exit status and standard error say nothing the output does not (a process
// that is gone prints nothing), so the error stream is discarded.
#include "platform/process_sample.h"

#include <windows.h>

#include <string>

#include "platform/win32/child_pipe.h"

namespace vyr::platform {

namespace {

constexpr const char* kPowerShell = "powershell";

}  // namespace

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(GetCurrentProcessId());
}

std::optional<ProcessSample> sample_process(std::uint32_t pid) {
  auto child = win32::spawn_piped_with(kPowerShell,
                                       {"-NoProfile", "-Command", powershell_sample_script(pid)},
                                       win32::ChildErrors::Discarded);
  if (!child) return std::nullopt;
  child->input.close();  // an empty standard input
  std::string output;
  std::byte buffer[512];
  for (;;) {
    auto n = child->output.read(buffer);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    output.append(reinterpret_cast<const char*>(buffer), *n);
  }
  if (!child->process.wait()) return std::nullopt;
  return parse_powershell_sample(output);
}

}  // namespace vyr::platform
