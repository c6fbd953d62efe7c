// The envelope: every message on the broker pipe, in either direction, is one envelope in
// one frame (see frame.h). Its kind names the message; its payload is the message's record
// as a JSON value (see msg.h), which this layer never looks into.
//
//   Envelope e = Envelope::make("spawn", write_record(request));
//   std::string body = encode_envelope(e);           // {"protocol_version":1,"kind":...}
//   JsonResult<Envelope> back = decode_envelope(body);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json.h"
#include "base/record.h"

namespace vyr::proto {

// Written into every envelope and hello this side builds. Never compared on receipt,
// except in the hello's own record (transport.h).
inline constexpr std::uint32_t PROTOCOL_VERSION = 1;

struct Envelope {
  std::uint32_t protocol_version = PROTOCOL_VERSION;
  std::string kind;
  Json payload;

  // The envelope every sender builds: version 1, the kind copied, the payload moved in.
  static Envelope make(std::string_view kind, Json payload) {
    return Envelope{PROTOCOL_VERSION, std::string(kind), std::move(payload)};
  }
  // A deep copy, for fanning one event out to several clients.
  Envelope clone() const { return *this; }

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

const RecordSpec& record_spec(std::type_identity<Envelope>);

// The compact JSON body: keys protocol_version, kind, payload in that order, the payload's
// keys in their insertion order. Never fails: text that is not UTF-8 (which no record lets
// in) would be written with replacement characters rather than end the writer's thread.
std::string encode_envelope(const Envelope& envelope);
// Appends the body to `out` (which may already hold, say, a frame header).
void append_envelope(std::string& out, const Envelope& envelope);

// One envelope from a frame body: an object (any key order, other keys skipped, a repeated
// protocol_version, kind or payload refused, payload null when absent) or an array of
// version, kind and optionally payload. Nothing but whitespace may follow it.
JsonResult<Envelope> decode_envelope(std::string_view body);

}  // namespace vyr::proto
