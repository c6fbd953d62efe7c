#include "platform/machine_guid.h"

#include <array>

namespace vyr::platform {

namespace {

// systemd's file first; older systems keep D-Bus's copy only.
const std::array<std::filesystem::path, 2> kGuidFiles = {
    "/etc/machine-id",
    "/var/lib/dbus/machine-id",
};

}  // namespace

std::span<const std::filesystem::path> machine_guid_files() {
  return kGuidFiles;
}

std::optional<std::string> machine_guid() {
  return machine_guid_from(kGuidFiles);
}

}  // namespace vyr::platform
