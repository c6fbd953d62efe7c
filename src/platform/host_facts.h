// Fixed facts about the platform this build runs on.
#pragma once

#include <string_view>

namespace vyr::platform {

#if defined(_WIN32)
inline constexpr std::string_view kPlatformName = "windows";
inline constexpr std::string_view kCommandInterpreter = "cmd";
#else
inline constexpr std::string_view kPlatformName = "linux";
inline constexpr std::string_view kCommandInterpreter = "sh";
#endif

}  // namespace vyr::platform
