// Outside JSON text through the one parser. Whatever parses nests no deeper than the limit
// (and only text nested past it is refused for depth) and comes back unchanged from its own
// compact text; the parse that refuses repeated top-level keys agrees with the plain one
// everywhere else; lifting plain texts out before the parse changes no value and no refusal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/unicode.h"
#include "check.h"

namespace {

// The deepest bracket nesting of the text, strings skipped: for text that parses, the
// depth of the value it holds.
std::size_t bracket_depth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// The nesting of a value tree, walked without recursion.
std::size_t value_depth(const vyr::Json& root) {
  std::vector<std::pair<const vyr::Json*, std::size_t>> todo{{&root, 0}};
  std::size_t deepest = 0;
  while (!todo.empty()) {
    auto [value, above] = todo.back();
    todo.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, above + 1);
    for (const vyr::Json& item : *value) todo.emplace_back(&item, above + 1);
  }
  return deepest;
}

constexpr std::string_view kUniqueKeys[] = {"kind", "a"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = vyr::parse_json(text);
  auto strict = vyr::parse_json(text, vyr::JsonParseOptions{kUniqueKeys});
  auto lifted = vyr::parse_json(text, vyr::JsonParseOptions{{}, 1});
  auto whole = vyr::parse_json(text, vyr::JsonParseOptions{{}, SIZE_MAX});
  vyr::fuzz::check(lifted.has_value() == whole.has_value(), "lifting texts changes no verdict");
  if (whole) {
    vyr::fuzz::check(*lifted == *whole && lifted->dump() == whole->dump(),
                     "lifting texts changes no value");
  } else {
    vyr::fuzz::check(lifted.error().message == whole.error().message,
                     "lifting texts changes no refusal");
  }
  if (!value) {
    vyr::fuzz::check(!value.error().message.empty(), "a refusal says why");
    vyr::fuzz::check(value.error().message != "recursion limit exceeded" ||
                         bracket_depth(text) > vyr::kMaxJsonDepth,
                     "the depth limit refuses only text nested past it");
    vyr::fuzz::check(!strict.has_value(), "the strict parse refuses what the plain one does");
    return 0;
  }
  vyr::fuzz::check(vyr::is_valid_utf8(text), "JSON text is UTF-8");
  vyr::fuzz::check(!vyr::parse_json(std::string(text) + "x").has_value(),
                   "nothing but whitespace may follow the value");
  // Every container of the text is built, even one a repeated key later replaces.
  vyr::fuzz::check(bracket_depth(text) <= vyr::kMaxJsonDepth, "the text nests within the limit");
  vyr::fuzz::check(value_depth(*value) <= bracket_depth(text), "the tree no deeper than the text");

  if (strict) {
    vyr::fuzz::check(*strict == *value && strict->dump() == value->dump(),
                     "the strict parse gives the plain one's value");
  } else {
    vyr::fuzz::check(value->is_object() && strict.error().message.starts_with("duplicate field `"),
                     "the strict parse only adds the repeated-key refusal");
  }

  const std::string compact = value->dump();
  auto again = vyr::parse_json(compact);
  vyr::fuzz::check(again.has_value(), "a value's own text parses");
  vyr::fuzz::check(*again == *value, "its own text gives the same value");
  vyr::fuzz::check(again->dump() == compact, "and the same text again");
  vyr::fuzz::check(vyr::parse_json(value->dump(2)).value_or(vyr::Json()) == *value,
                   "the indented text gives the same value");
  return 0;
}
