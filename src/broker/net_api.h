// The interface a network host offers the broker, and the records the two exchange.
//
// The broker never builds a host; whoever binds it may hand one over. The broker sees a
// host only through this interface (its network requests' handlers, net_requests.h, and a
// connection's clean-up), so a real host plugs in without touching the dispatch.
//
// A host's operations take their own locks; the broker calls them holding none of its own.
// Subscribers are client connections, identified by their `ConnSink`; the host writes
// stream and presence events to them itself, one frame per hold of the send lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

#include "base/io_error.h"
#include "broker/send.h"
#include "proto/msg.h"

namespace vyr::broker {

// An endpoint address in the form the host takes; made only by `NetHost::decode_addr`, so
// holding one means the host accepted it.
struct EndpointAddr {
  Json json;
};

struct DialedConn {
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
};

// How a pairing join failed, in the classes the reply names.
enum class PairJoinClass { NoSeedHolder, WrongCode, Busy, UnknownSubnet, ClockSkew, Other };

struct PairJoinFailure {
  PairJoinClass cls = PairJoinClass::Other;
  std::optional<std::uint64_t> retry_after_secs;  // only for Busy
  std::string detail;                             // the failure's display text
};

// The reply's `class` text of a failure class.
std::string_view pair_join_class_text(PairJoinClass cls);

class NetHost {
 public:
  virtual ~NetHost() = default;

  // Decodes an endpoint address from its JSON form; the error is the decoder's text.
  virtual std::expected<EndpointAddr, std::string> decode_addr(const Json& value) const = 0;

  virtual std::string node_id_hex() const = 0;
  virtual Json local_addr() const = 0;
  virtual std::uint64_t conn_count() const = 0;

  // The waiting operations block the calling connection thread under the host's bounds.
  virtual Result<DialedConn> dial(const EndpointAddr& addr) = 0;
  virtual Result<std::uint64_t> open_stream(std::uint64_t conn_id) = 0;
  // With an op id the send is done only once the peer has acknowledged every byte and the
  // end, and a retry of one that did not complete sends only the bytes that had not yet
  // reached the stream; without, it is done once the bytes are buffered for sending.
  virtual Status send(std::uint64_t stream_id, std::span<const std::byte> bytes, bool finish,
                      std::optional<std::uint64_t> op_id) = 0;
  virtual std::expected<std::string, PairJoinFailure> pair_join(
      const std::string& subnet, const std::string& code,
      const std::optional<EndpointAddr>& responder) = 0;

  virtual DialedConn dial_loopback() = 0;
  virtual void record_dial_op(std::uint64_t op_id, std::uint64_t conn_id) = 0;
  virtual std::optional<std::uint64_t> dialed_conn_for_op(std::uint64_t op_id) const = 0;
  virtual void record_stream_open_op(std::uint64_t op_id, std::uint64_t stream_id) = 0;
  virtual std::optional<std::uint64_t> opened_stream_for_op(std::uint64_t op_id) const = 0;
  virtual std::optional<std::string> remote_id_hex_of(std::uint64_t conn_id) const = 0;
  // null when no address is known.
  virtual Json remote_addr_of(std::uint64_t conn_id) const = 0;
  virtual std::vector<proto::NetStreamInfo> list_streams() const = 0;

  // Both replay the log from `from_seq` to the connection before they return.
  virtual Status subscribe_stream(std::uint64_t stream_id, ConnRef conn,
                                  std::uint64_t from_seq) = 0;
  virtual void subscribe_presence(ConnRef conn, std::uint64_t from_seq) = 0;
  // Each detaches only if `conn` is still the subscriber.
  virtual void unsubscribe_stream(std::uint64_t stream_id, const ConnSink& conn) = 0;
  virtual void unsubscribe_presence(const ConnSink& conn) = 0;
};

}  // namespace vyr::broker
