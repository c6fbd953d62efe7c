#include "store/store_json.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "store/atomic.h"

namespace vyr::store {

namespace {

bool is_record(const KeyRule* rule) {
  return rule != nullptr && !rule->fields.empty();
}

// Follows the parser's events and fails on a defined key seen twice in one object. The
// main parse has already checked syntax and depth, so this pass only looks at keys.
class RepeatFinder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit RepeatFinder(const KeyRule* root) : root_(root) {}

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(number_integer_t) { return scalar(); }
  bool number_unsigned(number_unsigned_t) { return scalar(); }
  bool number_float(number_float_t, const string_t&) { return scalar(); }
  bool string(string_t&) { return scalar(); }
  bool binary(binary_t&) { return scalar(); }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    Frame& top = frames_.back();
    top.next_rule = nullptr;
    if (!is_record(top.rule)) return true;
    for (const KeyRuleField& f : top.rule->fields) {
      if (f.name != name) continue;
      for (const std::string& seen : top.seen) {
        if (seen == name) {
          repeated_ = name;
          return false;
        }
      }
      top.seen.push_back(name);
      top.next_rule = f.value;
      break;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  const std::optional<std::string>& repeated() const { return repeated_; }

 private:
  struct Frame {
    const KeyRule* rule;
    bool is_object;
    std::size_t position = 0;            // array form: the index of the next element
    const KeyRule* next_rule = nullptr;  // object form: the rule of the current key's value
    std::vector<std::string> seen;
  };

  // The rule of the value that starts now, decided by where it sits.
  const KeyRule* rule_here() {
    if (frames_.empty()) return root_;
    Frame& top = frames_.back();
    if (top.is_object) return top.next_rule;
    std::size_t at = top.position++;
    if (top.rule == nullptr) return nullptr;
    if (is_record(top.rule)) {
      return at < top.rule->fields.size() ? top.rule->fields[at].value : nullptr;
    }
    return top.rule->element;
  }

  bool scalar() {
    (void)rule_here();
    return true;
  }
  bool open(bool is_object) {
    const KeyRule* rule = rule_here();
    frames_.push_back(Frame{rule, is_object});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }

  const KeyRule* root_;
  std::vector<Frame> frames_;
  std::optional<std::string> repeated_;
};

// A file (not a folder or a device: those are no store's to move) that is there but will
// not load.
bool is_unreadable_file(const Path& path, const std::function<bool(std::string_view)>& parses) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  auto current = read_text_file(path);
  return current ? !parses(*current) : current.error().kind != ErrorKind::NotFound;
}

// The first name among "<name>.unreadable", "<name>.unreadable.1", ... that nothing holds.
// A name whose state cannot be learnt is an error rather than a guess: guessing "free"
// could replace an earlier copy. Every save of a store file in this process holds
// `identity_store_lock()`, so the name found free is still free at the rename.
Result<Path> free_aside_path(const Path& path) {
  Path first = path;
  first += kUnreadableSuffix;
  for (std::uint64_t number = 0;; ++number) {
    Path candidate = first;
    if (number > 0) candidate += fmt::format(kUnreadableNumberFormat, number);
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(candidate, ec);
    if (status.type() == std::filesystem::file_type::not_found) return candidate;
    if (ec) return fail(ErrorKind::Other, fmt::format("{}: {}", candidate.string(), ec.message()));
  }
}

}  // namespace

RecordKeyRule::RecordKeyRule(const RecordSpec& layout, std::initializer_list<KeyRuleField> nested) {
  fields_.reserve(layout.fields.size());
  for (const FieldSpec& field : layout.fields) fields_.push_back(KeyRuleField{field.name});
  for (const KeyRuleField& checked : nested) {
    auto it = std::find_if(fields_.begin(), fields_.end(),
                           [&](const KeyRuleField& f) { return f.name == checked.name; });
    if (it == fields_.end()) {
      throw std::logic_error(fmt::format("{} has no field {}", layout.name, checked.name));
    }
    it->value = checked.value;
  }
  rule_ = KeyRule{fields_};
}

JsonResult<Json> parse_with_rule(std::string_view text, const KeyRule& rule) {
  auto value = parse_json(text);
  if (!value) return value;
  RepeatFinder finder(&rule);
  const char* first = text.data();
  const char* last = text.data() + text.size();
  (void)Json::sax_parse(first, last, &finder, nlohmann::json::input_format_t::json,
                        /*strict=*/true, /*ignore_comments=*/false);
  if (finder.repeated()) return json_fail(fmt::format("duplicate field `{}`", *finder.repeated()));
  return value;
}

JsonResult<std::string> json_text(const Json& value, std::optional<int> indent) {
  try {
    return value.dump(indent.value_or(-1));
  } catch (const nlohmann::json::exception& error) {
    return json_fail(error.what());
  }
}

Status save_store_file(const Path& path, std::string_view text,
                       const std::function<bool(std::string_view)>& parses) {
  if (Path parent = path.parent_path(); !parent.empty()) {
    if (auto made = create_dir_all(parent, Access::Private); !made) return made;
  }
  if (is_unreadable_file(path, parses)) {
    auto free = free_aside_path(path);
    if (!free) return std::unexpected(std::move(free.error()));
    const Path& aside = *free;
    if (auto moved = rename_replacing(path, aside); !moved) {
      // Keeping the old bytes matters more than saving the new ones.
      return std::unexpected(std::move(moved.error().error));
    }
    std::fputs(fmt::format("STORE_UNREADABLE: {} could not be read; moved it to {}\n",
                           path.string(), aside.string())
                   .c_str(),
               stderr);
  }
  return atomic_write(path, text, Access::Private);
}

}  // namespace vyr::store
