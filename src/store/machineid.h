// This machine's stable identifier towards peers: a SHA-256 of the operating system's
// machine GUID when it has one, else of a value made once and kept in identity/machine-id.
// Only the hash leaves this module; the GUID itself is never given out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/nidet.h"

namespace vyr::store {

inline constexpr std::string_view kMachineIdFileName = "machine-id";
inline constexpr std::string_view kMachineIdLabel = "vyr-machine-id:";

// Where the machine GUID comes from; tests give their own.
using GuidSource = std::function<std::optional<std::string>()>;

// 64 lower-case hexadecimal characters, or none when there is neither a GUID nor a
// persisted value that could be kept.
std::optional<std::string> machine_id();
std::optional<std::string> machine_id_from(const GuidSource& guid);

// The operating system's machine GUID, trimmed; none when blank or missing.
std::optional<std::string> machine_guid();
// The persisted value, trimmed; made (a new public key's text) and stored when the file
// gives none. None when it can be neither read nor written.
std::optional<std::string> persisted_machine_id();
std::optional<std::string> persisted_machine_id_at(const Path& identity_folder);

std::string hash_machine_id(std::string_view value);
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::span<const std::uint8_t> bytes);

}  // namespace vyr::store
