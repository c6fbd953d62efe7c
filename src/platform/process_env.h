// Changing this process's own environment.
#pragma once

#include <string>

#include "base/io_error.h"

namespace vyr::platform {

// Sets `name` for this process and the children it starts later. Not safe while other
// threads read the environment: call it before starting them.
Status set_env_var(const char* name, const std::string& value);

}  // namespace vyr::platform
