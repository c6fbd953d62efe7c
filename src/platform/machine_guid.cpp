/*
 * Returns the trimmed text of the first given file that can be read, is valid UTF-8 and is not
 * blank; others are skipped.
 */
#include "platform/machine_guid.h"

#include "base/unicode.h"
#include "platform/file_io.h"

namespace vyr::platform {

std::optional<std::string> machine_guid_from(std::span<const std::filesystem::path> files) {
  for (const auto& file : files) {
    auto text = read_file(file);
    if (!text || !is_valid_utf8(*text)) continue;
    std::string_view trimmed = trim_unicode(*text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

}  // namespace vyr::platform
