/*
 * Puts the C run time's stdout and stderr into binary mode.
 */
#include "platform/std_streams.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace vyr::platform {

void write_std_streams_unchanged() {
  // Text mode would write "\n" as "\r\n".
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace vyr::platform
