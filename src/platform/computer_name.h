// The name the operating system gives this machine on the network.
#pragma once

#include <optional>
#include <string>

namespace vyr::platform {

// The node name as the system reports it, untrimmed; none when it reports none.
std::optional<std::string> node_name();

}  // namespace vyr::platform
