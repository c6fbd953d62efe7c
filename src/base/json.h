// JSON values and the one parser every reader of outside text uses.
//
//   vyr::JsonResult<vyr::Json> value = vyr::parse_json(text);
//   if (!value) report(value.error().message);
//   std::string compact = value->dump();   // no spaces, keys in insertion order
//   std::string indented = value->dump(2); // the store files' form
//
// `Json` keeps object keys in insertion order. `parse_json` differs from nlohmann's own
// `parse` on purpose:
// - nesting deeper than `kMaxJsonDepth` arrays and objects fails with "recursion limit
//   exceeded" (a peer must not make us build an arbitrarily deep tree);
// - a leading byte-order mark is refused, not skipped;
// - the literal -0 becomes the floating-point -0.0 (a signed integer cannot hold it), and
//   integers beyond the 64-bit ranges become floating point as well; a number too large for
//   a double is refused rather than turned into infinity (which would be written as null);
// - a key repeated inside one object keeps one entry, holding the last value, at the place
//   of its first occurrence;
// - building an object of n keys costs O(n), not the O(n²) of the ordered map's linear
//   lookup: large objects get a hash index while they are being parsed.
// Writing a `Json` holding text that is not UTF-8 throws; every text that enters a value
// from outside is validated first (parsed text always is).
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vyr {

using Json = nlohmann::ordered_json;

// What went wrong reading JSON text or a record from a value: a text for people (and for
// clients, which receive it inside error events).
struct JsonError {
  std::string message;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

inline std::unexpected<JsonError> json_fail(std::string message) {
  return std::unexpected(JsonError{std::move(message)});
}

// Nesting allowed: the outermost array or object is level 1.
inline constexpr std::size_t kMaxJsonDepth = 127;

// Value texts at least this long, of printable ASCII with nothing escaped (Base64 above
// all: every paste, every stream send), are copied out of the JSON text whole instead of
// being read a character at a time.
inline constexpr std::size_t kLiftTextsFrom = 128;

struct JsonParseOptions {
  // Keys of the outermost object that may appear only once; a repeat fails with
  // "duplicate field `<key>`" instead of replacing the earlier value.
  std::span<const std::string_view> unique_top_keys;
  // Where lifting starts (SIZE_MAX: never). The value and every refusal are the same
  // wherever it starts; the bound only moves the work.
  std::size_t lift_texts_from = kLiftTextsFrom;
};

// Parses exactly one JSON value; whitespace may follow it, nothing else.
JsonResult<Json> parse_json(std::string_view text, JsonParseOptions options = {});

}  // namespace vyr
