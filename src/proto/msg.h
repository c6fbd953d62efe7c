// Every record of the broker protocol, the kind catalogue and the envelope builders.
//
// Reading a request (broker side):
//   auto request = decode_request<SpawnReq>(std::move(envelope.payload));
//   if (!request) send_error(conn, request.error());   // "bad spawn payload: ..."
// Reading a reply or event (client side):
//   JsonResult<ExitEvent> exit = decode_payload<ExitEvent>(std::move(envelope.payload));
// Building one:
//   Envelope e = output_envelope(session_id, seq, bytes);
//   Envelope e = record_envelope(Spawned{session_id, pid});  // kind from the record
//
// Records are plain structs, fields in declaration order (the written key order). Each
// has its field table (`record_spec`), so reading and writing follow base/record.h: an
// object or an array on input, unknown keys skipped, the fixed error texts; an optional
// field is written as null or left out as its table says. `SubscribedReply` alone has a
// reader of its own (object only, its outcome folded in under "role").
//
// Kinds are compared byte for byte. "viewer_evicted" is the one kind with an underscore.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/io_error.h"
#include "base/json.h"
#include "base/record.h"
#include "proto/codec.h"

namespace vyr::proto {

// ---- kinds -----------------------------------------------------------------------------

namespace kind {
// Requests, in the order the broker compares them.
inline constexpr std::string_view kHello = "hello";
inline constexpr std::string_view kSpawn = "spawn";
inline constexpr std::string_view kSubscribe = "subscribe";
inline constexpr std::string_view kUnsubscribe = "unsubscribe";
inline constexpr std::string_view kInput = "input";
inline constexpr std::string_view kResize = "resize";
inline constexpr std::string_view kKill = "kill";
inline constexpr std::string_view kNetStatus = "net-status";
inline constexpr std::string_view kNetDial = "net-dial";
inline constexpr std::string_view kNetDialLoopback = "net-dial-loopback";
inline constexpr std::string_view kPairJoin = "pair-join";
inline constexpr std::string_view kNetStreamOpen = "net-stream-open";
inline constexpr std::string_view kNetStreamSend = "net-stream-send";
inline constexpr std::string_view kNetStreams = "net-streams";
inline constexpr std::string_view kSessions = "sessions";
inline constexpr std::string_view kEndpointInput = "endpoint-input";
inline constexpr std::string_view kNetStreamSubscribe = "net-stream-subscribe";
inline constexpr std::string_view kNetPresenceSubscribe = "net-presence-subscribe";
inline constexpr std::string_view kBrainRestart = "brain-restart";
// Replies and events.
inline constexpr std::string_view kSpawned = "spawned";
inline constexpr std::string_view kSubscribed = "subscribed";
inline constexpr std::string_view kSessionsReply = "sessions-reply";
inline constexpr std::string_view kApplied = "applied";
inline constexpr std::string_view kEndpointInjected = "endpoint-injected";
inline constexpr std::string_view kBrainRestarted = "brain-restarted";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kOutput = "output";
inline constexpr std::string_view kExit = "exit";
inline constexpr std::string_view kSize = "size";
inline constexpr std::string_view kDisplaced = "displaced";
inline constexpr std::string_view kViewerEvicted = "viewer_evicted";
inline constexpr std::string_view kNetStatusReply = "net-status-reply";
inline constexpr std::string_view kNetDialed = "net-dialed";
inline constexpr std::string_view kNetStreamOpened = "net-stream-opened";
inline constexpr std::string_view kNetSent = "net-sent";
inline constexpr std::string_view kNetStreamsReply = "net-streams-reply";
inline constexpr std::string_view kPairJoined = "pair-joined";
inline constexpr std::string_view kNetStreamData = "net-stream-data";
inline constexpr std::string_view kNetStreamEof = "net-stream-eof";
inline constexpr std::string_view kNetPresenceEvent = "net-presence-event";
}  // namespace kind

// The request kinds after the hello, in the broker's order of comparison, and whether the
// kind has a payload record (the others' payloads are never looked at).
struct RequestKind {
  std::string_view kind;
  bool has_record;
};
inline constexpr RequestKind kRequestKinds[] = {
    {kind::kSpawn, true},
    {kind::kSubscribe, true},
    {kind::kUnsubscribe, true},
    {kind::kInput, true},
    {kind::kResize, true},
    {kind::kKill, true},
    {kind::kNetStatus, false},
    {kind::kNetDial, true},
    {kind::kNetDialLoopback, false},
    {kind::kPairJoin, true},
    {kind::kNetStreamOpen, true},
    {kind::kNetStreamSend, true},
    {kind::kNetStreams, false},
    {kind::kSessions, false},
    {kind::kEndpointInput, true},
    {kind::kNetStreamSubscribe, true},
    {kind::kNetPresenceSubscribe, true},
    {kind::kBrainRestart, false},
};

// "bad spawn payload: {}" and the like: the error answered to a payload that does not read.
std::string bad_payload_message(std::string_view kind, std::string_view error);
// unknown command kind "foo" (the kind as a quoted literal).
std::string unknown_command_message(std::string_view kind);

// ---- session requests ------------------------------------------------------------------

enum class AttachIntent { Viewer, Control, Take };

struct SpawnReq {
  static constexpr std::string_view kKind = kind::kSpawn;
  std::string program;
  std::vector<std::string> args;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::string endpoint;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;  // written in ascending key order
  std::optional<std::string> translation_binary;
  friend bool operator==(const SpawnReq&, const SpawnReq&) = default;
};

struct InputReq {
  static constexpr std::string_view kKind = kind::kInput;
  std::uint64_t session_id = 0;
  std::string data_b64;
  std::optional<std::uint64_t> op_id;
  bool ack = true;
  friend bool operator==(const InputReq&, const InputReq&) = default;
};

struct ResizeReq {
  static constexpr std::string_view kKind = kind::kResize;
  std::uint64_t session_id = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  friend bool operator==(const ResizeReq&, const ResizeReq&) = default;
};

struct KillReq {
  static constexpr std::string_view kKind = kind::kKill;
  std::uint64_t session_id = 0;
  friend bool operator==(const KillReq&, const KillReq&) = default;
};

struct SubscribeReq {
  static constexpr std::string_view kKind = kind::kSubscribe;
  std::uint64_t session_id = 0;
  std::uint64_t from_seq = 0;
  AttachIntent intent = AttachIntent::Control;  // absent: control; null is an error
  std::optional<std::string> by;
  friend bool operator==(const SubscribeReq&, const SubscribeReq&) = default;
};

struct UnsubscribeReq {
  static constexpr std::string_view kKind = kind::kUnsubscribe;
  std::uint64_t session_id = 0;
  friend bool operator==(const UnsubscribeReq&, const UnsubscribeReq&) = default;
};

struct EndpointInputReq {
  static constexpr std::string_view kKind = kind::kEndpointInput;
  std::string endpoint;
  std::string data_b64;
  friend bool operator==(const EndpointInputReq&, const EndpointInputReq&) = default;
};

// ---- session replies -------------------------------------------------------------------

struct Spawned {
  static constexpr std::string_view kKind = kind::kSpawned;
  std::uint64_t session_id = 0;
  std::optional<std::uint32_t> pid;  // written as null when none
  friend bool operator==(const Spawned&, const Spawned&) = default;
};

enum class SubscribeRole { Controller, Viewer, BusyControlled, TookControl };

// The answer to a subscribe, tagged by "role"; `by` belongs to BusyControlled only.
struct SubscribeOutcome {
  SubscribeRole role = SubscribeRole::Controller;
  std::string by;

  static SubscribeOutcome controller() { return {SubscribeRole::Controller, {}}; }
  static SubscribeOutcome viewer() { return {SubscribeRole::Viewer, {}}; }
  static SubscribeOutcome busy_controlled(std::string by) {
    return {SubscribeRole::BusyControlled, std::move(by)};
  }
  static SubscribeOutcome took_control() { return {SubscribeRole::TookControl, {}}; }
  friend bool operator==(const SubscribeOutcome&, const SubscribeOutcome&) = default;
};

// The `by` of a viewer subscribe refused because the session's viewer list is full.
inline constexpr std::string_view kViewerCapReached = "viewer cap reached";

std::string_view subscribe_role_name(SubscribeRole role);

struct SubscribedReply {
  static constexpr std::string_view kKind = kind::kSubscribed;
  std::uint64_t session_id = 0;
  SubscribeOutcome outcome;
  friend bool operator==(const SubscribedReply&, const SubscribedReply&) = default;
};

struct SessionInfo {
  std::uint64_t session_id = 0;
  std::string endpoint;
  std::uint64_t resume_seq = 0;
  std::optional<std::string> controller_by;  // written as null when none
  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

struct SessionsReply {
  static constexpr std::string_view kKind = kind::kSessionsReply;
  std::vector<SessionInfo> sessions;
  friend bool operator==(const SessionsReply&, const SessionsReply&) = default;
};

struct AppliedEvent {
  static constexpr std::string_view kKind = kind::kApplied;
  std::uint64_t session_id = 0;
  std::uint64_t op_id = 0;
  bool applied_now = false;
  friend bool operator==(const AppliedEvent&, const AppliedEvent&) = default;
};

struct EndpointInjected {
  static constexpr std::string_view kKind = kind::kEndpointInjected;
  std::string endpoint;
  bool delivered = false;
  friend bool operator==(const EndpointInjected&, const EndpointInjected&) = default;
};

struct BrainRestarted {
  static constexpr std::string_view kKind = kind::kBrainRestarted;
  bool honored = false;
  friend bool operator==(const BrainRestarted&, const BrainRestarted&) = default;
};

struct ErrorEvent {
  static constexpr std::string_view kKind = kind::kError;
  std::string message;
  friend bool operator==(const ErrorEvent&, const ErrorEvent&) = default;
};

// ---- session events --------------------------------------------------------------------

struct OutputEvent {
  static constexpr std::string_view kKind = kind::kOutput;
  std::uint64_t session_id = 0;
  std::uint64_t seq = 0;
  std::string data_b64;
  friend bool operator==(const OutputEvent&, const OutputEvent&) = default;
};

struct ExitEvent {
  static constexpr std::string_view kKind = kind::kExit;
  std::uint64_t session_id = 0;
  std::optional<std::int32_t> code;  // written as null when none
  friend bool operator==(const ExitEvent&, const ExitEvent&) = default;
};

struct SizeEvent {
  static constexpr std::string_view kKind = kind::kSize;
  std::uint64_t session_id = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  friend bool operator==(const SizeEvent&, const SizeEvent&) = default;
};

struct DisplacedEvent {
  static constexpr std::string_view kKind = kind::kDisplaced;
  std::uint64_t session_id = 0;
  std::string by;
  friend bool operator==(const DisplacedEvent&, const DisplacedEvent&) = default;
};

struct ViewerEvictedEvent {
  static constexpr std::string_view kKind = kind::kViewerEvicted;
  std::uint64_t session_id = 0;
  friend bool operator==(const ViewerEvictedEvent&, const ViewerEvictedEvent&) = default;
};

// ---- network and pairing requests ------------------------------------------------------

struct NetDialReq {
  static constexpr std::string_view kKind = kind::kNetDial;
  Json addr;  // required, but any value (null included)
  std::optional<std::uint64_t> op_id;
  friend bool operator==(const NetDialReq&, const NetDialReq&) = default;
};

struct PairJoinReq {
  static constexpr std::string_view kKind = kind::kPairJoin;
  std::string subnet;
  std::string code;
  std::optional<Json> responder_addr;  // none when absent or null
  friend bool operator==(const PairJoinReq&, const PairJoinReq&) = default;
};

struct NetStreamOpenReq {
  static constexpr std::string_view kKind = kind::kNetStreamOpen;
  std::uint64_t conn_id = 0;
  std::optional<std::uint64_t> op_id;
  friend bool operator==(const NetStreamOpenReq&, const NetStreamOpenReq&) = default;
};

struct NetStreamSendReq {
  static constexpr std::string_view kKind = kind::kNetStreamSend;
  std::uint64_t stream_id = 0;
  std::string data_b64;
  std::optional<std::uint64_t> op_id;
  bool finish = false;
  friend bool operator==(const NetStreamSendReq&, const NetStreamSendReq&) = default;
};

struct NetStreamSubscribeReq {
  static constexpr std::string_view kKind = kind::kNetStreamSubscribe;
  std::uint64_t stream_id = 0;
  std::uint64_t from_seq = 0;
  friend bool operator==(const NetStreamSubscribeReq&, const NetStreamSubscribeReq&) = default;
};

struct NetPresenceSubscribeReq {
  static constexpr std::string_view kKind = kind::kNetPresenceSubscribe;
  std::uint64_t from_seq = 0;
  friend bool operator==(const NetPresenceSubscribeReq&, const NetPresenceSubscribeReq&) = default;
};

// ---- network and pairing replies -------------------------------------------------------

struct NetStatusReply {
  static constexpr std::string_view kKind = kind::kNetStatusReply;
  bool enabled = false;
  std::optional<std::string> node_id_hex;  // left out when none
  Json addr;                               // null when there is none
  std::uint64_t conn_count = 0;
  friend bool operator==(const NetStatusReply&, const NetStatusReply&) = default;
};

struct NetDialed {
  static constexpr std::string_view kKind = kind::kNetDialed;
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  std::optional<std::uint64_t> op_id;  // left out when none
  bool applied_now = false;
  Json remote_addr;  // null when there is none
  friend bool operator==(const NetDialed&, const NetDialed&) = default;
};

struct NetStreamOpened {
  static constexpr std::string_view kKind = kind::kNetStreamOpened;
  std::uint64_t stream_id = 0;
  std::uint64_t conn_id = 0;
  std::optional<std::uint64_t> op_id;  // left out when none
  bool applied_now = false;
  friend bool operator==(const NetStreamOpened&, const NetStreamOpened&) = default;
};

struct NetSent {
  static constexpr std::string_view kKind = kind::kNetSent;
  std::uint64_t stream_id = 0;
  std::uint64_t op_id = 0;
  bool applied_now = false;
  friend bool operator==(const NetSent&, const NetSent&) = default;
};

struct NetStreamInfo {
  std::uint64_t stream_id = 0;
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  std::uint64_t next_seq = 0;
  bool finished = false;
  bool initiated_locally = false;
  friend bool operator==(const NetStreamInfo&, const NetStreamInfo&) = default;
};

struct NetStreamsReply {
  static constexpr std::string_view kKind = kind::kNetStreamsReply;
  std::vector<NetStreamInfo> streams;
  friend bool operator==(const NetStreamsReply&, const NetStreamsReply&) = default;
};

struct PairJoinReply {
  static constexpr std::string_view kKind = kind::kPairJoined;
  bool ok = false;
  std::optional<std::string> class_;              // "class" on the wire; left out when none
  std::optional<std::uint64_t> retry_after_secs;  // left out when none
  std::string detail;
  friend bool operator==(const PairJoinReply&, const PairJoinReply&) = default;
};

// ---- network stream and presence events ------------------------------------------------

struct NetStreamData {
  static constexpr std::string_view kKind = kind::kNetStreamData;
  std::uint64_t stream_id = 0;
  std::uint64_t seq = 0;
  std::string data_b64;
  friend bool operator==(const NetStreamData&, const NetStreamData&) = default;
};

struct NetStreamEof {
  static constexpr std::string_view kKind = kind::kNetStreamEof;
  std::uint64_t stream_id = 0;
  std::uint64_t next_seq = 0;
  friend bool operator==(const NetStreamEof&, const NetStreamEof&) = default;
};

struct NetPresenceEvent {
  static constexpr std::string_view kKind = kind::kNetPresenceEvent;
  std::uint64_t seq = 0;
  std::string kind;  // "connected" or "disconnected"; not the envelope's kind
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  // A field-by-field copy sharing nothing with this event.
  NetPresenceEvent clone() const { return *this; }
  friend bool operator==(const NetPresenceEvent&, const NetPresenceEvent&) = default;
};

// ---- field tables (found by argument-dependent lookup) ---------------------------------

const RecordSpec& record_spec(std::type_identity<SpawnReq>);
const RecordSpec& record_spec(std::type_identity<InputReq>);
const RecordSpec& record_spec(std::type_identity<ResizeReq>);
const RecordSpec& record_spec(std::type_identity<KillReq>);
const RecordSpec& record_spec(std::type_identity<SubscribeReq>);
const RecordSpec& record_spec(std::type_identity<UnsubscribeReq>);
const RecordSpec& record_spec(std::type_identity<EndpointInputReq>);
const RecordSpec& record_spec(std::type_identity<Spawned>);
const RecordSpec& record_spec(std::type_identity<SessionInfo>);
const RecordSpec& record_spec(std::type_identity<SessionsReply>);
const RecordSpec& record_spec(std::type_identity<AppliedEvent>);
const RecordSpec& record_spec(std::type_identity<EndpointInjected>);
const RecordSpec& record_spec(std::type_identity<BrainRestarted>);
const RecordSpec& record_spec(std::type_identity<ErrorEvent>);
const RecordSpec& record_spec(std::type_identity<OutputEvent>);
const RecordSpec& record_spec(std::type_identity<ExitEvent>);
const RecordSpec& record_spec(std::type_identity<SizeEvent>);
const RecordSpec& record_spec(std::type_identity<DisplacedEvent>);
const RecordSpec& record_spec(std::type_identity<ViewerEvictedEvent>);
const RecordSpec& record_spec(std::type_identity<NetDialReq>);
const RecordSpec& record_spec(std::type_identity<PairJoinReq>);
const RecordSpec& record_spec(std::type_identity<NetStreamOpenReq>);
const RecordSpec& record_spec(std::type_identity<NetStreamSendReq>);
const RecordSpec& record_spec(std::type_identity<NetStreamSubscribeReq>);
const RecordSpec& record_spec(std::type_identity<NetPresenceSubscribeReq>);
const RecordSpec& record_spec(std::type_identity<NetStatusReply>);
const RecordSpec& record_spec(std::type_identity<NetDialed>);
const RecordSpec& record_spec(std::type_identity<NetStreamOpened>);
const RecordSpec& record_spec(std::type_identity<NetSent>);
const RecordSpec& record_spec(std::type_identity<NetStreamInfo>);
const RecordSpec& record_spec(std::type_identity<NetStreamsReply>);
const RecordSpec& record_spec(std::type_identity<PairJoinReply>);
const RecordSpec& record_spec(std::type_identity<NetStreamData>);
const RecordSpec& record_spec(std::type_identity<NetStreamEof>);
const RecordSpec& record_spec(std::type_identity<NetPresenceEvent>);

}  // namespace vyr::proto

namespace vyr {
template <>
struct JsonCodec<proto::AttachIntent> {
  static JsonResult<proto::AttachIntent> decode(Json& value);
  static Json encode(proto::AttachIntent intent);
};
template <>
struct JsonCodec<proto::SubscribedReply> {
  static JsonResult<proto::SubscribedReply> decode(Json& value);
  static Json encode(const proto::SubscribedReply& reply);
};
}  // namespace vyr

namespace vyr::proto {

// ---- reading and writing payloads ------------------------------------------------------

template <class R>
concept Payload = requires(Json& value, const R& record) {
  { JsonCodec<R>::decode(value) } -> std::same_as<JsonResult<R>>;
  { JsonCodec<R>::encode(record) } -> std::same_as<Json>;
};

template <Payload R>
JsonResult<R> decode_payload(Json payload) {
  return JsonCodec<R>::decode(payload);
}

template <Payload R>
Json encode_payload(const R& record) {
  return JsonCodec<R>::encode(record);
}

// A request's record, or the message the broker answers a bad payload with.
template <Payload R>
requires requires {
  R::kKind;
}
std::expected<R, std::string> decode_request(Json payload) {
  auto record = JsonCodec<R>::decode(payload);
  if (!record) return std::unexpected(bad_payload_message(R::kKind, record.error().message));
  return std::move(*record);
}

// The envelope of a record under its own kind.
template <Payload R>
requires requires {
  R::kKind;
}
Envelope record_envelope(const R& record) {
  return Envelope::make(R::kKind, encode_payload(record));
}

// Texts that may come from the operating system (paths, arguments, environment values)
// must be UTF-8 before they go into JSON; invalid input names the first field that is not.
Status check_texts(const SpawnReq& request);

// ---- builders ----------------------------------------------------------------------------

Envelope output_envelope(std::uint64_t session_id, std::uint64_t seq,
                         std::span<const std::byte> bytes);
Envelope size_envelope(std::uint64_t session_id, std::uint16_t rows, std::uint16_t cols);
Envelope displaced_envelope(std::uint64_t session_id, std::string_view by);
Envelope viewer_evicted_envelope(std::uint64_t session_id);
Envelope subscribed_envelope(std::uint64_t session_id, SubscribeOutcome outcome);
Envelope applied_envelope(std::uint64_t session_id, std::uint64_t op_id, bool applied_now);
Envelope endpoint_injected_envelope(std::string endpoint, bool delivered);
Envelope error_envelope(std::string_view message);
Envelope exit_envelope(std::uint64_t session_id, std::optional<std::int32_t> code);
Envelope net_dialed_envelope(std::uint64_t conn_id, std::string remote_id_hex,
                             std::optional<std::uint64_t> op_id, bool applied_now,
                             Json remote_addr);
Envelope net_stream_data_envelope(std::uint64_t stream_id, std::uint64_t seq,
                                  std::span<const std::byte> bytes);
Envelope net_stream_eof_envelope(std::uint64_t stream_id, std::uint64_t next_seq);
Envelope net_presence_envelope(const NetPresenceEvent& event);

// The hot path of every seat: the whole frame (length and body) of the "output" event of
// one chunk, appended to `out` in one pass with no allocation beyond `out`'s own growth
// (reuse one buffer per writer). Gives the same bytes as framing `output_envelope`.
// Chunks are at most a few KiB; a chunk whose frame would pass MAX_FRAME_LEN is refused.
Status append_output_frame(std::string& out, std::uint64_t session_id, std::uint64_t seq,
                           std::span<const std::byte> bytes);
// The size of that frame, header included.
std::size_t output_frame_size(std::uint64_t session_id, std::uint64_t seq, std::size_t byte_count);
// Writes that frame at `out`, which holds `output_frame_size` bytes; the caller checks the
// size against MAX_FRAME_LEN. For writers that own their buffer (the broker's shared frames).
void write_output_frame(char* out, std::uint64_t session_id, std::uint64_t seq,
                        std::span<const std::byte> bytes);

}  // namespace vyr::proto
