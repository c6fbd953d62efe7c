// The QUIC endpoint: the real `Endpoint` (net/endpoint.h), peers addressed by their Ed25519
// public keys and reached over UDP.
//
// One endpoint owns one UDP socket and one strand. Every piece of its state (the socket,
// the connection-id table, every connection and stream) is touched only on that strand,
// save a stream's waiting bytes, which a read or write takes or adds under a lock of its
// own when it need not wait; the operations that wait hop onto the strand and back, so
// callers may run on any thread of the run time, and their waits are cancellable where the
// caller's task runs.
//
// Identity: TLS 1.3 inside QUIC with the endpoint keys as raw public keys (RFC 7250) on
// both sides. A dialer names the id it wants and the handshake fails unless the peer proves
// that key; an acceptor learns the dialer's id from the key the dialer proves.
//
// Closing the endpoint closes every connection and returns once the closes have gone out
// (within a bound well under a second), so that a process stopping right after still tells
// every peer; called on a thread of the endpoint's own run time, it returns at once.
//
// Memory a peer can make us hold is bounded: unread bytes per stream and per connection
// (the flow-control windows, credit returned only as the application reads), concurrent
// streams per connection, connections per endpoint, handshakes in progress (in all and per
// source address; past a threshold a dialer must first prove its address with a Retry's
// token, so a sender of forged addresses holds no state), handshaken connections nobody has
// accepted yet. Bytes given to `write_all` are copied and kept until acknowledged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "net/endpoint.h"
#include "net/lookup.h"
#include "store/identity.h"

namespace vyr::net {

// How the endpoint is tuned; what every endpoint is bound with is in `EndpointOptions`.
struct QuicTuning {
  // A connection that hears nothing for this long is gone; keep-alives are sent well inside
  // it, so only a dead or cut-off peer reaches it.
  std::chrono::milliseconds idle_timeout{30'000};
  std::chrono::milliseconds keep_alive{10'000};
  // Bytes a peer may have sent us unread, per stream and per connection.
  std::uint64_t stream_window = 1u << 20;
  std::uint64_t connection_window = 8u << 20;
  // Bytes of one stream's sending direction held here until acknowledged; a writer waits
  // while they are all in use.
  std::uint64_t send_buffer = 1u << 20;
  std::uint64_t max_streams = 128;
  std::size_t max_connections = 256;
  // Connections one peer (one remote id) may hold with us at once, well below the total, so
  // that no peer can fill the endpoint and lock the others out. A connection past it takes
  // the place of the least used of that peer's others (one without open streams first, then
  // the one heard from longest ago), which closes with "replaced by a newer connection from
  // this peer": a peer's own connections, dead ones of its last life among them, never
  // shut it out.
  std::size_t max_connections_per_peer = 16;
  // Handshaken connections not yet taken by `accept`, per protocol name; more are closed.
  std::size_t accept_backlog = 64;
  // Handshakes dialers have begun with us and not finished, in all and per source address
  // (the IP address, whatever the port): well below `max_connections`, so that Initials
  // nobody finishes cannot fill the table, and one address, on any number of ports, cannot
  // take every handshake place from the others. More are refused at once (CONNECTION_REFUSED
  // with the reason), which the dialer sees as its connect's error.
  std::size_t max_handshakes = 64;
  std::size_t max_handshakes_per_address = 8;
  // Handshakes in progress from which a new dialer must first show it receives at its
  // address: its Initial is answered with a Retry, which holds no state here, and only the
  // Initial that echoes the Retry's token begins a handshake. Below it a dial costs no extra
  // round trip. 0: every dialer is asked.
  std::size_t retry_threshold = 16;
  // Tests only: show this public key while signing with the real secret (an impostor).
  std::optional<store::KeyBytes> presented_key;
};

// Where an endpoint binds when its options name no address: every local address, IPv4
// and IPv6, on a port the system picks.
inline constexpr std::string_view kDefaultQuicBind = "[::]:0";

// Binds the endpoint of `key`: one UDP socket on the one address of `options.bind_addrs`
// (or `kDefaultQuicBind`); its work runs on `executor`. The endpoint publishes its address
// through `options.lookup` and withdraws it when closed.
EndpointResult<EndpointPtr> bind_quic_endpoint(asio::any_io_executor executor,
                                               const store::SigningKey& key,
                                               EndpointOptions options, QuicTuning tuning = {});

}  // namespace vyr::net
