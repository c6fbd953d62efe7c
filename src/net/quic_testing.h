// Seams for the fuzz target and the benchmark: the first hands bytes to a QUIC endpoint as
// one datagram that arrived from `from`, and waits until the endpoint has handled it; the
// second reads a connection's congestion state. Nothing else uses them; the daemon never
// links a caller.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "net/endpoint.h"

namespace vyr::net {

// `endpoint` must come from `bind_quic_endpoint`; `from` is "address:port". Must not be
// called from a thread of the endpoint's run time.
void quic_feed_datagram(const EndpointPtr& endpoint, std::span<const std::uint8_t> bytes,
                        std::string_view from);

// A connection's path as the transport sees it: what a throughput figure depends on.
struct QuicPathStats {
  double smoothed_rtt_ms = 0;
  double min_rtt_ms = 0;
  double latest_rtt_ms = 0;
  std::uint64_t congestion_window = 0;
  std::uint64_t bytes_in_flight = 0;
  // The largest datagram sent with stream bytes in it: at most 1200 bytes until path MTU
  // discovery finds the path carries more.
  std::size_t largest_data_datagram = 0;
};

// None when `conn` is not a QUIC connection or is closed. Must not be called from a thread
// of the connection's run time.
std::optional<QuicPathStats> quic_path_stats(const ConnectionPtr& conn);

}  // namespace vyr::net
