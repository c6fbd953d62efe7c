// The network host's pair-join: the pairing host's driver run on the host's run time and
// endpoint, with the stores of the host's own home, and its outcome in the broker's terms.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "base/runtime.h"
#include "broker/net_api.h"
#include "net/endpoint.h"
#include "pairing/pairhost.h"
#include "store/nidet.h"

namespace vyr::nethost {

// How a host runs a pairing join, on its own run time and endpoint. A host builds its one
// driver (`pairing_join_driver`) when it is created and keeps it for its whole life.
using PairJoinDriver = std::function<std::expected<std::string, broker::PairJoinFailure>(
    Runtime& runtime, net::EndpointPtr endpoint, const std::string& subnet, const std::string& code,
    std::optional<net::EndpointAddr> responder)>;

// The reply's class, `retry_after_secs` (Busy only) and detail of a failed join.
broker::PairJoinFailure pair_join_failure(const pairing::PairJoinError& error);

// This machine as the files of `identity` and the system describe it.
pairing::MachineFacts machine_facts_at(const store::Path& identity);

// The driver a host runs for "pair-join": joins into the stores of `identity`. `base`
// gives the intervals and limits (the system's by default).
PairJoinDriver pairing_join_driver(store::Path identity, pairing::PairJoinSettings base = {});

}  // namespace vyr::nethost
