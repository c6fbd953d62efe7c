/*
 * Sets a variable in this process's own environment, replacing any earlier value; errors carry its
 * name.
 */
#include "platform/process_env.h"

#include <stdlib.h>

#include <cerrno>

namespace vyr::platform {

Status set_env_var(const char* name, const std::string& value) {
  if (::setenv(name, value.c_str(), 1) != 0) {
    return std::unexpected(IoError::from_errno(errno, name));
  }
  return {};
}

}  // namespace vyr::platform
