/*
 * Turns a program name into a path to execute: a name with a slash comes back unchanged and
 * unchecked, any other is tried in each PATH directory in order until one holds an executable
 * regular file.
 */
#include "platform/program_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"

namespace vyr::platform {

namespace {

// Directories can pass the X_OK test as well, hence the regular-file check.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Result<std::string> find_program_file(const std::string& program,
                                      std::optional<std::string_view> path) {
  if (program.find('/') != std::string::npos) return program;
  if (path) {
    for (std::string_view dir : split(*path, ':')) {
      std::string candidate = dir.empty() ? program : fmt::format("{}/{}", dir, program);
      if (!is_executable_file(candidate)) continue;
      std::error_code error;
      // The pty child changes directory before its execve, where a relative candidate would name
      // another file.
      auto absolute = std::filesystem::absolute(candidate, error);
      if (!error) return absolute.string();
    }
  }
  return fail(ErrorKind::NotFound, fmt::format("cannot execute {}: not found on PATH", program));
}

}  // namespace vyr::platform
