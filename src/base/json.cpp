#include "base/json.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace vyr {

namespace {

constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Objects up to this many keys are searched linearly; a larger one gets a hash index.
// Most payloads are small records, which then cost no extra allocation at all.
constexpr std::size_t kIndexFrom = 8;

using ObjectEntries = Json::object_t::Container;

// Where each key of one large object sits in its entry list: open addressing over entry
// positions, so indexing a key allocates nothing and growing rehashes stored hashes without
// touching the key texts.
class KeyIndex {
 public:
  bool built() const { return !slots_.empty(); }

  void build(const ObjectEntries& entries) {
    slots_.assign(std::bit_ceil(4 * entries.size() + 16), Slot{});
    for (std::size_t i = 0; i < entries.size(); ++i) insert(i, hash_of(entries[i].first));
  }

  static std::size_t hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }

  std::optional<std::size_t> find(const ObjectEntries& entries, std::string_view key,
                                  std::size_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.position == 0) return std::nullopt;
      if (slot.hash == static_cast<std::uint32_t>(hash) &&
          entries[slot.position - 1].first == key) {
        return slot.position - 1;
      }
    }
  }

  void insert(std::size_t position, std::size_t hash) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    place(Slot{static_cast<std::uint32_t>(position + 1), static_cast<std::uint32_t>(hash)}, hash);
    ++used_;
  }

 private:
  struct Slot {
    std::uint32_t position = 0;  // entry position + 1; 0 marks an empty slot
    std::uint32_t hash = 0;      // the low bits of the key's hash
  };

  void place(Slot slot, std::size_t hash) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i].position != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, Slot{});
    for (const Slot& slot : old) {
      if (slot.position != 0) place(slot, slot.hash);
    }
  }

  std::vector<Slot> slots_;  // a power of two in size, at most half full
  std::size_t used_ = 0;
};

// A value text taken out of the JSON text before parsing: the parser reads "" in its place.
struct LiftedText {
  std::size_t ordinal;    // among the value texts, in the order the parser meets them
  std::string_view text;  // within the original JSON text
};

constexpr bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The value texts worth lifting, in order; none when the JSON text is not what it seems.
// Every quote met outside a text opens one, as it does for the parser, so for any text
// that parses these are exactly its value texts; for one that does not, the parse of the
// lifted text fails too, and at the same place or later (the two agree up to the first
// lifted text, and a lifted text holds nothing the parser would refuse).
std::vector<LiftedText> find_liftable(std::string_view text, std::size_t lift_from) {
  std::vector<LiftedText> found;
  std::size_t ordinal = 0;
  for (std::size_t at = 0;;) {
    const std::size_t open = text.find('"', at);
    if (open == std::string_view::npos) return found;
    bool plain = true;
    std::size_t close = open + 1;
    for (;; ++close) {
      if (close >= text.size()) return {};  // no end: the parser will say so
      const auto c = static_cast<unsigned char>(text[close]);
      if (c == '"') break;
      if (c == '\\') {
        plain = false;
        ++close;  // whatever is escaped cannot end the text
      } else if (c < 0x20 || c > 0x7e) {
        plain = false;
      }
    }
    std::size_t next = close + 1;
    while (next < text.size() && is_json_space(text[next])) ++next;
    const bool is_key = next < text.size() && text[next] == ':';
    if (!is_key) {
      const std::size_t length = close - open - 1;
      if (plain && length >= lift_from) found.push_back({ordinal, text.substr(open + 1, length)});
      ++ordinal;
    }
    at = close + 1;
  }
}

// `text` with every lifted text emptied.
std::string without_lifted(std::string_view text, std::span<const LiftedText> lifted) {
  std::string out;
  std::size_t kept_bytes = text.size();
  for (const LiftedText& l : lifted) kept_bytes -= l.text.size();
  out.reserve(kept_bytes);
  const char* at = text.data();
  for (const LiftedText& l : lifted) {
    out.append(at, l.text.data());
    at = l.text.data() + l.text.size();
  }
  out.append(at, text.data() + text.size());
  return out;
}

// Builds the tree from the parser's events. Every container being filled is on `open_`;
// a pointer into a parent stays valid because a parent never grows while a child is open.
class TreeBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  TreeBuilder(const JsonParseOptions& options, std::span<const LiftedText> lifted)
      : options_(options), lifted_(lifted) {}

  bool null() { return put(Json(nullptr)) != nullptr; }
  bool boolean(bool value) { return put(Json(value)) != nullptr; }
  // The lexer gives every literal without a minus sign as unsigned, so a signed zero can
  // only come from "-0".
  bool number_integer(number_integer_t value) {
    if (value == 0) return put(Json(-0.0)) != nullptr;
    return put(Json(value)) != nullptr;
  }
  bool number_unsigned(number_unsigned_t value) { return put(Json(value)) != nullptr; }
  bool number_float(number_float_t value, const string_t&) {
    if (!std::isfinite(value)) return fail("number out of range");
    return put(Json(value)) != nullptr;
  }
  bool string(string_t& value) {
    const std::size_t ordinal = value_texts_++;
    if (!lifted_.empty() && lifted_.front().ordinal == ordinal) {
      value.assign(lifted_.front().text);
      lifted_ = lifted_.subspan(1);
    }
    return put(Json(std::move(value))) != nullptr;
  }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    Open& top = open_.back();
    auto& entries = static_cast<ObjectEntries&>(top.value->get_ref<Json::object_t&>());
    const std::size_t hash = top.index.built() ? KeyIndex::hash_of(name) : 0;
    std::optional<std::size_t> found = find(top, entries, name, hash);
    if (found) {
      if (open_.size() == 1 && is_unique_top_key(name)) {
        return fail(fmt::format("duplicate field `{}`", name));
      }
      // The last value wins, at the first key's place.
      pending_ = &entries[*found].second;
      return true;
    }
    if (top.index.built()) {
      top.index.insert(entries.size(), hash);
    } else if (entries.size() + 1 == kIndexFrom) {
      top.index.build(entries);
      top.index.insert(entries.size(), KeyIndex::hash_of(name));
    }
    entries.emplace_back(std::move(name), nullptr);
    pending_ = &entries.back().second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    // nlohmann prefixes its messages with "[json.exception.parse_error.101] "; the rest is
    // the readable part.
    std::string_view text = error.what();
    if (auto end = text.find("] "); !text.empty() && text.front() == '[' && end != text.npos) {
      text.remove_prefix(end + 2);
    }
    if (!error_) error_ = std::string(text);
    return false;
  }

  std::optional<std::string>& error() { return error_; }
  Json& root() { return root_; }

 private:
  struct Open {
    Json* value;
    KeyIndex index;  // built once the object is large enough
  };

  static std::optional<std::size_t> find(const Open& top, const ObjectEntries& entries,
                                         const std::string& name, std::size_t hash) {
    if (top.index.built()) return top.index.find(entries, name, hash);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].first == name) return i;
    }
    return std::nullopt;
  }

  bool is_unique_top_key(std::string_view name) const {
    return std::ranges::find(options_.unique_top_keys, name) != options_.unique_top_keys.end();
  }

  // Places a finished value where the parser is: the root, the open array's end, or the
  // slot of the open object's last key.
  Json* put(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& top = *open_.back().value;
    if (top.is_array()) {
      auto& items = top.get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    *pending_ = std::move(value);
    return pending_;
  }

  bool open(Json&& empty) {
    if (open_.size() >= kMaxJsonDepth) return fail(std::string(kRecursionLimit));
    Json* slot = put(std::move(empty));
    open_.push_back(Open{slot, KeyIndex{}});
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  bool fail(std::string message) {
    if (!error_) error_ = std::move(message);
    return false;
  }

  const JsonParseOptions& options_;
  std::span<const LiftedText> lifted_;  // those still to come
  std::size_t value_texts_ = 0;         // value texts met so far
  Json root_;
  std::vector<Open> open_;
  Json* pending_ = nullptr;
  std::optional<std::string> error_;
};

JsonResult<Json> parse_whole(std::string_view text, const JsonParseOptions& options,
                             std::span<const LiftedText> lifted) {
  TreeBuilder builder(options, lifted);
  const char* first = text.data();
  const char* last = text.data() + text.size();
  bool ok = Json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) {
    return json_fail(builder.error().value_or("invalid JSON text"));
  }
  return std::move(builder.root());
}

}  // namespace

JsonResult<Json> parse_json(std::string_view text, JsonParseOptions options) {
  if (text.starts_with(kByteOrderMark)) {
    return json_fail("byte-order mark not allowed at the start of JSON text");
  }
  // nlohmann's lexer takes a NUL byte for the end of the input and accepts whatever follows
  // it; no JSON text holds one (inside a string it must be escaped).
  if (auto nul = text.find('\0'); nul != text.npos) {
    return json_fail(fmt::format("NUL byte in JSON text at offset {}", nul));
  }
  std::vector<LiftedText> lifted;
  if (text.size() >= options.lift_texts_from) lifted = find_liftable(text, options.lift_texts_from);
  if (lifted.empty()) return parse_whole(text, options, {});
  auto value = parse_whole(without_lifted(text, lifted), options, lifted);
  // A refusal is told about the text as it came, positions and all.
  if (!value) return parse_whole(text, options, {});
  return value;
}

}  // namespace vyr
