// Runs one disabled test of the running test executable again as a child process, under an
// environment prefix, and returns what it wrote to standard error. For switches a process
// reads once (the trace switch): each setting needs a process of its own. POSIX only: the
// child is started through the shell, with `env` setting its environment.
#pragma once

#if !defined(_WIN32)

#include <stdio.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

namespace vyr::testing {

inline std::string self_path() {
  std::array<char, 4096> buf{};
  auto n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

// `env` is a shell command prefix such as "env VYR_WEDGE_TRACE=1"; `probe` a test's full
// name ("Suite.DISABLED_Case").
inline std::string run_self_probe(const std::string& env, const std::string& probe) {
  std::string command = env + " '" + self_path() +
                        "' --gtest_also_run_disabled_tests --gtest_filter=" + probe +
                        " 2>&1 >/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  std::array<char, 4096> buf;
  while (auto n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  ::pclose(pipe);
  return out;
}

}  // namespace vyr::testing

#endif
