#include "net/endpoint_addr.h"

#include "base/hex.h"

namespace vyr::net {

std::string endpoint_id_hex(const EndpointId& id) {
  return hex_lower(id.bytes());
}

}  // namespace vyr::net
