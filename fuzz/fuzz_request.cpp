// A client's request payload, as the broker reads it after the envelope: the first byte
// picks the record (the hello or one of the request kinds), the rest is the payload's JSON
// text. Every decoder gives a record or an error value with its text, never an exception;
// a record writes back to a payload that reads back to the same record; Base64 fields go
// on to the decoder the broker hands them to.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json.h"
#include "check.h"
#include "proto/base64.h"
#include "proto/msg.h"
#include "proto/transport.h"

namespace {

namespace proto = vyr::proto;

template <class R>
void check_record(const vyr::Json& payload) {
  auto request = proto::decode_request<R>(payload);
  if (!request) {
    const std::string prefix = proto::bad_payload_message(R::kKind, "");
    vyr::fuzz::check(request.error().starts_with(prefix) && request.error().size() > prefix.size(),
                     "a refused payload gives the kind's message with a reason");
    return;
  }
  if constexpr (requires { request->data_b64; }) {
    auto bytes = proto::decode_b64(request->data_b64);
    vyr::fuzz::check(bytes.has_value() || !bytes.error().message.empty(),
                     "a refused Base64 text says why");
  }
  if constexpr (std::is_same_v<R, proto::SpawnReq>) {
    vyr::fuzz::check(proto::check_texts(*request).has_value(), "parsed texts are UTF-8");
  }
  const vyr::Json written = proto::encode_payload(*request);
  auto text_back = vyr::parse_json(written.dump());
  vyr::fuzz::check(text_back.has_value(), "a record's payload text parses");
  auto back = proto::decode_request<R>(std::move(*text_back));
  vyr::fuzz::check(back.has_value() && *back == *request,
                   "a record's own payload reads back to the same record");
}

void check_hello(const vyr::Json& payload) {
  auto hello =
      proto::check_hello(proto::Envelope::make(proto::kHelloKind, payload), proto::Role::Brain);
  vyr::fuzz::check(hello.has_value() || !hello.error().message.empty(), "a refused hello says why");
  if (hello) {
    vyr::fuzz::check(hello->role == proto::Role::Brain &&
                         hello->protocol_version >= proto::MIN_SUPPORTED_VERSION,
                     "an accepted hello is a brain's of a supported version");
  }
}

using Decoder = void (*)(const vyr::Json&);
constexpr Decoder kDecoders[] = {
    check_hello,
    check_record<proto::SpawnReq>,
    check_record<proto::SubscribeReq>,
    check_record<proto::UnsubscribeReq>,
    check_record<proto::InputReq>,
    check_record<proto::ResizeReq>,
    check_record<proto::KillReq>,
    check_record<proto::NetDialReq>,
    check_record<proto::PairJoinReq>,
    check_record<proto::NetStreamOpenReq>,
    check_record<proto::NetStreamSendReq>,
    check_record<proto::EndpointInputReq>,
    check_record<proto::NetStreamSubscribeReq>,
    check_record<proto::NetPresenceSubscribeReq>,
};
constexpr std::size_t kDecoderCount = sizeof kDecoders / sizeof kDecoders[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto payload =
      vyr::parse_json(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (!payload) return 0;
  try {
    kDecoders[data[0] % kDecoderCount](*payload);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "exception: %s\n", error.what());
    vyr::fuzz::check(false, "no exception escapes a decoder");
  }
  return 0;
}
