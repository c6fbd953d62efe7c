/*
 * Checks how records travel between JSON and C++ structs by way of field tables, along with the
 * number codecs, the text quoting and the name reader. Text goes through `parse_json` and then
 * `read_record`, and the resulting message is compared word for word, so a change of wording in
 * any of these layers shows up here. Writing goes the other way through `write_record`, with the
 * dump compared as a string, which also pins the order of keys. The three structs at the top serve
 * the record tests, while the later tests call the codecs directly.
 */
#include "base/record.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vyr::record_test {
namespace {

// Nested inside `Sample`, so that errors and defaults of a record within a list can be seen as
// well.
struct Inner {
  std::uint64_t id = 0;
  std::string name;
};

// The tag parameter selects the overload by record type without needing an object of it. The
// caller gets a reference, so the layout has to be a static.
const RecordSpec& record_spec(std::type_identity<Inner>) {
  static const FieldSpec fields[] = {
      field<&Inner::id>("id", FieldRead::Required),
      field<&Inner::name>("name", FieldRead::Defaulted),
  };
  static const RecordSpec layout{"Inner", fields};
  return layout;
}

// The initialisers here matter: a defaulted field whose key is absent keeps the value the struct
// gave it. `flag` starts as true so that a default taken from the bare type, which would be false,
// can be told apart.
struct Sample {
  std::string text;
  std::vector<std::string> list;
  std::uint16_t small = 0;
  bool flag = true;
  std::optional<std::uint64_t> maybe;
  std::map<std::string, std::string> env;
  Json any;
  std::vector<Inner> inner;
  std::optional<std::int32_t> code;
};

// The order of this table is visible outside: it sets the order of written keys and the positions
// in the array form. With `["t"]`, `text` takes place 0, `list` at place 1 may be left off, and
// the required `small` at place 2 is missing, hence "invalid length 2". `maybe` and `code` are
// both optional, but only `maybe` disappears when it is empty; `code` is written as null.
const RecordSpec& record_spec(std::type_identity<Sample>) {
  static const FieldSpec fields[] = {
      field<&Sample::text>("text", FieldRead::Required),
      field<&Sample::list>("list", FieldRead::Defaulted),
      field<&Sample::small>("small", FieldRead::Required),
      field<&Sample::flag>("flag", FieldRead::Defaulted),
      field<&Sample::maybe>("maybe", FieldRead::Optional, FieldWrite::OmitWhenNone),
      field<&Sample::env>("env", FieldRead::Defaulted, FieldWrite::OmitWhenEmpty),
      field<&Sample::any>("any", FieldRead::Defaulted),
      field<&Sample::inner>("inner", FieldRead::Defaulted),
      field<&Sample::code>("code", FieldRead::Optional),
  };
  static const RecordSpec layout{"Sample", fields};
  return layout;
}

struct One {
  std::uint64_t session_id = 0;
};

// A single field, so that the error wording has to use the singular "element".
const RecordSpec& record_spec(std::type_identity<One>) {
  static const FieldSpec fields[] = {field<&One::session_id>("session_id", FieldRead::Required)};
  static const RecordSpec layout{"One", fields};
  return layout;
}

// Folds parsing and reading into one string. The "parse: " prefix keeps a malformed test text from
// passing for a refusal by the record reader.
template <class R>
std::string error_of(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return "parse: " + value.error().message;
  auto read = read_record<R>(std::move(*value));
  return read ? std::string("<ok>") : read.error().message;
}

// "First" in these rows means first in the text, not in the field table: `{"flag":1,"small":-1}`
// reports `flag`, although `small` stands before it in the table. The element counts in the
// messages include the defaulted fields, so `Sample` asks for 9 and `Inner` for 2 even where fewer
// would do.
TEST(ReadRecord, ErrorsOfTheObjectAndArrayForms) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"text":"t","small":1})", "<ok>"},
      {R"({"small":1})", "missing field `text`"},
      {R"({"text":"t"})", "missing field `small`"},
      // The first bad value wins over a missing field, and over later bad values.
      {R"({"small":"1"})", R"(invalid type: string "1", expected u16)"},
      {R"({"flag":1,"small":-1})", "invalid type: integer `1`, expected a boolean"},
      // Unknown keys are skipped whatever they hold; names are case-sensitive.
      {R"({"text":"t","small":1,"x":[{"y":null}],"Small":"no"})", "<ok>"},
      // A present null is not the default.
      {R"({"text":"t","small":1,"list":null})", "invalid type: null, expected a sequence"},
      {R"({"text":null,"small":1})", "invalid type: null, expected a string"},
      {R"({"text":"t","small":1,"flag":null})", "invalid type: null, expected a boolean"},
      {R"({"text":"t","small":1,"env":null})", "invalid type: null, expected a map"},
      {R"({"text":"t","small":1,"env":{"A":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"text":"t","small":1,"maybe":null,"code":null,"any":null})", "<ok>"},
      {R"({"text":"t","small":1,"inner":[{"id":1},[2,"n"],"x"]})",
       R"(invalid type: string "x", expected struct Inner)"},
      {R"({"text":"t","small":1,"inner":[[]]})",
       "invalid length 0, expected struct Inner with 2 elements"},
      {R"({"text":"t","small":1,"code":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      // Array form: trailing defaulted fields may be left off, required ones may not.
      {R"(["t",[],1])", "<ok>"},
      {R"(["t"])", "invalid length 2, expected struct Sample with 9 elements"},
      {R"([])", "invalid length 0, expected struct Sample with 9 elements"},
      {R"(["t",null,1])", "invalid type: null, expected a sequence"},
      {R"(["t",[],1,true,null,{},null,[],null])", "<ok>"},
      {R"(["t",[],1,true,null,{},null,[],null,0])",
       "invalid length 10, expected fewer elements in array"},
      {R"(null)", "invalid type: null, expected struct Sample"},
      {R"("text")", R"(invalid type: string "text", expected struct Sample)"},
      {R"(7)", "invalid type: integer `7`, expected struct Sample"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of<Sample>(c.text), c.error) << c.text;
  }
}

TEST(ReadRecord, OneFieldRecordSaysElement) {
  EXPECT_EQ(error_of<One>("[]"), "invalid length 0, expected struct One with 1 element");
  EXPECT_EQ(error_of<One>("[5,6]"), "invalid length 2, expected fewer elements in array");
  EXPECT_EQ(error_of<One>("{}"), "missing field `session_id`");
  EXPECT_EQ(error_of<One>("null"), "invalid type: null, expected struct One");
  // The parser has already merged the repeated key into one, keeping the last value, so the record
  // reader sees a single `session_id` of 2.
  EXPECT_EQ(error_of<One>(R"({"session_id":1,"session_id":2})"), "<ok>");
  auto one = read_record<One>(*parse_json(R"({"session_id":1,"session_id":2})"));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->session_id, 2u);
}

TEST(ReadRecord, DefaultsAndValues) {
  // The keys come in a different order from the table, and the two `inner` entries use both forms:
  // `[3]` gives only the id and leaves the name at its default, while the second is an object with
  // its keys reversed. The value of `maybe` is the largest 64-bit number, which a detour through a
  // signed integer or a double would spoil.
  auto read = read_record<Sample>(*parse_json(
      R"({"small":24,"text":"t","env":{"B":"2","A":"1"},"inner":[[3],{"name":"n","id":4}],
          "any":{"k":[1]},"code":-5,"maybe":18446744073709551615})"));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->text, "t");
  EXPECT_TRUE(read->list.empty());
  EXPECT_EQ(read->small, 24);
  EXPECT_TRUE(read->flag);  // the record's own default
  EXPECT_EQ(read->maybe, 18446744073709551615ULL);
  EXPECT_EQ(read->env, (std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(read->any.dump(), R"({"k":[1]})");
  ASSERT_EQ(read->inner.size(), 2u);
  EXPECT_EQ(read->inner[0].id, 3u);
  EXPECT_EQ(read->inner[1].name, "n");
  EXPECT_EQ(read->code, -5);
}

TEST(WriteRecord, KeysInDeclarationOrderWithOmissions) {
  Sample s;
  s.text = "t";
  s.small = 3;
  // An empty `list` and `inner` are still written as `[]` and an empty `code` as null; only
  // `maybe` and `env` carry a rule that leaves them out.
  EXPECT_EQ(write_record(s).dump(),
            R"({"text":"t","list":[],"small":3,"flag":true,"any":null,"inner":[],"code":null})");
  s.maybe = 7;
  // Given with B first but written with A first, because `std::map` sorts its keys.
  s.env = {{"B", "2"}, {"A", "1"}};
  s.inner = {Inner{1, "x"}};
  s.code = -1;
  EXPECT_EQ(write_record(s).dump(),
            R"({"text":"t","list":[],"small":3,"flag":true,"maybe":7,"env":{"A":"1","B":"2"},)"
            R"("any":null,"inner":[{"id":1,"name":"x"}],"code":-1})");
  // `Sample` has no equality operator, so the round trip is judged by comparing the written forms.
  auto back = read_record<Sample>(write_record(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(write_record(*back), write_record(s));
}

// Two kinds of refusal are kept apart: a whole number outside the range is an "invalid value",
// anything of another kind is an "invalid type". So `-1` for u16 is a bad value, while `24.0` and
// `2e3` are bad types even though they have no fraction. `-0` falls on the type side too, since
// the parser reads it as a floating point number.
TEST(JsonCodec, NumberRangesAndDescriptions) {
  struct Case {
    std::string_view type;
    std::string_view text;
    std::string_view error;  // empty: accepted
  };
  const Case cases[] = {
      {"u16", "65535", ""},
      {"u16", "65536", "invalid value: integer `65536`, expected u16"},
      {"u16", "-1", "invalid value: integer `-1`, expected u16"},
      {"u16", "24.0", "invalid type: floating point `24.0`, expected u16"},
      {"u16", "1.5", "invalid type: floating point `1.5`, expected u16"},
      {"u16", "2e3", "invalid type: floating point `2000.0`, expected u16"},
      {"u16", "-0", "invalid type: floating point `-0.0`, expected u16"},
      {"u16", R"("24")", R"(invalid type: string "24", expected u16)"},
      {"u16", "true", "invalid type: boolean `true`, expected u16"},
      {"u16", "null", "invalid type: null, expected u16"},
      {"u16", "[24]", "invalid type: sequence, expected u16"},
      {"u16", "{}", "invalid type: map, expected u16"},
      {"u32", "4294967295", ""},
      {"u32", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"u64", "18446744073709551615", ""},
      {"u64", "-1", "invalid value: integer `-1`, expected u64"},
      {"u64", "-0", "invalid type: floating point `-0.0`, expected u64"},
      {"i32", "2147483647", ""},
      {"i32", "-2147483648", ""},
      {"i32", "2147483648", "invalid value: integer `2147483648`, expected i32"},
      {"i32", "-2147483649", "invalid value: integer `-2147483649`, expected i32"},
      {"i32", "24.0", "invalid type: floating point `24.0`, expected i32"},
  };
  auto error = [](auto decoded) { return decoded ? std::string() : decoded.error().message; };
  for (const auto& c : cases) {
    // Dereferenced without a check, so the text in each row must be valid JSON.
    Json v = *parse_json(c.text);
    std::string got;
    // A row with a new type name needs its own line here; otherwise `got` stays empty, which means
    // "accepted".
    if (c.type == "u16") got = error(JsonCodec<std::uint16_t>::decode(v));
    if (c.type == "u32") got = error(JsonCodec<std::uint32_t>::decode(v));
    if (c.type == "u64") got = error(JsonCodec<std::uint64_t>::decode(v));
    if (c.type == "i32") got = error(JsonCodec<std::int32_t>::decode(v));
    EXPECT_EQ(got, c.error) << c.type << " " << c.text;
  }
  // One more than the largest u64, so the parser turns it into a floating point number. Only the
  // two ends of the message are compared, which leaves the printed digits of that number open.
  Json beyond = *parse_json("18446744073709551616");
  auto too_big = JsonCodec<std::uint64_t>::decode(beyond);
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(too_big.error().message.starts_with("invalid type: floating point `"));
  EXPECT_TRUE(too_big.error().message.ends_with("`, expected u64"));
  // The table shows only that the limits are accepted; these lines show that they come out
  // unchanged.
  Json max = *parse_json("18446744073709551615");
  EXPECT_EQ(JsonCodec<std::uint64_t>::decode(max).value(), 18446744073709551615ULL);
  Json min = *parse_json("-2147483648");
  EXPECT_EQ(JsonCodec<std::int32_t>::decode(min).value(), INT32_MIN);
}

TEST(QuoteText, EscapesLikeALiteral) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"spawn", R"("spawn")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string_view("\n\r\t\0", 4), R"("\n\r\t\0")"},
      {"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},
      {"\xC3\xA9\xE2\x82\xAC", "\"\xC3\xA9\xE2\x82\xAC\""},  // printable non-ASCII as is
      {"e\xCC\x81 \xF0\x9F\x98\x80", "\"e\xCC\x81 \xF0\x9F\x98\x80\""},  // a mark, an emoji
  };
  for (const auto& c : cases) EXPECT_EQ(quote_text(c.in), c.out);
}

TEST(QuoteText, EscapesEveryNonPrintableCharacterNotOnlyControls) {
  struct Case {
    std::string_view in;
    std::string_view out;
    // Printed on failure, since several of these characters would be invisible in the output.
    const char* why;
  };
  const Case cases[] = {
      {"a\xE2\x80\xA8z", R"("a\u{2028}z")", "line separator"},
      {"\xE2\x80\xA9", R"("\u{2029}")", "paragraph separator"},
      {"\xE2\x80\x8B", R"("\u{200b}")", "zero width space"},
      {"\xC2\xAD", R"("\u{ad}")", "soft hyphen"},
      {"\xEF\xBB\xBFkill", R"("\u{feff}kill")", "byte order mark"},
      {"\xEE\x80\x80", R"("\u{e000}")", "private use"},
      {"\xF3\xB0\x80\x80", R"("\u{f0000}")", "supplementary private use"},
      {"\xC2\xA0", R"("\u{a0}")", "no-break space"},
      {"\xE3\x80\x80", R"("\u{3000}")", "ideographic space"},
      {"\xCD\xB8", R"("\u{378}")", "unassigned"},
      {"\xF4\x8F\xBF\xBF", R"("\u{10ffff}")", "the last code point"},
      {"a b", R"("a b")", "the plain space stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_text(c.in), c.out) << c.why;
}

// The result is an index into `kNames`, so their order counts: "take" gives 2. In the map form the
// key is checked before its value, which is why `{"nope":1}` complains of the name and
// `{"viewer":1}` of the value. A map with no key or with two is refused before either check.
TEST(ReadUnitVariant, StringOrSingleKeyMap) {
  static constexpr std::string_view kNames[] = {"viewer", "control", "take"};
  struct Case {
    std::string_view text;
    std::string_view result;  // the index as a digit, or the error
  };
  const Case cases[] = {
      {R"("take")", "2"},
      {R"({"viewer":null})", "0"},
      {R"("Viewer")", "unknown variant `Viewer`, expected one of `viewer`, `control`, `take`"},
      {R"({"nope":1})", "unknown variant `nope`, expected one of `viewer`, `control`, `take`"},
      {R"({"viewer":1})", "invalid type: integer `1`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"viewer":null,"take":null})", "invalid value: map, expected map with a single key"},
      {"null", "invalid type: null, expected string or map"},
      {"1", "invalid type: integer `1`, expected string or map"},
      {R"(["take"])", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    auto read = read_unit_variant(*parse_json(c.text), kNames);
    EXPECT_EQ(read ? std::to_string(*read) : read.error().message, c.result) << c.text;
  }
}

}  // namespace
}  // namespace vyr::record_test
