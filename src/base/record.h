// Records read from and written to JSON through one table of their fields.
//
//   struct Point {
//     std::uint16_t x = 0;
//     std::vector<std::string> tags;        // defaulted: stays empty when absent
//     std::optional<std::string> label;     // optional: none when absent or null
//   };
//   const vyr::RecordSpec& record_spec(std::type_identity<Point>) {  // found by ADL
//     static const vyr::FieldSpec fields[] = {
//         vyr::field<&Point::x>("x", vyr::FieldRead::Required),
//         vyr::field<&Point::tags>("tags", vyr::FieldRead::Defaulted),
//         vyr::field<&Point::label>("label", vyr::FieldRead::Optional,
//                                   vyr::FieldWrite::OmitWhenNone),
//     };
//     static const vyr::RecordSpec layout{"Point", fields};
//     return layout;
//   }
//   vyr::JsonResult<Point> p = vyr::read_record<Point>(std::move(value));
//   vyr::Json object = vyr::write_record(*p);
//
// Reading accepts an object (keys in any order, unknown keys skipped unread, the first bad
// value reported, then the first missing required field in declaration order) or an array
// of the fields in declaration order (trailing defaulted and optional fields may be left
// off). An absent defaulted field keeps the record's own default member value; a present
// null is never the default, except for optional fields and free-form `Json` fields.
// Writing gives an object with the keys in declaration order.
//
// Field types: std::uint16_t, std::uint32_t, std::uint64_t, std::int32_t, std::int64_t,
// bool, std::string, std::vector<T>, std::map<std::string, T>, Json (free-form, held
// unchanged), std::optional<T>, nested records, and any type given a `JsonCodec`
// specialisation (enumerations, tagged unions).
//
// Every failure is a `JsonError` whose message is one of the texts built below; they reach
// clients verbatim, so they are fixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.h"

namespace vyr {

// ---- error texts -------------------------------------------------------------------------

// The description of a value met: "null", "boolean `true`", "integer `-1`",
// "floating point `24.0`", "string \"x\"", "sequence", "map".
std::string describe_json(const Json& value);
// `text` as a double-quoted literal: backslash before an inner quote or backslash, \n \r \t
// \0, and \u{hex} for every other character that is not printable (controls, format
// characters, separators other than the plain space, private use, unassigned).
std::string quote_text(std::string_view text);

JsonError invalid_type(const Json& value, std::string_view expected);
JsonError invalid_value(const Json& value, std::string_view expected);
JsonError invalid_length(std::size_t length, std::string_view expected);
JsonError missing_field(std::string_view name);
// "unknown variant `x`, expected one of `a`, `b`, `c`".
JsonError unknown_variant(std::string_view name, std::span<const std::string_view> variants);

// "struct <name>" and "struct <name> with <n> elements" (" element" for one).
std::string struct_expected(std::string_view record_name);
std::string struct_length_expected(std::string_view record_name, std::size_t field_count);
inline constexpr std::string_view kFewerElements = "fewer elements in array";

// Reads an enumeration without data: its name as a string, or an object with that name as
// its single key and null as its value. Gives the variant's index in `names`.
// `expected_other` describes the accepted forms for any other JSON type ("string or map").
JsonResult<std::size_t> read_unit_variant(const Json& value,
                                          std::span<const std::string_view> names,
                                          std::string_view expected_other = "string or map");

// ---- field tables ------------------------------------------------------------------------

enum class FieldRead {
  Required,   // absent is an error
  Defaulted,  // absent keeps the record's default member value
  Optional,   // absent or null is none (for std::optional fields)
};

enum class FieldWrite {
  Always,         // an empty optional is written as null
  OmitWhenNone,   // an empty optional is left out
  OmitWhenEmpty,  // an empty list or map is left out
};

struct FieldSpec {
  std::string_view name;
  FieldRead read;
  FieldWrite write;
  JsonResult<void> (*decode)(Json& value, void* record);
  Json (*encode)(const void* record);
  bool (*is_empty)(const void* record);  // none, or an empty container
};

struct RecordSpec {
  std::string_view name;
  std::span<const FieldSpec> fields;
};

// The engine under `read_record` / `write_record`; `record` points at the record type the
// layout was built for. Reading may move texts out of `value`.
JsonResult<void> read_fields(Json& value, const RecordSpec& layout, void* record);
Json write_fields(const RecordSpec& layout, const void* record);

template <class T>
concept Record = requires {
  { record_spec(std::type_identity<T>{}) } -> std::same_as<const RecordSpec&>;
};

template <class T>
struct JsonCodec;

template <Record R>
JsonResult<R> read_record(Json value) {
  R record{};
  if (auto read = read_fields(value, record_spec(std::type_identity<R>{}), &record); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return record;
}

template <Record R>
Json write_record(const R& record) {
  return write_fields(record_spec(std::type_identity<R>{}), &record);
}

// ---- codecs of the field types -------------------------------------------------------------

namespace detail {
JsonResult<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max,
                                        std::string_view expected);
JsonResult<std::int64_t> read_signed(const Json& value, std::int64_t min, std::int64_t max,
                                     std::string_view expected);
inline constexpr std::string_view kExpectBool = "a boolean";
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectSequence = "a sequence";
inline constexpr std::string_view kExpectMap = "a map";

template <class T>
struct IntName;
template <>
struct IntName<std::uint16_t> {
  static constexpr std::string_view value = "u16";
};
template <>
struct IntName<std::uint32_t> {
  static constexpr std::string_view value = "u32";
};
template <>
struct IntName<std::uint64_t> {
  static constexpr std::string_view value = "u64";
};
template <>
struct IntName<std::int32_t> {
  static constexpr std::string_view value = "i32";
};
template <>
struct IntName<std::int64_t> {
  static constexpr std::string_view value = "i64";
};
}  // namespace detail

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct JsonCodec<T> {
  static JsonResult<T> decode(Json& value) {
    constexpr auto name = detail::IntName<T>::value;
    if constexpr (std::is_unsigned_v<T>) {
      auto read = detail::read_unsigned(value, std::numeric_limits<T>::max(), name);
      if (!read) return std::unexpected(std::move(read.error()));
      return static_cast<T>(*read);
    } else {
      auto read = detail::read_signed(value, std::numeric_limits<T>::min(),
                                      std::numeric_limits<T>::max(), name);
      if (!read) return std::unexpected(std::move(read.error()));
      return static_cast<T>(*read);
    }
  }
  static Json encode(const T& value) { return Json(value); }
};

template <>
struct JsonCodec<bool> {
  static JsonResult<bool> decode(Json& value) {
    if (!value.is_boolean()) return std::unexpected(invalid_type(value, detail::kExpectBool));
    return value.get<bool>();
  }
  static Json encode(bool value) { return Json(value); }
};

template <>
struct JsonCodec<std::string> {
  static JsonResult<std::string> decode(Json& value) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, detail::kExpectString));
    return std::move(value.get_ref<std::string&>());
  }
  static Json encode(const std::string& value) { return Json(value); }
};

template <>
struct JsonCodec<Json> {
  static JsonResult<Json> decode(Json& value) { return std::move(value); }
  static Json encode(const Json& value) { return value; }
};

template <class T>
struct JsonCodec<std::optional<T>> {
  static JsonResult<std::optional<T>> decode(Json& value) {
    if (value.is_null()) return std::optional<T>();
    auto inner = JsonCodec<T>::decode(value);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return std::optional<T>(std::move(*inner));
  }
  static Json encode(const std::optional<T>& value) {
    return value ? JsonCodec<T>::encode(*value) : Json(nullptr);
  }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static JsonResult<std::vector<T>> decode(Json& value) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, detail::kExpectSequence));
    std::vector<T> out;
    auto& items = value.get_ref<Json::array_t&>();
    out.reserve(items.size());
    for (Json& item : items) {
      auto element = JsonCodec<T>::decode(item);
      if (!element) return std::unexpected(std::move(element.error()));
      out.push_back(std::move(*element));
    }
    return out;
  }
  static Json encode(const std::vector<T>& value) {
    Json out = Json::array();
    for (const T& item : value) out.push_back(JsonCodec<T>::encode(item));
    return out;
  }
};

// Maps are written in ascending byte order of their keys (std::map's order).
template <class T>
struct JsonCodec<std::map<std::string, T>> {
  static JsonResult<std::map<std::string, T>> decode(Json& value) {
    if (!value.is_object()) return std::unexpected(invalid_type(value, detail::kExpectMap));
    std::map<std::string, T> out;
    for (auto& [key, item] : value.get_ref<Json::object_t&>()) {
      auto element = JsonCodec<T>::decode(item);
      if (!element) return std::unexpected(std::move(element.error()));
      out.insert_or_assign(key, std::move(*element));
    }
    return out;
  }
  static Json encode(const std::map<std::string, T>& value) {
    Json out = Json::object();
    for (const auto& [key, item] : value) out[key] = JsonCodec<T>::encode(item);
    return out;
  }
};

template <Record R>
struct JsonCodec<R> {
  static JsonResult<R> decode(Json& value) {
    R record{};
    if (auto read = read_fields(value, record_spec(std::type_identity<R>{}), &record); !read) {
      return std::unexpected(std::move(read.error()));
    }
    return record;
  }
  static Json encode(const R& value) { return write_record(value); }
};

namespace detail {
template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using record = R;
  using type = T;
};

template <class T>
bool is_empty_value(const T& value) {
  if constexpr (requires { value.has_value(); }) {
    return !value.has_value();
  } else if constexpr (requires { value.empty(); }) {
    return value.empty();
  } else {
    return false;
  }
}
}  // namespace detail

// One row of a field table, for the data member `Member`.
template <auto Member>
FieldSpec field(std::string_view name, FieldRead read, FieldWrite write = FieldWrite::Always) {
  using R = typename detail::MemberOf<decltype(Member)>::record;
  using T = typename detail::MemberOf<decltype(Member)>::type;
  return FieldSpec{
      name,
      read,
      write,
      [](Json& value, void* record) -> JsonResult<void> {
        auto decoded = JsonCodec<T>::decode(value);
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        static_cast<R*>(record)->*Member = std::move(*decoded);
        return {};
      },
      [](const void* record) -> Json {
        return JsonCodec<T>::encode(static_cast<const R*>(record)->*Member);
      },
      [](const void* record) -> bool {
        return detail::is_empty_value(static_cast<const R*>(record)->*Member);
      },
  };
}

}  // namespace vyr
