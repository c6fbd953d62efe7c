// What a process costs right now: resident memory, open handles and processor time.
//
// The sampler looks at another process from outside and never disturbs it. A process that
// is gone (or has ended and only waits to be reaped) gives no sample.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vyr::platform {

struct ProcessSample {
  std::uint64_t working_set_bytes = 0;  // resident set
  std::uint64_t handle_count = 0;       // open handles; open file descriptors here
  double cpu_seconds = 0.0;             // user + system time used so far
};

std::uint32_t current_process_id();

// None when no running process has that id or it cannot be read.
std::optional<ProcessSample> sample_process(std::uint32_t pid);

// The Windows backend asks PowerShell for the three numbers; its script and the parse of
// the one line it prints are plain text work, kept here so they are tested everywhere.
std::string powershell_sample_script(std::uint32_t pid);
// "ws|handles|cpu" surrounded by white space; pieces after the third are ignored.
std::optional<ProcessSample> parse_powershell_sample(std::string_view output);

// The parts of /proc/<pid>/stat the sampler needs.
struct ProcStat {
  char state = '?';
  std::uint64_t user_ticks = 0;
  std::uint64_t system_ticks = 0;
};
// None when the text is not a stat line. The command name may hold spaces and parentheses.
std::optional<ProcStat> parse_proc_stat(std::string_view text);
// The resident page count, the second field of /proc/<pid>/statm.
std::optional<std::uint64_t> parse_statm_resident_pages(std::string_view text);

}  // namespace vyr::platform
