#include "platform/machine_guid.h"

#include <array>

#include "base/unicode.h"
#include "platform/file_io.h"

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

std::optional<std::string> machine_guid_from(std::span<const std::filesystem::path> files) {
  for (const auto& file : files) {
    auto text = read_file(file);
    if (!text || !is_valid_utf8(*text)) continue;
    std::string_view trimmed = trim_unicode(*text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

std::optional<std::string> machine_guid() {
  return machine_guid_from(kGuidFiles);
}

}  // namespace vyr::platform
