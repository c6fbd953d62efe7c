// The endpoint connect layer: what the system uses of a peer-to-peer endpoint addressed by
// Ed25519 public keys (the QUIC endpoint in the daemon, an in-memory one in tests).
//
// Ownership and lifetime:
// - An endpoint is shared (`EndpointPtr`); `endpoint_clone` is a second handle a task can
//   own. It closes when its last handle goes or on `close`.
// - A connection is shared (`ConnectionPtr`); it closes when its last handle goes (code 0,
//   empty reason) or when either side closes it. An implementation's own tasks hold its
//   connections weakly, so dropping the handles really closes.
// - Stream halves are owned by one user at a time (`std::unique_ptr`). Dropping a send half
//   without `finish` resets it; dropping a receive half tells the peer to stop sending.
// - Coroutines start when awaited. Arguments passed by value are owned by the task; a
//   span passed to a stream operation must stay valid until that operation is done.
// - Everything here may be used from any thread of the run time at once. Every wait is
//   cancellable (base/runtime.h): a cancelled connect registers nothing and leaves no
//   connection open.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "base/task.h"
#include "net/endpoint_addr.h"

namespace vyr::net {

class AddrLookup;

// Protocol names (ALPN), one per kind of conversation.
inline constexpr std::string_view kMeshProtocol = "vyr-core/net/0";
inline constexpr std::string_view kPairProtocol = "vyr-core/pair/0";
inline constexpr std::string_view kPairMeetProtocol = "vyr-core/pair-meet/0";

// The error of binding an endpoint and of connecting.
struct EndpointError {
  enum class Kind { Bind, Connect };
  Kind kind = Kind::Connect;
  std::string detail;  // the endpoint's own text

  static EndpointError bind(std::string detail) { return {Kind::Bind, std::move(detail)}; }
  static EndpointError connect(std::string detail) { return {Kind::Connect, std::move(detail)}; }
  // "endpoint bind failed: {}" or "connect failed: {}".
  std::string text() const;
  friend bool operator==(const EndpointError&, const EndpointError&) = default;
};

template <class T>
using EndpointResult = std::expected<T, EndpointError>;

// The sending half of a bidirectional stream.
class SendStream {
 public:
  virtual ~SendStream() = default;
  // Waits for flow-control credit as often as needed; fails when the stream was stopped
  // by the peer or the connection is gone.
  virtual Task<Status> write_all(std::span<const std::uint8_t> bytes) = 0;
  // Ends the sending direction; the peer reads end of stream after the bytes written.
  virtual Task<Status> finish() = 0;
  // Waits until the peer has acknowledged every byte written so far and, once `finish` was
  // called, the end of stream: what a caller that must not lose them waits for, since the
  // bytes `write_all` took may still sit in this process. Fails when the stream is reset or
  // stopped, or the connection ends, first. Every stream answers for itself: one without
  // acknowledgements answers once nothing it took is held on this side any more.
  virtual Task<Status> acknowledged() = 0;
  // Bytes this half has taken over its life: after a write its caller cut off, how much of
  // it reached the stream.
  virtual std::uint64_t bytes_taken() const = 0;
};

// The receiving half of a bidirectional stream.
class RecvStream {
 public:
  virtual ~RecvStream() = default;
  // The next bytes, at most `out.size()` of them, as soon as any are there; 0 means the
  // peer finished the stream (or `out` is empty). A reset stream or a lost connection is
  // an error.
  virtual Task<Result<std::size_t>> read_some(std::span<std::uint8_t> out) = 0;
  // Exactly `out.size()` bytes; the stream ending first is an UnexpectedEof error.
  virtual Task<Status> read_exact(std::span<std::uint8_t> out);
};

struct BiStream {
  std::unique_ptr<SendStream> send;
  std::unique_ptr<RecvStream> recv;
};

// Who ended a connection.
enum class ClosedBy {
  Local,      // this side closed it (or dropped its last handle, or closed its endpoint)
  Peer,       // the peer's application closed it, with its code and reason
  Transport,  // lost: idle time-out, a protocol error, the peer's endpoint went away
};
std::string_view closed_by_name(ClosedBy by);

struct CloseInfo {
  ClosedBy by = ClosedBy::Local;
  std::uint64_t code = 0;  // the application's code; for Transport, the endpoint's own
  std::string reason;      // the application's reason; for Transport, the endpoint's text
  friend bool operator==(const CloseInfo&, const CloseInfo&) = default;
};

// One connection to one peer endpoint under one protocol name.
class Connection {
 public:
  virtual ~Connection() = default;

  // The peer's id, as the handshake authenticated it: the key whose private half the peer
  // proved to hold. Never what the peer merely claimed.
  virtual const EndpointId& remote_id() const = 0;
  virtual std::string_view protocol() const = 0;
  // The peer's id and the transport addresses of this connection's paths that are not
  // closed; an empty set when every path is closed.
  virtual EndpointAddr remote_addr() const = 0;

  virtual Task<Result<BiStream>> open_bidirectional() = 0;
  // The next stream the peer opens; fails once the connection is closed.
  virtual Task<Result<BiStream>> accept_bidirectional() = 0;

  // Closes at once with an application code and reason, which the peer sees; later
  // operations of either side fail. Closing a closed connection changes nothing.
  virtual void close(std::uint64_t code, std::string_view reason) = 0;
  // Waits until the connection is closed (returns at once when it is) and says how.
  virtual Task<CloseInfo> closed() = 0;
  // How it closed, or none while open.
  virtual std::optional<CloseInfo> close_info() const = 0;
};
using ConnectionPtr = std::shared_ptr<Connection>;

class Endpoint {
 public:
  virtual ~Endpoint() = default;

  virtual const EndpointId& id() const = 0;
  // The own id with the addresses peers can reach this endpoint at.
  virtual EndpointAddr local_addr() const = 0;

  // Connects to `addr` under `protocol` and completes the handshake with the peer whose
  // key is `addr.id`. An address without a usable direct address is resolved through the
  // endpoint's lookup first ("no direct address for <id>" when that fails too). Each
  // handshake attempt ends within the endpoint's handshake bound.
  virtual Task<EndpointResult<ConnectionPtr>> connect(EndpointAddr addr, std::string protocol) = 0;
  // The next incoming connection made under `protocol`, which must be one of the protocols
  // the endpoint was bound to accept; fails once the endpoint is closed.
  virtual Task<Result<ConnectionPtr>> accept(std::string protocol) = 0;

  // Closes every connection (ClosedBy::Local at this side) and stops accepting; parked
  // accepts fail.
  virtual void close() = 0;
};
using EndpointPtr = std::shared_ptr<Endpoint>;

// How long one handshake attempt may go unanswered before it fails: long enough for a
// loaded machine on a slow path, short enough that a silent address never holds a caller
// for long. Endpoints take it as a setting.
inline constexpr std::chrono::milliseconds kDefaultHandshakeBound{5000};

// What every endpoint is bound with, whatever carries it. The secret key is passed to the
// implementation's bind function beside these.
struct EndpointOptions {
  // The protocols incoming connections may use; a connection under any other protocol is
  // refused in the handshake. Empty: the endpoint only dials.
  std::vector<std::string> accept_protocols;
  // Local addresses to bind ("127.0.0.1:0" picks a free port); empty: the implementation's
  // default. The in-memory endpoint ignores them.
  std::vector<std::string> bind_addrs;
  // Where ids without a direct address are looked up, and where the endpoint publishes its
  // own address at bind. May be null.
  std::shared_ptr<AddrLookup> lookup;
  std::chrono::milliseconds handshake_bound = kDefaultHandshakeBound;
};

// The operations under the names the rest of the system uses.
// Coroutines start when awaited: their arguments are taken by value so a task spawned with
// them owns what it uses.
Task<EndpointResult<ConnectionPtr>> connect_with_label(EndpointPtr endpoint, EndpointAddr addr,
                                                       std::string protocol);
// `connect_with_label` with the mesh protocol.
Task<EndpointResult<ConnectionPtr>> connect_mesh(EndpointPtr endpoint, EndpointAddr addr);
const EndpointId& local_endpoint_id(const Endpoint& endpoint);
std::string local_endpoint_id_hex(const Endpoint& endpoint);
EndpointAddr local_endpoint_addr(const Endpoint& endpoint);
inline EndpointPtr endpoint_clone(const EndpointPtr& endpoint) {
  return endpoint;
}
EndpointAddr connection_remote_addr(const Connection& connection);
Task<Result<BiStream>> open_bidirectional(ConnectionPtr connection);
Task<Result<BiStream>> accept_bidirectional(ConnectionPtr connection);

}  // namespace vyr::net
