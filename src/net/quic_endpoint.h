// The QUIC endpoint: peers addressed by their Ed25519 public keys, reached over UDP.
//
// One endpoint owns one UDP socket and one strand. Every piece of its state (the socket,
// the connection-id table, every connection and stream) is touched only on that strand;
// the operations below hop onto it and back, so callers may run on any thread of the
// pool. Handles are shared: a copy reaches the same object.
//
// Identity: TLS 1.3 inside QUIC with the endpoint keys as raw public keys on both sides.
// A dialer names the id it wants and the handshake fails unless the peer proves that key;
// an acceptor learns the dialer's id from the key the dialer proves.
//
// Lifetimes: a connection closes (application code 0) when its last handle is dropped; a
// stream whose last handle is dropped finishes its sending direction and stops reading.
// Bytes given to `write_all` are copied and kept until the peer acknowledges them.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/io_error.h"
#include "platform/udp_socket.h"

namespace vyr::net {

using QuicId = std::array<std::uint8_t, 32>;

// The protocol names one endpoint answers to; a dialer offering any other is refused by
// the handshake.
inline constexpr std::string_view kProtoMesh = "vyr-core/net/0";
inline constexpr std::string_view kProtoPair = "vyr-core/pair/0";
inline constexpr std::string_view kProtoPairMeet = "vyr-core/pair-meet/0";

struct QuicOptions {
  std::vector<std::string> protocols{std::string(kProtoMesh), std::string(kProtoPair),
                                     std::string(kProtoPairMeet)};
  // A connection that hears nothing for this long is gone; keep-alives are sent well
  // inside it, so only a dead or cut-off peer reaches it.
  std::chrono::milliseconds idle_timeout{30'000};
  std::chrono::milliseconds keep_alive{10'000};
  // One dial attempt to one address gives up after this long.
  std::chrono::milliseconds handshake_timeout{5'000};
  // Bytes a peer may have in flight per stream and per connection, unread by us: the
  // memory one stream or connection can make this endpoint hold.
  std::uint64_t stream_window = 1u << 20;
  std::uint64_t connection_window = 8u << 20;
  // Bytes of one stream's sending direction held here until acknowledged.
  std::uint64_t send_buffer = 1u << 20;
  std::uint64_t max_streams = 128;
  std::size_t max_connections = 256;
  // Connections handshaken but not yet taken by `accept`, per protocol name.
  std::size_t accept_backlog = 64;
  // Tests only: show this public key while signing with the real secret (an impostor).
  std::optional<QuicId> presented_key;
};

// How a connection ended.
struct QuicCloseInfo {
  enum class Kind {
    Application,       // closed by an application with `code` and `reason`
    Transport,         // a protocol or TLS error; `code` is the QUIC transport error code
    IdleTimeout,       // nothing heard within the idle timeout
    HandshakeTimeout,  // the handshake did not finish within its bound
    EndpointClosed,    // this endpoint was shut down
  };
  Kind kind = Kind::Application;
  bool by_peer = false;
  std::uint64_t code = 0;
  std::string reason;

  // "closed by peer: application code 42 (bye)", "TLS alert 42 from peer", ...
  std::string text() const;
};

namespace quic_detail {
class EndpointCore;
class ConnCore;
class StreamCore;
class EndpointOwner;
class ConnOwner;
class StreamOwner;
}  // namespace quic_detail

class QuicStream {
 public:
  QuicStream() = default;  // an empty handle, only to be assigned to
  std::int64_t id() const;
  // Copies all of `bytes` into the stream, waiting while its send buffer is full: a peer
  // that does not read holds the writer back.
  asio::awaitable<Status> write_all(std::span<const std::uint8_t> bytes);
  // No more bytes will be written; the peer reads end of stream after the last one.
  asio::awaitable<Status> finish();
  // Reads what is there, up to `out.size()` bytes, waiting for at least one; 0 is the end
  // of the stream. Credit for more bytes is given to the peer as bytes are read here.
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out);
  // Fills `out` or fails (end of stream first, reset, connection lost).
  asio::awaitable<Status> read_exact(std::span<std::uint8_t> out);
  // Abandons both directions with an application error code.
  void reset(std::uint64_t code);

 private:
  friend class QuicConnection;
  explicit QuicStream(std::shared_ptr<quic_detail::StreamOwner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<quic_detail::StreamOwner> owner_;
};

class QuicConnection {
 public:
  QuicConnection() = default;  // an empty handle, only to be assigned to
  const QuicId& remote_id() const;
  const std::string& protocol() const;
  // The peer's address on the connection's path; none once the connection is closed.
  std::optional<platform::SockAddr> remote_addr() const;
  bool is_closed() const;

  asio::awaitable<Result<QuicStream>> open_bi();
  asio::awaitable<Result<QuicStream>> accept_bi();
  // Closes with an application code and reason, which the peer sees.
  void close(std::uint64_t code, std::string_view reason);
  // Waits until the connection is closed, by either side or by a timeout.
  asio::awaitable<QuicCloseInfo> closed();

 private:
  friend class QuicEndpoint;
  explicit QuicConnection(std::shared_ptr<quic_detail::ConnOwner> owner)
      : owner_(std::move(owner)) {}
  std::shared_ptr<quic_detail::ConnOwner> owner_;
};

class QuicEndpoint {
 public:
  QuicEndpoint() = default;  // an empty handle, only to be assigned to
  // Binds one UDP socket on `addr` (port 0 picks one; an IPv6 wildcard is dual stack)
  // with the identity whose Ed25519 secret is `secret`. Its work runs on `executor`.
  static Result<QuicEndpoint> bind(asio::any_io_executor executor,
                                   std::span<const std::uint8_t, 32> secret,
                                   const platform::SockAddr& addr, QuicOptions options = {});

  const QuicId& id() const;
  // The bound port on each local address: the bound one, or every interface address of
  // the bound family when bound to a wildcard.
  std::vector<platform::SockAddr> local_addrs() const;

  // Dials `id` under `protocol`, trying `addrs` in order (each within the handshake
  // bound); done once the peer has proven `id` and the handshake is confirmed.
  asio::awaitable<Result<QuicConnection>> connect(const QuicId& id,
                                                  std::vector<platform::SockAddr> addrs,
                                                  std::string protocol);
  // The next connection handshaken under `protocol` (one of the endpoint's names).
  asio::awaitable<Result<QuicConnection>> accept(std::string protocol);
  // Closes every connection and the socket; later operations fail.
  void shutdown();

 private:
  explicit QuicEndpoint(std::shared_ptr<quic_detail::EndpointOwner> owner)
      : owner_(std::move(owner)) {}
  std::shared_ptr<quic_detail::EndpointOwner> owner_;
};

}  // namespace vyr::net
