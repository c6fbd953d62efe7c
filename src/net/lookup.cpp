#include "net/lookup.h"

namespace vyr::net {}  // namespace vyr::net
