/*
 * Client side of a framed message stream: requests go out as envelopes, and incoming envelopes
 * come back as typed events. connect opens the stream and sends the hello before a client exists.
 * next_event reads an envelope and passes it to decode_event, which picks a handler by kind; a
 * handler may answer with nothing, and then the next envelope is read. Output, stream data and
 * presence are checked against sequence counts held in the client. spawn reads through the same
 * next_event and records the session that kill later needs.
 */
#include "proto/brain.h"

#include <limits>

#include <fmt/format.h>

#include "proto/base64.h"
#include "proto/frame.h"
#include "proto/transport.h"

namespace vyr::proto {

namespace {

// Consumes the payload, so the envelope's payload must not be used after the call. A record that
// does not decode becomes an InvalidData error with the decoder's message.
template <class R>
Result<R> decode_as(Json& payload) {
  auto record = decode_payload<R>(std::move(payload));
  if (!record) return fail(ErrorKind::InvalidData, std::move(record.error().message));
  return std::move(*record);
}

Result<std::vector<std::byte>> decode_chunk(std::string_view data_b64) {
  auto bytes = decode_b64(data_b64);
  if (!bytes) return fail(ErrorKind::InvalidData, std::move(bytes.error().message));
  return std::move(*bytes);
}

}  // namespace

Result<BrainClient> BrainClient::connect(std::string_view name, std::uint64_t n) {
  auto stream = connect_stream(name);
  if (!stream) return std::unexpected(std::move(stream.error()));
  if (auto sent = send_hello(*stream, Role::Brain); !sent) {
    return std::unexpected(std::move(sent.error()));  // the stream closes as it goes
  }
  return BrainClient(std::move(*stream), n);
}

Status BrainClient::send(std::string_view kind, Json payload) {
  return write_ipc_frame(stream_, Envelope::make(kind, std::move(payload)));
}

Result<Spawned> BrainClient::spawn(const SpawnReq& request) {
  // Texts are checked before anything is written, so a rejected request sends nothing.
  if (auto texts = check_texts(request); !texts) return std::unexpected(std::move(texts.error()));
  if (auto sent = send(kind::kSpawn, encode_payload(request)); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  // Other events that arrive before the answer are discarded, yet those with sequence numbers have
  // already moved their counts on. The first BrokerError ends the wait, whatever request it
  // belongs to, as nothing here matches it to this one.
  for (;;) {
    auto event = next_event();
    if (!event) return std::unexpected(std::move(event.error()));
    if (auto* spawned = std::get_if<Spawned>(&*event)) {
      // Set only on success, so a failed spawn leaves the earlier active session in place. The id
      // is read before the record is moved out.
      active_session_ = spawned->session_id;
      return std::move(*spawned);
    }
    if (auto* error = std::get_if<BrokerError>(&*event)) {
      return fail(ErrorKind::Other, std::move(error->message));
    }
  }
}

// Returns once the request is written: no reply is read here, and the active session stays set.
Status BrainClient::kill() {
  auto session = active_session();
  if (!session) return std::unexpected(std::move(session.error()));
  return send(kind::kKill, encode_payload(KillReq{*session}));
}

Result<std::uint64_t> BrainClient::active_session() const {
  if (!active_session_) return fail(ErrorKind::NotFound, std::string(kNoActiveSession));
  return *active_session_;
}

Result<Envelope> BrainClient::read_envelope() {
  return read_ipc_frame(stream_);
}

// decode_event has two layers: an error ends the call, while an empty optional means a repeated
// event was dropped and the loop reads on. The call therefore returns only with an event or an
// error.
Result<BrainEvent> BrainClient::next_event() {
  for (;;) {
    auto envelope = read_envelope();
    if (!envelope) return std::unexpected(std::move(envelope.error()));
    auto event = decode_event(std::move(*envelope));
    if (!event) return std::unexpected(std::move(event.error()));
    if (*event) return std::move(**event);
  }
}

BrainClient::Decoded BrainClient::decode_event(Envelope envelope) {
  using Handler = Decoded (BrainClient::*)(Envelope&);
  struct Entry {
    std::string_view kind;
    Handler handler;
  };
  // A kind listed here must decode as its record, or next_event fails. Kinds with a plain record
  // share plain_event; the other handlers check sequence numbers, decode base64 or change the
  // type.
  static constexpr Entry kEntries[] = {
      {kind::kOutput, &BrainClient::output_event},
      {kind::kSpawned, &BrainClient::plain_event<Spawned>},
      {kind::kExit, &BrainClient::plain_event<ExitEvent>},
      {kind::kSubscribed, &BrainClient::plain_event<SubscribedReply>},
      {kind::kSize, &BrainClient::plain_event<SizeEvent>},
      {kind::kDisplaced, &BrainClient::plain_event<DisplacedEvent>},
      {kind::kViewerEvicted, &BrainClient::plain_event<ViewerEvictedEvent>},
      {kind::kApplied, &BrainClient::plain_event<AppliedEvent>},
      {kind::kNetStatusReply, &BrainClient::plain_event<NetStatusReply>},
      {kind::kNetDialed, &BrainClient::plain_event<NetDialed>},
      {kind::kNetStreamOpened, &BrainClient::plain_event<NetStreamOpened>},
      {kind::kNetSent, &BrainClient::plain_event<NetSent>},
      {kind::kNetStreamsReply, &BrainClient::plain_event<NetStreamsReply>},
      {kind::kSessionsReply, &BrainClient::plain_event<SessionsReply>},
      {kind::kPairJoined, &BrainClient::plain_event<PairJoinReply>},
      {kind::kNetStreamData, &BrainClient::stream_event},
      {kind::kNetStreamEof, &BrainClient::plain_event<NetStreamEof>},
      {kind::kNetPresenceEvent, &BrainClient::presence_event},
      {kind::kError, &BrainClient::error_event},
  };
  for (const Entry& entry : kEntries) {
    if (entry.kind == envelope.kind) return (this->*entry.handler)(envelope);
  }
  // An unlisted kind is no error: the caller gets the whole envelope. Its payload is still intact,
  // because only the handlers move from it.
  return BrainEvent(std::move(envelope));
}

template <class R>
BrainClient::Decoded BrainClient::plain_event(Envelope& envelope) {
  auto record = decode_as<R>(envelope.payload);
  if (!record) return std::unexpected(std::move(record.error()));
  return BrainEvent(std::move(*record));
}

// A reported error is delivered as an ordinary event, not as a failed Result, so next_event
// callers must look for BrokerError themselves; spawn does this and turns it into a failure.
BrainClient::Decoded BrainClient::error_event(Envelope& envelope) {
  auto record = decode_as<ErrorEvent>(envelope.payload);
  if (!record) return std::unexpected(std::move(record.error()));
  return BrainEvent(BrokerError{std::move(record->message)});
}

// Judges a number against the next one expected and moves the count only on Accept. With 5
// expected, 4 is dropped as already seen, 7 is a gap and leaves 5 expected, and 5 is accepted and
// makes it 6.
BrainClient::SeqVerdict BrainClient::check_seq(Count& count, std::uint64_t seq) {
  if (!count.next) return SeqVerdict::Gap;
  if (seq < *count.next) return SeqVerdict::Drop;
  if (seq > *count.next) return SeqVerdict::Gap;
  // Adding one to the largest value would wrap to 0 and let old numbers in again. An empty `next`
  // instead means the count is used up, and each later number is a gap.
  if (seq == std::numeric_limits<std::uint64_t>::max()) {
    count.next.reset();
  } else {
    count.next = seq + 1;
  }
  return SeqVerdict::Accept;
}

std::string BrainClient::wanted(const Count& count) {
  // With the count used up, the number wanted is 2 to the power 64, which does not fit the type
  // and so is written as text.
  return count.next ? std::to_string(*count.next) : std::string("18446744073709551616");
}

BrainClient::Decoded BrainClient::output_event(Envelope& envelope) {
  auto event = decode_as<OutputEvent>(envelope.payload);
  if (!event) return std::unexpected(std::move(event.error()));
  // The check comes before the base64 is decoded, so a repeated chunk is dropped without its data
  // being looked at. An accepted chunk has used up its number even if its data then fails to
  // decode.
  switch (check_seq(output_seq_, event->seq)) {
    case SeqVerdict::Drop:
      return std::nullopt;
    case SeqVerdict::Gap:
      return fail(ErrorKind::InvalidData,
                  fmt::format("output gap: got seq {} want {}", event->seq, wanted(output_seq_)));
    case SeqVerdict::Accept:
      break;
  }
  auto bytes = decode_chunk(event->data_b64);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return BrainEvent(OutputChunk{event->session_id, event->seq, std::move(*bytes)});
}

BrainClient::Decoded BrainClient::stream_event(Envelope& envelope) {
  auto event = decode_as<NetStreamData>(envelope.payload);
  if (!event) return std::unexpected(std::move(event.error()));
  // The first chunk seen on a stream is accepted whatever its number.
  Count& count = stream_seqs_.try_emplace(event->stream_id, Count{event->seq}).first->second;
  // Each stream id has its own count, so a gap on one stream does not disturb the numbers expected
  // on another. The first chunk matches the count just made from it; if it was 9, then 10 is
  // wanted next.
  switch (check_seq(count, event->seq)) {
    case SeqVerdict::Drop:
      return std::nullopt;
    case SeqVerdict::Gap:
      return fail(ErrorKind::InvalidData, fmt::format("stream {} gap: got seq {} want {}",
                                                      event->stream_id, event->seq, wanted(count)));
    case SeqVerdict::Accept:
      break;
  }
  auto bytes = decode_chunk(event->data_b64);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return BrainEvent(StreamChunk{event->stream_id, event->seq, std::move(*bytes)});
}

BrainClient::Decoded BrainClient::presence_event(Envelope& envelope) {
  auto event = decode_as<NetPresenceEvent>(envelope.payload);
  if (!event) return std::unexpected(std::move(event.error()));
  // The first presence event sets the starting point and so passes the check below. One count
  // serves all presence events of this client, unlike the counts per stream.
  if (!presence_seq_) presence_seq_ = Count{event->seq};
  switch (check_seq(*presence_seq_, event->seq)) {
    case SeqVerdict::Drop:
      return std::nullopt;
    case SeqVerdict::Gap:
      return fail(ErrorKind::InvalidData, fmt::format("presence gap: got seq {} want {}",
                                                      event->seq, wanted(*presence_seq_)));
    case SeqVerdict::Accept:
      break;
  }
  return BrainEvent(std::move(*event));
}

}  // namespace vyr::proto
