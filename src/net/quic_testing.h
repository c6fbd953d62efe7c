// A seam for the datagram fuzz target only: hands bytes to a QUIC endpoint as one datagram
// that arrived from `from`, and waits until the endpoint has handled it. Nothing else uses
// it; the daemon never links a caller.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "net/endpoint.h"

namespace vyr::net {

// `endpoint` must come from `bind_quic_endpoint`; `from` is "address:port". Must not be
// called from a thread of the endpoint's run time.
void quic_feed_datagram(const EndpointPtr& endpoint, std::span<const std::uint8_t> bytes,
                        std::string_view from);

}  // namespace vyr::net
