/*
 * Asks `uname` for the node name, and gives none when the call fails.
 */
#include "platform/computer_name.h"

#include <sys/utsname.h>

namespace vyr::platform {

std::optional<std::string> node_name() {
  struct utsname names {};
  if (::uname(&names) != 0) return std::nullopt;
  return std::string(names.nodename);
}

}  // namespace vyr::platform
