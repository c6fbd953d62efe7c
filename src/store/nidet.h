// Where the store's files live: the per-user home directory, the fixed files of its
// identity folder, and the folder of each seat endpoint.
//
// Everything here is path arithmetic over the environment, read afresh at every call (the
// budget driver points VYR_HOME at a fresh folder at start and the next call must see it).
// No function here creates a folder or opens a file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"

namespace vyr::store {

using Path = std::filesystem::path;

// Kept word for word: other tools match on it.
inline constexpr std::string_view kNoHomeDir = "LOCALAPPDATA or USERPROFILE must be set on Windows";

Result<Path> home_dir();
// The home directory when VYR_HOME gives none.
Result<Path> default_home_dir();

Result<Path> identity_dir();
Result<Path> epoch_path();
Result<Path> roster_path();
Result<Path> subnet_path();
Result<Path> peer_addrs_path();
Result<Path> vantry_dir();

enum class EndpointKind { Plain, MorvelChild, WorkerChild };

EndpointKind classify_endpoint_name(std::string_view name);
// The last "-w" starts past index 0 and is followed by one or more ASCII digits only.
bool has_worker_suffix(std::string_view name);
// The base seat of a nested endpoint; none for a plain one or when the name does not fit
// its kind.
std::optional<std::string> nesting_base(std::string_view name, EndpointKind kind);

// A seat's folder: vantry/<name>, or vantry/<base>/nested/<name> for a nested endpoint.
// Fails with InvalidInput when the name or the base is not exactly one folder name.
Result<Path> session_dir(std::string_view name,
                         std::optional<std::string_view> base_override = std::nullopt);
Result<Path> session_dir_in(const Path& vantry, std::string_view name,
                            std::optional<std::string_view> base_override = std::nullopt);

}  // namespace vyr::store
