// Which file a program name runs, the one search every POSIX spawn here uses (the seat's
// terminal child and the translator beside it), so both find the same program.
//
// A name holding "/" is used as it is. A bare name is looked for in the directories of a
// PATH value, in order, and the first executable regular file wins; it is returned as an
// absolute path, so the child's own working directory can never change what runs. A bare
// name that no entry holds (or no PATH at all) is an error: it is never taken from the
// working directory behind the caller's back. An empty entry does name this process's
// working directory, as the PATH convention says, and is honoured only where written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"

namespace vyr::platform {

// The file to execute for `program` given the `path` value (none: PATH is not set); kind
// not found when a bare name is on no entry.
Result<std::string> find_program_file(const std::string& program,
                                      std::optional<std::string_view> path);

}  // namespace vyr::platform
