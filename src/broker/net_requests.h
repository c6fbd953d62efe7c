// The handlers of the network and pairing requests; each runs on its connection's thread,
// and the broker's dispatch table lists them with the seat requests' handlers.
//
// The broker never builds a network host; whoever binds it may hand one over, and without
// one every request but "net-status" answers that networking is disabled. The handlers see
// the host only through its interface (net_api.h), so a real host plugs in without touching
// the dispatch, and they call it holding no broker lock.
#pragma once

#include "base/json.h"
#include "broker/broker.h"

namespace vyr::broker {

HandlerResult handle_net_status(BrokerServer& broker, Connection& conn, Json payload);
HandlerResult handle_net_dial(BrokerServer& broker, Connection& conn, Json payload);
HandlerResult handle_net_dial_loopback(BrokerServer& broker, Connection& conn, Json payload);
HandlerResult handle_pair_join(BrokerServer& broker, Connection& conn, Json payload);
HandlerResult handle_net_stream_open(BrokerServer& broker, Connection& conn, Json payload);
HandlerResult handle_net_stream_send(BrokerServer& broker, Connection& conn, Json payload);
HandlerResult handle_net_streams(BrokerServer& broker, Connection& conn, Json payload);
HandlerResult handle_net_stream_subscribe(BrokerServer& broker, Connection& conn, Json payload);
HandlerResult handle_net_presence_subscribe(BrokerServer& broker, Connection& conn, Json payload);

}  // namespace vyr::broker
