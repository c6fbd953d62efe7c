#include "proto/codec.h"

#include <array>

namespace vyr::proto {

namespace {

constexpr std::string_view kEnvelopeKeys[] = {"protocol_version", "kind", "payload"};

void append_json(std::string& out, const Json& value) {
  nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                            nlohmann::detail::error_handler_t::replace);
  writer.dump(value, /*pretty_print=*/false, /*ensure_ascii=*/false, /*indent_step=*/0);
}

}  // namespace

const RecordSpec& record_spec(std::type_identity<Envelope>) {
  static const FieldSpec fields[] = {
      field<&Envelope::protocol_version>(kEnvelopeKeys[0], FieldRead::Required),
      field<&Envelope::kind>(kEnvelopeKeys[1], FieldRead::Required),
      field<&Envelope::payload>(kEnvelopeKeys[2], FieldRead::Defaulted),
  };
  static const RecordSpec spec{"Envelope", fields};
  return spec;
}

void append_envelope(std::string& out, const Envelope& envelope) {
  out += R"({"protocol_version":)";
  out += std::to_string(envelope.protocol_version);
  out += R"(,"kind":)";
  append_json(out, Json(envelope.kind));
  out += R"(,"payload":)";
  append_json(out, envelope.payload);
  out += '}';
}

std::string encode_envelope(const Envelope& envelope) {
  std::string out;
  append_envelope(out, envelope);
  return out;
}

JsonResult<Envelope> decode_envelope(std::string_view body) {
  auto value = parse_json(body, JsonParseOptions{kEnvelopeKeys});
  if (!value) return std::unexpected(std::move(value.error()));
  return read_record<Envelope>(std::move(*value));
}

}  // namespace vyr::proto
