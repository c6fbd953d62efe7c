/*
 * Ties message records to their JSON keys, builds the envelopes that senders use, and writes
 * output frames directly as bytes. Field tables say which keys must be present when reading and
 * which are left out when writing; the builders fill a record and hand it to `record_envelope`.
 * Output also has a path that skips the JSON tree: the exact frame size is computed first, the
 * buffer is made that large, and the pieces are then written in order. Two types that have no
 * field table get their own codecs at the end.
 */
#include "proto/msg.h"

#include <array>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/unicode.h"
#include "proto/base64.h"
#include "proto/frame.h"

namespace vyr::proto {

namespace {

using R = FieldRead;
using W = FieldWrite;

// The position of a name is the numeric value of its enumerator: the codec casts in both
// directions without a lookup, so "take" must stay at index 2 for as long as its enumerator has
// that value.
constexpr std::string_view kAttachIntentNames[] = {"viewer", "control", "take"};
// Ordered like the SubscribeRole enumerators, since indexes are cast to the enum and back. A new
// role also needs the "0 <= i < 4" text in `read_subscribe_role` changed.
constexpr std::string_view kSubscribeRoleNames[] = {"controller", "viewer", "busy_controlled",
                                                    "took_control"};

// `T` appears nowhere in the body but is what gives each record its own static layout. Without it,
// two records with equally long tables, such as KillReq and UnsubscribeReq with one field each,
// would share one instantiation, and the second would get the first one's layout.
template <class T, std::size_t N>
const RecordSpec& make_spec(std::string_view name, const FieldSpec (&fields)[N]) {
  // Initialized by the first call only; later calls for the same record return this object and
  // their arguments have no effect.
  static const RecordSpec layout{name, fields};
  return layout;
}

}  // namespace

// The kind goes in unquoted: kind "spawn" with error "x" gives "bad spawn payload: x".
std::string bad_payload_message(std::string_view kind, std::string_view error) {
  return fmt::format("bad {} payload: {}", kind, error);
}

// Unlike the message above, this one passes the kind through `quote_text`, because here it is
// arbitrary text that matched no command.
std::string unknown_command_message(std::string_view kind) {
  return fmt::format("unknown command kind {}", quote_text(kind));
}

// Indexes the table unchecked, so `role` must be one of the four named values; the decoder checks
// the range before it casts to the enum.
std::string_view subscribe_role_name(SubscribeRole role) {
  return kSubscribeRoleNames[static_cast<int>(role)];
}

// ---- field tables ------------------------------------------------------------------------

const RecordSpec& record_spec(std::type_identity<SpawnReq>) {
  // Each field that may be omitted when written is Optional or Defaulted when read, so a record
  // written without `cwd`, `env` or `translation_binary` still decodes. Making one of them
  // Required would refuse requests written by this same table.
  static const FieldSpec f[] = {
      field<&SpawnReq::program>("program", R::Required),
      field<&SpawnReq::args>("args", R::Defaulted),
      field<&SpawnReq::rows>("rows", R::Required),
      field<&SpawnReq::cols>("cols", R::Required),
      field<&SpawnReq::endpoint>("endpoint", R::Defaulted),
      field<&SpawnReq::cwd>("cwd", R::Optional, W::OmitWhenNone),
      field<&SpawnReq::env>("env", R::Defaulted, W::OmitWhenEmpty),
      field<&SpawnReq::translation_binary>("translation_binary", R::Optional, W::OmitWhenNone),
  };
  return make_spec<SpawnReq>("SpawnReq", f);
}

const RecordSpec& record_spec(std::type_identity<InputReq>) {
  // A request holding just `session_id` and `data_b64` is complete: a missing `op_id` reads as
  // none and a missing `ack` as the field's default.
  static const FieldSpec f[] = {
      field<&InputReq::session_id>("session_id", R::Required),
      field<&InputReq::data_b64>("data_b64", R::Required),
      field<&InputReq::op_id>("op_id", R::Optional, W::OmitWhenNone),
      field<&InputReq::ack>("ack", R::Defaulted),
  };
  return make_spec<InputReq>("InputReq", f);
}

const RecordSpec& record_spec(std::type_identity<ResizeReq>) {
  static const FieldSpec f[] = {
      field<&ResizeReq::session_id>("session_id", R::Required),
      field<&ResizeReq::rows>("rows", R::Required),
      field<&ResizeReq::cols>("cols", R::Required),
  };
  return make_spec<ResizeReq>("ResizeReq", f);
}

const RecordSpec& record_spec(std::type_identity<KillReq>) {
  static const FieldSpec f[] = {field<&KillReq::session_id>("session_id", R::Required)};
  return make_spec<KillReq>("KillReq", f);
}

const RecordSpec& record_spec(std::type_identity<SubscribeReq>) {
  // `intent` is read and written by the AttachIntent codec at the end of this file; when the key
  // is absent the codec is not needed and the field keeps its default.
  static const FieldSpec f[] = {
      field<&SubscribeReq::session_id>("session_id", R::Required),
      field<&SubscribeReq::from_seq>("from_seq", R::Required),
      field<&SubscribeReq::intent>("intent", R::Defaulted),
      field<&SubscribeReq::by>("by", R::Optional, W::OmitWhenNone),
  };
  return make_spec<SubscribeReq>("SubscribeReq", f);
}

const RecordSpec& record_spec(std::type_identity<UnsubscribeReq>) {
  static const FieldSpec f[] = {field<&UnsubscribeReq::session_id>("session_id", R::Required)};
  return make_spec<UnsubscribeReq>("UnsubscribeReq", f);
}

const RecordSpec& record_spec(std::type_identity<EndpointInputReq>) {
  static const FieldSpec f[] = {
      field<&EndpointInputReq::endpoint>("endpoint", R::Required),
      field<&EndpointInputReq::data_b64>("data_b64", R::Required),
  };
  return make_spec<EndpointInputReq>("EndpointInputReq", f);
}

const RecordSpec& record_spec(std::type_identity<Spawned>) {
  // A reply without `pid` is accepted, while one without `session_id` is refused: the client makes
  // that id its active session, so it cannot do without it.
  static const FieldSpec f[] = {
      field<&Spawned::session_id>("session_id", R::Required),
      field<&Spawned::pid>("pid", R::Optional),
  };
  return make_spec<Spawned>("Spawned", f);
}

const RecordSpec& record_spec(std::type_identity<SessionInfo>) {
  static const FieldSpec f[] = {
      field<&SessionInfo::session_id>("session_id", R::Required),
      field<&SessionInfo::endpoint>("endpoint", R::Defaulted),
      field<&SessionInfo::resume_seq>("resume_seq", R::Defaulted),
      field<&SessionInfo::controller_by>("controller_by", R::Optional),
  };
  return make_spec<SessionInfo>("SessionInfo", f);
}

const RecordSpec& record_spec(std::type_identity<SessionsReply>) {
  // A missing list reads as the field's default instead of failing the whole reply.
  static const FieldSpec f[] = {field<&SessionsReply::sessions>("sessions", R::Defaulted)};
  return make_spec<SessionsReply>("SessionsReply", f);
}

const RecordSpec& record_spec(std::type_identity<AppliedEvent>) {
  // `op_id` is Required here although InputReq leaves it optional, so an event of this kind always
  // has to name the operation it answers.
  static const FieldSpec f[] = {
      field<&AppliedEvent::session_id>("session_id", R::Required),
      field<&AppliedEvent::op_id>("op_id", R::Required),
      field<&AppliedEvent::applied_now>("applied_now", R::Defaulted),
  };
  return make_spec<AppliedEvent>("AppliedEvent", f);
}

const RecordSpec& record_spec(std::type_identity<EndpointInjected>) {
  static const FieldSpec f[] = {
      field<&EndpointInjected::endpoint>("endpoint", R::Required),
      field<&EndpointInjected::delivered>("delivered", R::Required),
  };
  return make_spec<EndpointInjected>("EndpointInjected", f);
}

const RecordSpec& record_spec(std::type_identity<BrainRestarted>) {
  static const FieldSpec f[] = {field<&BrainRestarted::honored>("honored", R::Required)};
  return make_spec<BrainRestarted>("BrainRestarted", f);
}

const RecordSpec& record_spec(std::type_identity<ErrorEvent>) {
  static const FieldSpec f[] = {field<&ErrorEvent::message>("message", R::Required)};
  return make_spec<ErrorEvent>("ErrorEvent", f);
}

const RecordSpec& record_spec(std::type_identity<OutputEvent>) {
  // The order of these rows matters beyond this table: `kOutputHead` and the pieces after it spell
  // out the same key order, and `decode_canonical_output` in codec.cpp expects it too. Reordering
  // here alone would make the two ways of writing an output event differ.
  static const FieldSpec f[] = {
      field<&OutputEvent::session_id>("session_id", R::Required),
      field<&OutputEvent::seq>("seq", R::Required),
      field<&OutputEvent::data_b64>("data_b64", R::Required),
  };
  return make_spec<OutputEvent>("OutputEvent", f);
}

const RecordSpec& record_spec(std::type_identity<ExitEvent>) {
  static const FieldSpec f[] = {
      field<&ExitEvent::session_id>("session_id", R::Required),
      field<&ExitEvent::code>("code", R::Optional),
  };
  return make_spec<ExitEvent>("ExitEvent", f);
}

const RecordSpec& record_spec(std::type_identity<SizeEvent>) {
  static const FieldSpec f[] = {
      field<&SizeEvent::session_id>("session_id", R::Required),
      field<&SizeEvent::rows>("rows", R::Required),
      field<&SizeEvent::cols>("cols", R::Required),
  };
  return make_spec<SizeEvent>("SizeEvent", f);
}

const RecordSpec& record_spec(std::type_identity<DisplacedEvent>) {
  static const FieldSpec f[] = {
      field<&DisplacedEvent::session_id>("session_id", R::Required),
      field<&DisplacedEvent::by>("by", R::Required),
  };
  return make_spec<DisplacedEvent>("DisplacedEvent", f);
}

const RecordSpec& record_spec(std::type_identity<ViewerEvictedEvent>) {
  static const FieldSpec f[] = {field<&ViewerEvictedEvent::session_id>("session_id", R::Required)};
  return make_spec<ViewerEvictedEvent>("ViewerEvictedEvent", f);
}

const RecordSpec& record_spec(std::type_identity<NetDialReq>) {
  static const FieldSpec f[] = {
      field<&NetDialReq::addr>("addr", R::Required),
      field<&NetDialReq::op_id>("op_id", R::Optional, W::OmitWhenNone),
  };
  return make_spec<NetDialReq>("NetDialReq", f);
}

const RecordSpec& record_spec(std::type_identity<PairJoinReq>) {
  static const FieldSpec f[] = {
      field<&PairJoinReq::subnet>("subnet", R::Required),
      field<&PairJoinReq::code>("code", R::Required),
      field<&PairJoinReq::responder_addr>("responder_addr", R::Optional, W::OmitWhenNone),
  };
  return make_spec<PairJoinReq>("PairJoinReq", f);
}

const RecordSpec& record_spec(std::type_identity<NetStreamOpenReq>) {
  static const FieldSpec f[] = {
      field<&NetStreamOpenReq::conn_id>("conn_id", R::Required),
      field<&NetStreamOpenReq::op_id>("op_id", R::Optional, W::OmitWhenNone),
  };
  return make_spec<NetStreamOpenReq>("NetStreamOpenReq", f);
}

const RecordSpec& record_spec(std::type_identity<NetStreamSendReq>) {
  static const FieldSpec f[] = {
      field<&NetStreamSendReq::stream_id>("stream_id", R::Required),
      field<&NetStreamSendReq::data_b64>("data_b64", R::Required),
      field<&NetStreamSendReq::op_id>("op_id", R::Optional, W::OmitWhenNone),
      field<&NetStreamSendReq::finish>("finish", R::Defaulted),
  };
  return make_spec<NetStreamSendReq>("NetStreamSendReq", f);
}

const RecordSpec& record_spec(std::type_identity<NetStreamSubscribeReq>) {
  static const FieldSpec f[] = {
      field<&NetStreamSubscribeReq::stream_id>("stream_id", R::Required),
      field<&NetStreamSubscribeReq::from_seq>("from_seq", R::Required),
  };
  return make_spec<NetStreamSubscribeReq>("NetStreamSubscribeReq", f);
}

const RecordSpec& record_spec(std::type_identity<NetPresenceSubscribeReq>) {
  static const FieldSpec f[] = {field<&NetPresenceSubscribeReq::from_seq>("from_seq", R::Required)};
  return make_spec<NetPresenceSubscribeReq>("NetPresenceSubscribeReq", f);
}

const RecordSpec& record_spec(std::type_identity<NetStatusReply>) {
  // Only `enabled` has to be there, so {"enabled":false} alone is a full reply.
  static const FieldSpec f[] = {
      field<&NetStatusReply::enabled>("enabled", R::Required),
      field<&NetStatusReply::node_id_hex>("node_id_hex", R::Optional, W::OmitWhenNone),
      field<&NetStatusReply::addr>("addr", R::Defaulted),
      field<&NetStatusReply::conn_count>("conn_count", R::Defaulted),
  };
  return make_spec<NetStatusReply>("NetStatusReply", f);
}

const RecordSpec& record_spec(std::type_identity<NetDialed>) {
  // `remote_addr` is a raw JSON value, carried as it is and not interpreted here; a reply without
  // it still decodes.
  static const FieldSpec f[] = {
      field<&NetDialed::conn_id>("conn_id", R::Required),
      field<&NetDialed::remote_id_hex>("remote_id_hex", R::Required),
      field<&NetDialed::op_id>("op_id", R::Optional, W::OmitWhenNone),
      field<&NetDialed::applied_now>("applied_now", R::Defaulted),
      field<&NetDialed::remote_addr>("remote_addr", R::Defaulted),
  };
  return make_spec<NetDialed>("NetDialed", f);
}

const RecordSpec& record_spec(std::type_identity<NetStreamOpened>) {
  static const FieldSpec f[] = {
      field<&NetStreamOpened::stream_id>("stream_id", R::Required),
      field<&NetStreamOpened::conn_id>("conn_id", R::Required),
      field<&NetStreamOpened::op_id>("op_id", R::Optional, W::OmitWhenNone),
      field<&NetStreamOpened::applied_now>("applied_now", R::Defaulted),
  };
  return make_spec<NetStreamOpened>("NetStreamOpened", f);
}

const RecordSpec& record_spec(std::type_identity<NetSent>) {
  // `op_id` is Required, unlike in NetDialed and NetStreamOpened, so a NetSent without it fails to
  // decode.
  static const FieldSpec f[] = {
      field<&NetSent::stream_id>("stream_id", R::Required),
      field<&NetSent::op_id>("op_id", R::Required),
      field<&NetSent::applied_now>("applied_now", R::Defaulted),
  };
  return make_spec<NetSent>("NetSent", f);
}

const RecordSpec& record_spec(std::type_identity<NetStreamInfo>) {
  static const FieldSpec f[] = {
      field<&NetStreamInfo::stream_id>("stream_id", R::Required),
      field<&NetStreamInfo::conn_id>("conn_id", R::Required),
      field<&NetStreamInfo::remote_id_hex>("remote_id_hex", R::Required),
      field<&NetStreamInfo::next_seq>("next_seq", R::Required),
      field<&NetStreamInfo::finished>("finished", R::Defaulted),
      field<&NetStreamInfo::initiated_locally>("initiated_locally", R::Defaulted),
  };
  return make_spec<NetStreamInfo>("NetStreamInfo", f);
}

const RecordSpec& record_spec(std::type_identity<NetStreamsReply>) {
  static const FieldSpec f[] = {field<&NetStreamsReply::streams>("streams", R::Defaulted)};
  return make_spec<NetStreamsReply>("NetStreamsReply", f);
}

const RecordSpec& record_spec(std::type_identity<PairJoinReply>) {
  // The member has a trailing underscore because `class` is a C++ keyword; the key on the wire is
  // plain "class".
  static const FieldSpec f[] = {
      field<&PairJoinReply::ok>("ok", R::Required),
      field<&PairJoinReply::class_>("class", R::Optional, W::OmitWhenNone),
      field<&PairJoinReply::retry_after_secs>("retry_after_secs", R::Optional, W::OmitWhenNone),
      field<&PairJoinReply::detail>("detail", R::Defaulted),
  };
  return make_spec<PairJoinReply>("PairJoinReply", f);
}

const RecordSpec& record_spec(std::type_identity<NetStreamData>) {
  static const FieldSpec f[] = {
      field<&NetStreamData::stream_id>("stream_id", R::Required),
      field<&NetStreamData::seq>("seq", R::Required),
      field<&NetStreamData::data_b64>("data_b64", R::Required),
  };
  return make_spec<NetStreamData>("NetStreamData", f);
}

const RecordSpec& record_spec(std::type_identity<NetStreamEof>) {
  static const FieldSpec f[] = {
      field<&NetStreamEof::stream_id>("stream_id", R::Required),
      field<&NetStreamEof::next_seq>("next_seq", R::Required),
  };
  return make_spec<NetStreamEof>("NetStreamEof", f);
}

const RecordSpec& record_spec(std::type_identity<NetPresenceEvent>) {
  // This `kind` is a key inside the payload and separate from the envelope's own kind, which is
  // "net-presence-event" for each of these events.
  static const FieldSpec f[] = {
      field<&NetPresenceEvent::seq>("seq", R::Required),
      field<&NetPresenceEvent::kind>("kind", R::Required),
      field<&NetPresenceEvent::conn_id>("conn_id", R::Required),
      field<&NetPresenceEvent::remote_id_hex>("remote_id_hex", R::Required),
  };
  return make_spec<NetPresenceEvent>("NetPresenceEvent", f);
}

// ---- checks --------------------------------------------------------------------------------

Status check_texts(const SpawnReq& request) {
  // The envelope encoder replaces invalid UTF-8 instead of failing, so an unchecked path or
  // argument would arrive silently altered and name something other than what was asked for. The
  // error names the field but does not repeat its bytes. Fields are tested in a fixed order and
  // the first bad one is reported: with bad `args` and bad `env`, the message says "args".
  auto refuse = [](std::string_view field) {
    return fail(ErrorKind::InvalidInput, fmt::format("SpawnReq {} is not valid UTF-8", field));
  };
  if (!is_valid_utf8(request.program)) return refuse("program");
  for (const auto& arg : request.args) {
    if (!is_valid_utf8(arg)) return refuse("args");
  }
  if (!is_valid_utf8(request.endpoint)) return refuse("endpoint");
  if (request.cwd && !is_valid_utf8(*request.cwd)) return refuse("cwd");
  // Names and values are both texts on the wire, so either one being invalid refuses the request,
  // under the same field name.
  for (const auto& [name, value] : request.env) {
    if (!is_valid_utf8(name) || !is_valid_utf8(value)) return refuse("env");
  }
  if (request.translation_binary && !is_valid_utf8(*request.translation_binary)) {
    return refuse("translation_binary");
  }
  return {};
}

// ---- builders ------------------------------------------------------------------------------

Envelope output_envelope(std::uint64_t session_id, std::uint64_t seq,
                         std::span<const std::byte> bytes) {
  // The record is filled by position, and `session_id` and `seq` have the same type, so swapping
  // them would still compile. The same holds for the other builders below that pass neighbouring
  // ids or sizes.
  return record_envelope(OutputEvent{session_id, seq, encode_b64(bytes)});
}

Envelope size_envelope(std::uint64_t session_id, std::uint16_t rows, std::uint16_t cols) {
  return record_envelope(SizeEvent{session_id, rows, cols});
}

Envelope displaced_envelope(std::uint64_t session_id, std::string_view by) {
  return record_envelope(DisplacedEvent{session_id, std::string(by)});
}

Envelope viewer_evicted_envelope(std::uint64_t session_id) {
  return record_envelope(ViewerEvictedEvent{session_id});
}

// The outcome's `by` reaches the wire only for the busy_controlled role; the codec at the end of
// this file leaves it out for the others.
Envelope subscribed_envelope(std::uint64_t session_id, SubscribeOutcome outcome) {
  return record_envelope(SubscribedReply{session_id, std::move(outcome)});
}

Envelope applied_envelope(std::uint64_t session_id, std::uint64_t op_id, bool applied_now) {
  return record_envelope(AppliedEvent{session_id, op_id, applied_now});
}

Envelope endpoint_injected_envelope(std::string endpoint, bool delivered) {
  return record_envelope(EndpointInjected{std::move(endpoint), delivered});
}

Envelope error_envelope(std::string_view message) {
  return record_envelope(ErrorEvent{std::string(message)});
}

// An empty `code` is passed on as none rather than replaced by a number, so the receiver can tell
// it from an exit with code 0.
Envelope exit_envelope(std::uint64_t session_id, std::optional<std::int32_t> code) {
  return record_envelope(ExitEvent{session_id, code});
}

Envelope net_dialed_envelope(std::uint64_t conn_id, std::string remote_id_hex,
                             std::optional<std::uint64_t> op_id, bool applied_now,
                             Json remote_addr) {
  // The initializers follow the member order of NetDialed, with the two owned values moved in.
  return record_envelope(
      NetDialed{conn_id, std::move(remote_id_hex), op_id, applied_now, std::move(remote_addr)});
}

Envelope net_stream_data_envelope(std::uint64_t stream_id, std::uint64_t seq,
                                  std::span<const std::byte> bytes) {
  // `seq` must be one higher than the stream's previous chunk: the client drops a lower number as
  // a repeat and reports a higher one as a gap.
  return record_envelope(NetStreamData{stream_id, seq, encode_b64(bytes)});
}

Envelope net_stream_eof_envelope(std::uint64_t stream_id, std::uint64_t next_seq) {
  return record_envelope(NetStreamEof{stream_id, next_seq});
}

Envelope net_presence_envelope(const NetPresenceEvent& event) {
  return record_envelope(event);
}

// ---- the output frame ------------------------------------------------------------------------

namespace {
// The envelope's keys and the event's, in their written order: the bytes `encode_envelope`
// gives for an output envelope.
constexpr std::string_view kOutputHead =
    R"({"protocol_version":1,"kind":"output","payload":{"session_id":)";
// These pieces are literal text, also matched byte for byte by `decode_canonical_output`; a frame
// that differs falls back to the general parser. The version digit in `kOutputHead` is literal as
// well and has to change together with PROTOCOL_VERSION.
constexpr std::string_view kOutputSeq = R"(,"seq":)";
// Opens the quote that `kOutputTail` closes. The Base64 text between them needs no JSON escaping,
// which is why it can be written raw.
constexpr std::string_view kOutputData = R"(,"data_b64":")";
constexpr std::string_view kOutputTail = R"("}})";

// Must agree with the digits `put_decimal` writes, since the frame size rests on it. Zero counts
// as one digit; 1234 is divided down to 123, 12 and 1, giving 4.
std::size_t decimal_length(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 10) v /= 10, ++n;
  return n;
}

// Copies without a terminator or a bounds check and returns the place for the next piece, so calls
// can be chained; the caller provides the room.
char* put_text(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// The largest 64-bit value, 18446744073709551615, has 20 digits, so the conversion cannot run out
// of range and its error code is not looked at.
char* put_decimal(char* out, std::uint64_t v) {
  return std::to_chars(out, out + 20, v).ptr;
}
}  // namespace

// Adds up exactly the pieces `write_output_frame` writes, so a change to one needs the same change
// in the other. For session 7, seq 12 and 3 bytes: 4 header, 62 head, 1 digit, 7, 2 digits, 13, 4
// Base64 characters and 3 for the tail make 96.
std::size_t output_frame_size(std::uint64_t session_id, std::uint64_t seq, std::size_t byte_count) {
  return 4 + kOutputHead.size() + decimal_length(session_id) + kOutputSeq.size() +
         decimal_length(seq) + kOutputData.size() + b64_encoded_size(byte_count) +
         kOutputTail.size();
}

// `out` must have room for `output_frame_size` bytes computed from the same arguments. The size
// limit is not tested here, so a caller has to keep the body within MAX_FRAME_LEN beforehand, as
// `append_output_frame` does.
void write_output_frame(char* out, std::uint64_t session_id, std::uint64_t seq,
                        std::span<const std::byte> bytes) {
  const std::size_t size = output_frame_size(session_id, seq, bytes.size());
  // The length counts the body without its own 4 bytes: a frame of 96 bytes announces 92.
  put_frame_length(std::span<std::byte, 4>(reinterpret_cast<std::byte*>(out), 4),
                   static_cast<std::uint32_t>(size - 4));
  char* p = out + 4;
  p = put_text(p, kOutputHead);
  p = put_decimal(p, session_id);
  p = put_text(p, kOutputSeq);
  p = put_decimal(p, seq);
  p = put_text(p, kOutputData);
  // Encodes straight into the frame, which spares a temporary string for the Base64 text.
  p = encode_b64_to(p, bytes);
  put_text(p, kOutputTail);
}

Status append_output_frame(std::string& out, std::uint64_t session_id, std::uint64_t seq,
                           std::span<const std::byte> bytes) {
  const std::size_t size = output_frame_size(session_id, seq, bytes.size());
  // The size is known before anything is written, so a refusal leaves `out` untouched and needs no
  // rollback, unlike `append_frame`. A body of exactly MAX_FRAME_LEN is still accepted.
  if (size - 4 > MAX_FRAME_LEN) return std::unexpected(frame_too_large(size - 4));
  const std::size_t start = out.size();
  out.resize(start + size);
  // The pointer is taken after the resize, which may have moved the buffer. What `out` held before
  // `start` stays in front, so several frames can be gathered in one string.
  write_output_frame(out.data() + start, session_id, seq, bytes);
  return {};
}

}  // namespace vyr::proto

// ---- codecs of the two records without a plain field table ------------------------------------

namespace vyr {

using proto::AttachIntent;
using proto::SubscribedReply;
using proto::SubscribeOutcome;
using proto::SubscribeRole;

JsonResult<AttachIntent> JsonCodec<AttachIntent>::decode(Json& value) {
  auto index = read_unit_variant(value, proto::kAttachIntentNames);
  if (!index) return std::unexpected(std::move(index.error()));
  // The index is the name's position in the table, which is also the enumerator's value.
  return static_cast<AttachIntent>(*index);
}

Json JsonCodec<AttachIntent>::encode(AttachIntent intent) {
  return Json(proto::kAttachIntentNames[static_cast<int>(intent)]);
}

namespace {

// Takes a role either by name or by its index in the table, so "busy_controlled" and 2 give the
// same result. Names are compared exactly, including case.
JsonResult<SubscribeRole> read_subscribe_role(const Json& value) {
  const std::span<const std::string_view> names = proto::kSubscribeRoleNames;
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return static_cast<SubscribeRole>(i);
    }
    return std::unexpected(unknown_variant(name, names));
  }
  std::optional<std::uint64_t> index;
  if (value.is_number_unsigned()) index = value.get<std::uint64_t>();
  // In nlohmann's JSON `is_number_integer` is true for unsigned numbers too, so they are excluded
  // here, having been handled above. What remains is a signed value, accepted when it is not
  // negative.
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() >= 0) {
    index = static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  // Negative numbers end up here together with fractions, booleans, null and containers: -1 is
  // reported as a wrong type, not as an index out of range.
  if (!index) return std::unexpected(invalid_type(value, "variant identifier"));
  // Tested before the cast, because `subscribe_role_name` later uses the value as an unchecked
  // index. 3 is the last one accepted.
  if (*index >= names.size()) {
    return std::unexpected(invalid_value(value, "variant index 0 <= i < 4"));
  }
  return static_cast<SubscribeRole>(*index);
}

}  // namespace

// Object form only: the outcome's keys share the object with `session_id`.
JsonResult<SubscribedReply> JsonCodec<SubscribedReply>::decode(Json& value) {
  if (!value.is_object()) {
    return std::unexpected(invalid_type(value, struct_expected("SubscribedReply")));
  }
  SubscribedReply reply;
  bool has_session = false;
  // Keys may come in any order and `by` matters only once the role is known, so the loop just
  // remembers where both values are. The pointers stay valid because the object is not changed
  // meanwhile.
  Json* role = nullptr;
  Json* by = nullptr;
  // Other keys are skipped. A malformed `session_id` ends the decoding at once, so it is reported
  // ahead of a missing role.
  for (auto& [key, item] : value.get_ref<Json::object_t&>()) {
    if (key == "session_id") {
      auto id = JsonCodec<std::uint64_t>::decode(item);
      if (!id) return std::unexpected(std::move(id.error()));
      reply.session_id = *id;
      has_session = true;
    } else if (key == "role") {
      role = &item;
    } else if (key == "by") {
      by = &item;
    }
  }
  if (!has_session) return std::unexpected(missing_field("session_id"));
  if (role == nullptr) return std::unexpected(missing_field("role"));
  auto variant = read_subscribe_role(*role);
  if (!variant) return std::unexpected(std::move(variant.error()));
  reply.outcome.role = *variant;
  // Only this role needs `by`. For the others the key is not even looked at:
  // {"session_id":7,"role":"viewer","by":5} decodes, with the outcome's `by` left at its default,
  // although 5 is no text.
  if (*variant == SubscribeRole::BusyControlled) {
    if (by == nullptr) return std::unexpected(missing_field("by"));
    auto text = JsonCodec<std::string>::decode(*by);
    if (!text) return std::unexpected(std::move(text.error()));
    reply.outcome.by = std::move(*text);
  }
  return reply;
}

// Mirrors the decoder with a flat object: session 7 held by "x" becomes
// {"session_id":7,"role":"busy_controlled","by":"x"}.
Json JsonCodec<SubscribedReply>::encode(const SubscribedReply& reply) {
  Json out = Json::object();
  // Appending to the underlying container skips the search for an existing key that the map's own
  // insertion makes. It is therefore up to this code to add each key just once, in the order
  // wanted on the wire.
  auto& entries = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
  entries.emplace_back("session_id", reply.session_id);
  entries.emplace_back("role", proto::subscribe_role_name(reply.outcome.role));
  if (reply.outcome.role == SubscribeRole::BusyControlled) {
    entries.emplace_back("by", reply.outcome.by);
  }
  return out;
}

}  // namespace vyr
