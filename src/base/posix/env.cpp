/*
 * Copies an environment variable into an owned string, keeping unset apart from empty.
 */
#include <cstdlib>

#include "base/env.h"

namespace vyr {

std::optional<std::string> env_var_os(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace vyr
