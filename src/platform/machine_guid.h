// The operating system's own identifier of this machine, when it keeps one.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace vyr::platform {

// Where the identifier is looked for, first found wins.
std::span<const std::filesystem::path> machine_guid_files();

// The identifier with white space trimmed from both ends; none when no source has a
// non-blank, valid UTF-8 value.
std::optional<std::string> machine_guid();
// The same, from the given files instead of the system's own.
std::optional<std::string> machine_guid_from(std::span<const std::filesystem::path> files);

}  // namespace vyr::platform
