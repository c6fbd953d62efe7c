// The opening hello and the pipe's two ends.
//
// Broker side:                                   Client side:
//   auto listener = bind_listener(name);           auto stream = connect_stream(name);
//   auto conn = listener->accept();                send_hello(*stream, Role::Brain);
//   auto [recv, send] = std::move(*conn).split();  ... requests follow at once ...
//   auto hello = expect_hello(recv, Role::Brain);
//
// The handshake is one-way: the client writes its hello and goes on; the broker reads and
// tests it and answers nothing, neither on success nor on failure (a refused client only
// sees its connection end). The envelope's own version is never looked at, only the
// hello record's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/io_error.h"
#include "base/record.h"
#include "platform/local_socket.h"
#include "proto/frame.h"

namespace vyr::proto {

// The lowest hello version a broker accepts; there is no highest.
inline constexpr std::uint32_t MIN_SUPPORTED_VERSION = 1;
inline constexpr std::string_view kHelloKind = "hello";

enum class Role { Broker, Brain };

// "broker" / "brain", as written on the wire.
std::string_view role_wire_name(Role role);
// "Broker" / "Brain", as shown in messages.
std::string_view role_display_name(Role role);

struct Hello {
  std::uint32_t protocol_version = PROTOCOL_VERSION;
  Role role = Role::Brain;

  static Hello make(Role role) { return Hello{PROTOCOL_VERSION, role}; }
  friend bool operator==(const Hello&, const Hello&) = default;
};

const RecordSpec& record_spec(std::type_identity<Hello>);

struct UnexpectedRole {
  Role expected;
  Role got;
  friend bool operator==(const UnexpectedRole&, const UnexpectedRole&) = default;
};
struct IncompatibleVersion {
  std::uint32_t peer;
  std::uint32_t min_supported;
  friend bool operator==(const IncompatibleVersion&, const IncompatibleVersion&) = default;
};
// Why a hello was refused.
using FrameError = std::variant<UnexpectedRole, IncompatibleVersion>;

// "expected peer role Brain, got Broker" / "peer protocol version 0 below minimum supported 1".
std::string frame_error_text(const FrameError& error);
// The variant's name and each field by name, for diagnostics.
std::string frame_error_debug(const FrameError& error);

// The version is tested first: a version-0 hello is refused for its version whatever its role.
std::optional<FrameError> validate_hello(const Hello& hello, Role expected);

Envelope hello_envelope(Role role);
// The hello of a frame already read: its kind must be "hello", its payload a `Hello` that
// `validate_hello` accepts. Every refusal is invalid data.
Result<Hello> check_hello(Envelope envelope, Role expected);

template <ByteWriter S>
Status send_hello(S& stream, Role role) {
  return write_ipc_frame(stream, hello_envelope(role));
}

// Reads one frame and checks it as the connection's hello; writes nothing, whatever the
// outcome. Read failures come back unchanged.
template <ByteReader S>
Result<Hello> expect_hello(S& stream, Role expected) {
  auto envelope = read_ipc_frame(stream);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  return check_hello(std::move(*envelope), expected);
}

// The broker's listening end under a plain name; every accepted connection is a byte
// stream of its own. A name some live listener holds already is refused.
Result<platform::LocalListener> bind_listener(std::string_view name);
// A client's connection to the listener bound under `name`; no retry.
Result<platform::LocalStream> connect_stream(std::string_view name);

}  // namespace vyr::proto

namespace vyr {
template <>
struct JsonCodec<proto::Role> {
  static JsonResult<proto::Role> decode(Json& value);
  static Json encode(proto::Role role) { return Json(proto::role_wire_name(role)); }
};
}  // namespace vyr
