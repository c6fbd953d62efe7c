// The `Endpoint` interface (net/endpoint.h) over the QUIC endpoint's cores: what binding an
// endpoint needs of the adapters, whose types stay in their own translation unit.
#pragma once

#include <memory>

#include "net/endpoint.h"
#include "net/lookup.h"
#include "net/quic_detail.h"
#include "store/identity.h"

namespace vyr::net::quic_detail {

// The endpoint whose work runs on `core`, published as `id`; `lookup` is told when it closes.
EndpointPtr make_endpoint(std::shared_ptr<EndpointCore> core, EndpointId id, AddrLookupPtr lookup);

// The id of a key the handshake proved.
EndpointId id_of(const store::KeyBytes& bytes);

}  // namespace vyr::net::quic_detail
