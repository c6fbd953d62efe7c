// What the JSON store files share: strict parsing with the store's repeated-key rule,
// lenient loading, and saving that never silently destroys a file it could not read.
//
// The JSON layer keeps the last value of a repeated key. A store record is stricter: a key
// the record defines may appear only once in its object (an undefined key may repeat, and
// free-form values such as an address keep the layer's rule). `KeyRule` says, for each
// level of a document, which keys are defined there, so one pass over the text can find a
// repeat wherever it matters.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "base/json.h"
#include "base/record.h"
#include "store/atomic.h"
#include "store/nidet.h"

namespace vyr::store {

struct KeyRule;

struct KeyRuleField {
  std::string_view name;
  const KeyRule* value = nullptr;  // none: a value whose keys are not checked
};

// A record (its fields, in order: by name in object form, by position in array form),
// or a list (every element follows `element`).
struct KeyRule {
  std::span<const KeyRuleField> fields;
  const KeyRule* element = nullptr;
};

// The key rule of one record, made from its layout so that the two can never list
// different fields: every field of the layout, in order, where `nested` gives the rule of
// the fields whose own keys are checked too (a name there that the layout lacks is a
// broken invariant). Made once, as a function-local static, and never moved: the rule
// points into it.
class RecordKeyRule {
 public:
  explicit RecordKeyRule(const RecordSpec& layout, std::initializer_list<KeyRuleField> nested = {});
  RecordKeyRule(const RecordKeyRule&) = delete;
  RecordKeyRule& operator=(const RecordKeyRule&) = delete;

  const KeyRule& rule() const { return rule_; }

 private:
  std::vector<KeyRuleField> fields_;
  KeyRule rule_;
};

// Parses one JSON document and refuses a key repeated where `rule` defines it.
JsonResult<Json> parse_with_rule(std::string_view text, const KeyRule& rule);

// Turns a value into text (compact when `indent` is none); the writer's message when a
// text inside is not UTF-8.
JsonResult<std::string> json_text(const Json& value, std::optional<int> indent);

inline constexpr int kStoreIndent = 2;

// The name a file gets when a save must set it aside.
inline constexpr std::string_view kUnreadableSuffix = ".unreadable";
// What a later copy adds to that name while it is taken: "<name>.unreadable.1", then ".2"
// and so on. An earlier copy may hold the only trace of a seed, so it is never replaced,
// and the number says which came first.
inline constexpr std::string_view kUnreadableNumberFormat = ".{}";

// Replaces a store file with `text`. When the file there now cannot be read or parsed
// (`parses` says no), it is first renamed to the first free name of "<name>.unreadable",
// "<name>.unreadable.1", ... and one line naming it goes to standard error: a lenient load
// read it as empty, and overwriting it would lose whatever it held. New folders are private
// to the user and so is the file: a subnet seed is a secret.
Status save_store_file(const Path& path, std::string_view text,
                       const std::function<bool(std::string_view)>& parses);

// A store document from its text: the record, or why it is not one.
template <Record R>
JsonResult<R> parse_store(std::string_view text, const KeyRule& rule) {
  auto value = parse_with_rule(text, rule);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_record<R>(std::move(*value));
}

// The store in a file, or the empty store when the file is missing, unreadable, not
// UTF-8 or not a store document. Silent: a lenient load reports nothing.
template <Record R>
R load_store(const Path& path, const KeyRule& rule) {
  auto text = read_text_file(path);
  if (!text) return R{};
  auto store = parse_store<R>(*text, rule);
  return store ? std::move(*store) : R{};
}

// Writes the store indented (two spaces a level) through `save_store_file`. The JSON
// writer's failure comes back as an error of kind Other.
template <Record R>
Status save_store(const R& store, const Path& path, const KeyRule& rule) {
  auto text = json_text(write_record(store), kStoreIndent);
  if (!text) return fail(ErrorKind::Other, std::move(text.error().message));
  return save_store_file(path, *text, [&rule](std::string_view current) {
    return parse_store<R>(current, rule).has_value();
  });
}

}  // namespace vyr::store
