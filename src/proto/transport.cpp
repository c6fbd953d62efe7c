/*
 * Turns the two sides' opening hello into an envelope and back, and judges the received one.
 * `hello_envelope` writes a `Hello` record as the payload of a frame. `check_hello` goes the other
 * way: it tests the frame's kind, parses the payload through `record_spec`, then has
 * `validate_hello` compare version and role, and flattens a refusal into an InvalidData error with
 * readable text. The role names and the JSON decoding share one table of wire names.
 */
#include "proto/transport.h"

#include <fmt/format.h>

namespace vyr::proto {

namespace {
// Both tables are indexed by the numeric value of `Role`, so their order must follow the enum:
// Role::Brain is 1 and gives "brain". Decoding relies on the same order in reverse.
constexpr std::string_view kRoleWireNames[] = {"broker", "brain"};
constexpr std::string_view kRoleDisplayNames[] = {"Broker", "Brain"};

IoError invalid_data(std::string message) {
  return IoError::make(ErrorKind::InvalidData, std::move(message));
}
}  // namespace

std::string_view role_wire_name(Role role) {
  return kRoleWireNames[static_cast<int>(role)];
}
std::string_view role_display_name(Role role) {
  return kRoleDisplayNames[static_cast<int>(role)];
}

const RecordSpec& record_spec(std::type_identity<Hello>) {
  static const FieldSpec fields[] = {
      field<&Hello::protocol_version>("protocol_version", FieldRead::Required),
      field<&Hello::role>("role", FieldRead::Required),
  };
  static const RecordSpec layout{"Hello", fields};
  return layout;
}

std::string frame_error_text(const FrameError& error) {
  if (const auto* role = std::get_if<UnexpectedRole>(&error)) {
    return fmt::format("expected peer role {}, got {}", role_display_name(role->expected),
                       role_display_name(role->got));
  }
  // The variant has two alternatives, so once the role case is ruled out `std::get` cannot throw.
  // A third alternative would need a branch of its own here and in `frame_error_debug`.
  const auto& version = std::get<IncompatibleVersion>(error);
  return fmt::format("peer protocol version {} below minimum supported {}", version.peer,
                     version.min_supported);
}

std::string frame_error_debug(const FrameError& error) {
  if (const auto* role = std::get_if<UnexpectedRole>(&error)) {
    return fmt::format("UnexpectedRole {{ expected: {}, got: {} }}",
                       role_display_name(role->expected), role_display_name(role->got));
  }
  const auto& version = std::get<IncompatibleVersion>(error);
  return fmt::format("IncompatibleVersion {{ peer: {}, min_supported: {} }}", version.peer,
                     version.min_supported);
}

std::optional<FrameError> validate_hello(const Hello& hello, Role expected) {
  if (hello.protocol_version < MIN_SUPPORTED_VERSION) {
    return IncompatibleVersion{hello.protocol_version, MIN_SUPPORTED_VERSION};
  }
  if (hello.role != expected) return UnexpectedRole{expected, hello.role};
  return std::nullopt;
}

Envelope hello_envelope(Role role) {
  return Envelope::make(kHelloKind, write_record(Hello::make(role)));
}

Result<Hello> check_hello(Envelope envelope, Role expected) {
  if (envelope.kind != kHelloKind) {
    return std::unexpected(
        invalid_data(fmt::format("expected hello frame, got kind {}", quote_text(envelope.kind))));
  }
  // The kind is tested first because the payload is moved out here. Of a parse error only the
  // message survives; its kind becomes InvalidData.
  auto hello = read_record<Hello>(std::move(envelope.payload));
  if (!hello) return std::unexpected(invalid_data(std::move(hello.error().message)));
  if (auto refused = validate_hello(*hello, expected)) {
    return std::unexpected(invalid_data(frame_error_text(*refused)));
  }
  return *hello;
}

Result<platform::LocalListener> bind_listener(std::string_view name) {
  return platform::LocalListener::bind(name);
}

Result<platform::LocalStream> connect_stream(std::string_view name) {
  return platform::LocalStream::connect(name);
}

}  // namespace vyr::proto

namespace vyr {
JsonResult<proto::Role> JsonCodec<proto::Role>::decode(Json& value) {
  auto index = read_unit_variant(value, proto::kRoleWireNames);
  if (!index) return std::unexpected(std::move(index.error()));
  // The index is a position in `kRoleWireNames`, so "brain" gives 1 and the cast yields
  // Role::Brain.
  return static_cast<proto::Role>(*index);
}
}  // namespace vyr
