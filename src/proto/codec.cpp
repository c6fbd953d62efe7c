#include "proto/codec.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include "base/unicode.h"

namespace vyr::proto {

namespace {

constexpr std::string_view kEnvelopeKeys[] = {"protocol_version", "kind", "payload"};

// Writes `value` compactly, byte for byte as nlohmann's `dump()` would (with invalid UTF-8
// replaced rather than thrown on). Texts without anything to escape, which is nearly every
// text and every Base64 chunk, are copied whole instead of going through the general escaper
// one character at a time.
void append_with_serializer(std::string& out, const Json& value) {
  nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                            nlohmann::detail::error_handler_t::replace);
  writer.dump(value, /*pretty_print=*/false, /*ensure_ascii=*/false, /*indent_step=*/0);
}

bool needs_escaping(std::string_view text) {
  bool ascii = true;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '"' || c == '\\' || c == 0x7f) return true;
    if (c >= 0x80) ascii = false;
  }
  return !ascii && !is_valid_utf8(text);
}

void append_text(std::string& out, const std::string& text) {
  if (needs_escaping(text)) {
    append_with_serializer(out, Json(text));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

template <class Int>
void append_integer(std::string& out, Int value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void append_json(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_text(out, key);
        out += ':';
        append_json(out, item);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        append_json(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      append_text(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::number_unsigned:
      append_integer(out, value.get<std::uint64_t>());
      return;
    case Json::value_t::number_integer:
      append_integer(out, value.get<std::int64_t>());
      return;
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    default:
      append_with_serializer(out, value);
      return;
  }
}

// Takes a decimal number in the JSON integer form (no sign, no leading zero) off the front
// of `text`; none when there is none or it passes `max`.
std::optional<std::uint64_t> take_number(std::string_view& text, std::uint64_t max) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  if (text[0] == '0' && text.size() > 1 && text[1] >= '0' && text[1] <= '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || value > max) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

bool take(std::string_view& text, std::string_view expected) {
  if (!text.starts_with(expected)) return false;
  text.remove_prefix(expected.size());
  return true;
}

bool is_b64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

// The "output" event exactly as our own writers frame it, read without the general parser:
// output is the one kind a client reads at volume, mostly in chunks of a few KiB, and the
// general parser's fixed cost per frame (its scan, its events, the tree and the record
// read) is about a third of such a chunk's decoding (1 KiB: 2.9 µs this way, 4.3 µs the
// general way). Anything that is not exactly this form (other spacing, escapes, key order,
// numbers out of range) is left to the general path, which gives the same result for this
// form.
std::optional<Envelope> decode_canonical_output(std::string_view body) {
  if (!take(body, R"({"protocol_version":)")) return std::nullopt;
  auto version = take_number(body, UINT32_MAX);
  if (!version || !take(body, R"(,"kind":"output","payload":{"session_id":)")) return std::nullopt;
  auto session_id = take_number(body, UINT64_MAX);
  if (!session_id || !take(body, R"(,"seq":)")) return std::nullopt;
  auto seq = take_number(body, UINT64_MAX);
  if (!seq || !take(body, R"(,"data_b64":")")) return std::nullopt;
  constexpr std::string_view kTail = R"("}})";
  if (!body.ends_with(kTail)) return std::nullopt;
  const std::string_view data = body.substr(0, body.size() - kTail.size());
  if (!std::ranges::all_of(data, is_b64_char)) return std::nullopt;
  Json payload = Json::object();
  auto& entries = static_cast<Json::object_t::Container&>(payload.get_ref<Json::object_t&>());
  entries.reserve(3);
  entries.emplace_back("session_id", *session_id);
  entries.emplace_back("seq", *seq);
  entries.emplace_back("data_b64", std::string(data));
  return Envelope{static_cast<std::uint32_t>(*version), "output", std::move(payload)};
}

}  // namespace

const RecordSpec& record_spec(std::type_identity<Envelope>) {
  static const FieldSpec fields[] = {
      field<&Envelope::protocol_version>(kEnvelopeKeys[0], FieldRead::Required),
      field<&Envelope::kind>(kEnvelopeKeys[1], FieldRead::Required),
      field<&Envelope::payload>(kEnvelopeKeys[2], FieldRead::Defaulted),
  };
  static const RecordSpec layout{"Envelope", fields};
  return layout;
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
  if (auto output = decode_canonical_output(body)) return std::move(*output);
  auto value = parse_json(body, JsonParseOptions{kEnvelopeKeys});
  if (!value) return std::unexpected(std::move(value.error()));
  return read_record<Envelope>(std::move(*value));
}

}  // namespace vyr::proto
