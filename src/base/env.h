// Environment lookup.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vyr {

// The variable's value when it is set and valid Unicode (UTF-8 here); none otherwise.
std::optional<std::string> env_var(const char* name);
// The raw value when set, whatever its bytes.
std::optional<std::string> env_var_os(const char* name);

}  // namespace vyr
