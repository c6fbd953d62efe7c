// The bytes a program writes to its standard output and error, exactly as written.
#pragma once

namespace vyr::platform {

// Makes "\n" reach standard output and error as one line feed, as every other byte goes:
// Windows' C run time would otherwise write it as a carriage return and line feed. Call
// it before the first write. Nothing to do on POSIX.
void write_std_streams_unchanged();

}  // namespace vyr::platform
