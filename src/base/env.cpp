/*
 * Narrows the raw lookup to UTF-8: a set but invalid value reads as unset.
 */
#include "base/env.h"

#include "base/unicode.h"

namespace vyr {

std::optional<std::string> env_var(const char* name) {
  auto value = env_var_os(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace vyr
