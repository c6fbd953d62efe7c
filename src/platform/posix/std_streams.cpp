#include "platform/std_streams.h"

namespace vyr::platform {

// POSIX streams never translate line ends.
void write_std_streams_unchanged() {}

}  // namespace vyr::platform
