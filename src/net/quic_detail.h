// The internals of the QUIC endpoint over ngtcp2 and GnuTLS, shared by its translation units
// only (nothing outside net/quic_* includes this or the headers below it): quic_stream
// holds a stream's bytes, quic_conn a connection, quic_callbacks the library's callbacks into
// it, quic_endpoint the socket, the routing of datagrams and the receive loop, quic_adapters
// the `Endpoint` interface over them. The library types stay behind these headers.
//
// Ownership and ordering rules, in one place:
// - Everything below an endpoint runs on the endpoint's strand: the socket, the table of
//   connection ids, every ngtcp2 connection and every stream. Public operations co_spawn
//   their work onto the strand. The exceptions are a stream's bytes: a read that finds
//   bytes waiting, or a write that finds room in the send buffer, moves them under the
//   stream's own lock and returns without the hop (the strand is asked only for a batch
//   of flow credit or a flush); and the small snapshot a connection keeps for the
//   accessors that do not wait.
// - ngtcp2 is never called from inside one of its own callbacks. Callbacks only change our
//   own tables and wake waiters; what must be answered with a library call (credit for data
//   we drop, a new stream's registration) is done after the library call returns.
// - A connection's flush is one uninterrupted run of writev calls (the library's "more"
//   contract), so it never awaits; datagrams it makes go into the endpoint's send batch.
// - Bytes given to the library stay in the stream's chunk list until the peer acknowledges
//   them or the stream closes: the library keeps pointers into them, it does not copy.
// - The endpoint core lives while its receive loop runs or a handle holds it; shutdown
//   ends the loop. The endpoint owns its connections through its tables; a connection
//   points back at its endpoint without owning it, and only until its teardown, which
//   takes it out of the tables and frees the library state at once. An endpoint tears
//   down whatever connections it still has when it goes, also when the run time stops
//   before a shutdown could run, so no cycle of owners outlives the run time.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "base/io_error.h"
#include "base/task.h"
#include "base/wait_list.h"  // throw_if_cancelled
#include "net/quic_endpoint.h"
#include "platform/udp_socket.h"

namespace vyr::net::quic_detail {

using Strand = asio::strand<asio::any_io_executor>;
using Clock = std::chrono::steady_clock;
inline constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// What the endpoint core reads of its settings.
struct QuicSettings : QuicTuning {
  std::vector<std::string> protocols;
  std::chrono::milliseconds handshake_bound = kDefaultHandshakeBound;
};

// Every connection id this endpoint issues has this length: short-header packets carry no
// id length, so routing needs one fixed length.
inline constexpr std::size_t kCidLen = 16;
// Datagrams start at the 1200 bytes every QUIC path carries; path MTU discovery raises them
// up to this, a 1500-byte Ethernet frame less IPv6 and UDP headers. Each packet costs its
// own encryption, header protection and library pass at both ends, so fuller packets are
// the cheapest way to move more bytes per unit of work; probes a path cannot carry are
// simply lost.
inline constexpr std::size_t kMaxPacket = 1452;
// Room per received datagram; the transport parameter tells peers not to send more.
inline constexpr std::size_t kRecvSlot = 2048;

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

inline Clock::time_point to_time_point(ngtcp2_tstamp ts) {
  return Clock::time_point(std::chrono::nanoseconds(ts));
}

inline ngtcp2_duration to_duration(std::chrono::milliseconds ms) {
  return static_cast<ngtcp2_duration>(ms.count()) * NGTCP2_MILLISECONDS;
}

inline std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// The table of connection ids is looked up once per received datagram: by a view of the
// id in the datagram, since our ids are longer than a string holds without allocating.
struct CidHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

inline IoError quic_error(std::string message) {
  return IoError::make(ErrorKind::Other, std::move(message));
}

// Wakes every coroutine of the strand waiting on it. Waiters test their condition first
// and wait only when it does not hold; as everything runs on one strand no wake-up falls
// between the test and the wait.
class Signal {
 public:
  explicit Signal(const Strand& strand) : timer_(strand, Clock::time_point::max()) {}
  // Throws operation_aborted when the waiting task was cancelled, as every wait of the
  // run time does.
  Task<void> wait() {
    co_await timer_.async_wait(kAsTuple);
    co_await throw_if_cancelled();
  }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// One received datagram and the path it came by.
struct Datagram {
  std::span<const std::uint8_t> bytes;
  const platform::SockAddr& peer;
  const platform::SockAddr& local;
};

class EndpointCore;
class ConnCore;
class StreamCore;

}  // namespace vyr::net::quic_detail
