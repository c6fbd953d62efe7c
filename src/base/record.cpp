/*
 * Reads and writes JSON by walking a table of field rows, and builds the error texts those reads
 * return. A read tests the JSON type first, then hands each matching value to its row's decode
 * function, which can come back here for nested records and integer bounds. The first failure ends
 * the read and travels up unchanged, so no path to the failing field is added. Writing follows the
 * same table through encode. No state is kept between calls.
 */
#include "base/record.h"

#include <fmt/format.h>

#include "base/unicode.h"

namespace vyr {

namespace {

using ObjectEntries = Json::object_t::Container;

// The shortest text that reads back to the same number, with ".0" when it would otherwise
// look like an integer.
std::string float_text(double value) {
  std::string text = fmt::format("{}", value);
  // 24.0 formats as "24" and becomes "24.0"; the "n" leaves "inf" and "nan" alone, and the "e"
  // leaves exponent forms such as "1e+30" alone.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

void append_code_point_escape(std::string& out, char32_t code) {
  fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(code));
}

}  // namespace

std::string quote_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Each `continue` here belongs to the for loop, so an escaped byte skips the decoding below.
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    auto decoded = decode_utf8_front(text.substr(i));
    if (!decoded) {
      // Not UTF-8: the byte goes through as it is.
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (is_printable(decoded->code)) {
      out.append(text.substr(i, decoded->length));
    } else {
      append_code_point_escape(out, decoded->code);
    }
    // The loop's own ++i supplies the last step: a three-byte character at 4 adds 2 here, and the
    // next pass starts at 7.
    i += decoded->length - 1;
  }
  out.push_back('"');
  return out;
}

std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Json::value_t::string:
      return "string " + quote_text(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  // Reached by a discarded value, the one type that breaks out of the switch.
  return "unit";
}

JsonError invalid_type(const Json& value, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe_json(value), expected)};
}

JsonError invalid_value(const Json& value, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", describe_json(value), expected)};
}

JsonError invalid_length(std::size_t length, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", length, expected)};
}

JsonError missing_field(std::string_view name) {
  return {fmt::format("missing field `{}`", name)};
}

JsonError unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  std::string message = fmt::format("unknown variant `{}`, expected ", name);
  if (variants.empty()) {
    message += "no variants";
    return {std::move(message)};
  }
  message += "one of ";
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i != 0) message += ", ";
    fmt::format_to(std::back_inserter(message), "`{}`", variants[i]);
  }
  return {std::move(message)};
}

std::string struct_expected(std::string_view record_name) {
  return fmt::format("struct {}", record_name);
}

std::string struct_length_expected(std::string_view record_name, std::size_t field_count) {
  return fmt::format("struct {} with {} element{}", record_name, field_count,
                     field_count == 1 ? "" : "s");
}

// With names `a` and `b`, both "b" and {"b": null} give 1, while {"b": 2} fails with "invalid
// type: integer `2`, expected unit".
JsonResult<std::size_t> read_unit_variant(const Json& value,
                                          std::span<const std::string_view> names,
                                          std::string_view expected_other) {
  auto index_of = [&](std::string_view name) -> JsonResult<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::unexpected(unknown_variant(name, names));
  };
  if (value.is_string()) return index_of(value.get_ref<const std::string&>());
  if (value.is_object()) {
    const auto& entries = value.get_ref<const Json::object_t&>();
    // An empty object fails here too, which keeps the begin() below valid.
    if (entries.size() != 1) return std::unexpected(invalid_value(value, "map with a single key"));
    const auto& [name, inner] = *entries.begin();
    auto index = index_of(name);  // the name is checked before its value
    if (!index) return index;
    if (!inner.is_null()) return std::unexpected(invalid_type(inner, "unit"));
    return index;
  }
  return std::unexpected(invalid_type(value, expected_other));
}

namespace detail {

JsonResult<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max,
                                        std::string_view expected) {
  // This test must come first: is_number_integer is also true for unsigned storage, and a value
  // above the int64 maximum would turn negative in the branch below.
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > max) return std::unexpected(invalid_value(value, expected));
    return n;
  }
  if (value.is_number_integer()) {  // signed storage; negative from text, either from code
    auto n = value.get<std::int64_t>();
    // The sign is tested before the cast, since -1 would become the largest uint64 and pass when
    // `max` is that large.
    if (n < 0 || static_cast<std::uint64_t>(n) > max) {
      return std::unexpected(invalid_value(value, expected));
    }
    return static_cast<std::uint64_t>(n);
  }
  return std::unexpected(invalid_type(value, expected));
}

JsonResult<std::int64_t> read_signed(const Json& value, std::int64_t min, std::int64_t max,
                                     std::string_view expected) {
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    // Compared as unsigned so that 2^63 and above are refused rather than wrapped to negative;
    // this relies on `max` not being negative.
    if (n > static_cast<std::uint64_t>(max)) return std::unexpected(invalid_value(value, expected));
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n < min || n > max) return std::unexpected(invalid_value(value, expected));
    return n;
  }
  return std::unexpected(invalid_type(value, expected));
}

}  // namespace detail

// On failure `record` may be partly filled and `value` partly moved from, so neither should be
// used afterwards.
JsonResult<void> read_fields(Json& value, const RecordSpec& layout, void* record) {
  const auto fields = layout.fields;
  if (value.is_object()) {
    // Which fields were present; records are far smaller than 64 fields.
    std::uint64_t present = 0;
    for (auto& [key, item] : value.get_ref<Json::object_t&>()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != key) continue;
        if (auto read = fields[i].decode(item, record); !read) return read;
        // Bit i stands for row i, so rows 0 and 2 give 5. A row index of 64 would make the shift
        // undefined, which limits the table to 64 rows.
        present |= std::uint64_t{1} << i;
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // An absent field of another kind is simply not touched, and so keeps what `record` held on
      // entry.
      if (fields[i].read == FieldRead::Required && (present & (std::uint64_t{1} << i)) == 0) {
        return std::unexpected(missing_field(fields[i].name));
      }
    }
    return {};
  }
  if (value.is_array()) {
    auto& items = value.get_ref<Json::array_t&>();
    // Walks the rows rather than the items so that missing ones are noticed: two required fields
    // and one item stop at i = 1 with "invalid length 1".
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < items.size()) {
        if (auto read = fields[i].decode(items[i], record); !read) return read;
      } else if (fields[i].read == FieldRead::Required) {
        return std::unexpected(
            invalid_length(i, struct_length_expected(layout.name, fields.size())));
      }
    }
    // Checked after decoding, so a bad element is reported ahead of a surplus one.
    if (items.size() > fields.size()) {
      return std::unexpected(invalid_length(items.size(), kFewerElements));
    }
    return {};
  }
  return std::unexpected(invalid_type(value, struct_expected(layout.name)));
}

Json write_fields(const RecordSpec& layout, const void* record) {
  Json out = Json::object();
  // The object type derives from a vector of key and value pairs; going through that base gives a
  // plain append, which keeps the table's order.
  auto& entries = static_cast<ObjectEntries&>(out.get_ref<Json::object_t&>());
  entries.reserve(layout.fields.size());
  for (const FieldSpec& f : layout.fields) {
    // Both omit modes share one test, as is_empty already depends on the member's type; a number
    // or bool is never empty and so is always written.
    if (f.write != FieldWrite::Always && f.is_empty(record)) continue;
    // Field names are unique within a record, so the map's own key search is not needed.
    entries.emplace_back(std::string(f.name), f.encode(record));
  }
  return out;
}

}  // namespace vyr
