/*
 * Holds the parts of the connect layer that do not depend on an implementation: the error and
 * close texts, the default exact read, and free functions that forward to the virtual methods. The
 * coroutines take their handles by value, so each keeps its endpoint or connection alive while it
 * waits.
 */
#include "net/endpoint.h"

#include <fmt/format.h>

#include "base/read_exact.h"

namespace vyr::net {

std::string EndpointError::text() const {
  switch (kind) {
    case Kind::Bind:
      return fmt::format("endpoint bind failed: {}", detail);
    case Kind::Connect:
      return fmt::format("connect failed: {}", detail);
  }
  // Reached only when `kind` holds a value outside its enumerators.
  return detail;
}

std::string_view closed_by_name(ClosedBy by) {
  switch (by) {
    case ClosedBy::Local:
      return "local";
    case ClosedBy::Peer:
      return "peer";
    case ClosedBy::Transport:
      return "transport";
  }
  return "unknown";
}

// The default for streams that supply only `read_some`: it passes this stream to the shared
// helper. `out` must stay valid until the task is done.
Task<Status> RecvStream::read_exact(std::span<std::uint8_t> out) {
  co_return co_await read_exact_from(*this, out);
}

Task<EndpointResult<ConnectionPtr>> connect_with_label(EndpointPtr endpoint, EndpointAddr addr,
                                                       std::string protocol) {
  // `endpoint` is not moved away, so this frame holds its handle until the connect has finished.
  auto connecting = endpoint->connect(std::move(addr), std::move(protocol));
  co_return co_await std::move(connecting);
}

Task<EndpointResult<ConnectionPtr>> connect_mesh(EndpointPtr endpoint, EndpointAddr addr) {
  auto connecting =
      connect_with_label(std::move(endpoint), std::move(addr), std::string(kMeshProtocol));
  co_return co_await std::move(connecting);
}

const EndpointId& local_endpoint_id(const Endpoint& endpoint) {
  return endpoint.id();
}

std::string local_endpoint_id_hex(const Endpoint& endpoint) {
  return endpoint_id_hex(endpoint.id());
}

EndpointAddr local_endpoint_addr(const Endpoint& endpoint) {
  return endpoint.local_addr();
}

EndpointAddr connection_remote_addr(const Connection& connection) {
  return connection.remote_addr();
}

// With `connection` held in the frame, the caller dropping its own handle does not close the
// connection during the wait.
Task<Result<BiStream>> open_bidirectional(ConnectionPtr connection) {
  co_return co_await connection->open_bidirectional();
}

Task<Result<BiStream>> accept_bidirectional(ConnectionPtr connection) {
  co_return co_await connection->accept_bidirectional();
}

}  // namespace vyr::net
