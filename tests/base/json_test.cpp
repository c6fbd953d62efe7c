#include "base/json.h"

#include <cmath>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vyr {
namespace {

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

std::string parse_error_of(std::string_view text, JsonParseOptions options = {}) {
  auto parsed = parse_json(text, options);
  return parsed ? std::string("<parsed>") : parsed.error().message;
}

TEST(ParseJson, NestingStopsAtTheLimit) {
  EXPECT_TRUE(parse_json(nested_arrays(kMaxJsonDepth)).has_value());
  EXPECT_EQ(parse_error_of(nested_arrays(kMaxJsonDepth + 1)), "recursion limit exceeded");
  // Objects and arrays count alike.
  std::string mixed;
  for (std::size_t i = 0; i < 64; ++i) mixed += R"({"a":[)";
  mixed += "1";
  for (std::size_t i = 0; i < 64; ++i) mixed += "]}";
  EXPECT_EQ(parse_error_of(mixed), "recursion limit exceeded");
}

TEST(ParseJson, AcceptsOneValueWithTrailingWhitespaceOnly) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  const Case cases[] = {
      {"1", true},
      {"1 ", true},
      {"{}\n", true},
      {" \t[1]\r\n", true},
      {"", false},
      {" ", false},
      {"1 2", false},
      {"{} {}", false},
      {"[1,]", false},
      {"{\"a\"}", false},
      {"nul", false},
      {"\"\xff\"", false},
      {"\xEF\xBB\xBF{}", false},             // a byte-order mark is refused, not skipped
      {std::string_view("1\0x", 3), false},  // a NUL byte does not end the text
      {std::string_view("{}\0", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_json(c.text).has_value(), c.ok) << testing::PrintToString(std::string(c.text));
  }
}

TEST(ParseJson, NumbersKeepTheirKind) {
  auto v = parse_json(R"([0, -0, -1, 18446744073709551615, 18446744073709551616,
                          -9223372036854775808, -9223372036854775809, 1.5, 2e3])");
  ASSERT_TRUE(v) << v.error().message;
  const Json& a = *v;
  EXPECT_TRUE(a[0].is_number_unsigned());
  ASSERT_TRUE(a[1].is_number_float());  // -0 cannot be an integer
  EXPECT_TRUE(std::signbit(a[1].get<double>()));
  EXPECT_EQ(a[2].get<std::int64_t>(), -1);
  EXPECT_EQ(a[3].get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_TRUE(a[4].is_number_float());
  EXPECT_EQ(a[5].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(a[6].is_number_float());
  EXPECT_TRUE(a[7].is_number_float());
  EXPECT_TRUE(a[8].is_number_float());
}

TEST(ParseJson, RefusesNumbersBeyondDouble) {
  EXPECT_EQ(parse_error_of("[1e400]"), "number overflow parsing '1e400'");
  EXPECT_EQ(parse_error_of("-1e400"), "number overflow parsing '-1e400'");
}

TEST(ParseJson, RepeatedKeyKeepsLastValueAtFirstPlace) {
  auto v = parse_json(R"({"a":1,"b":2,"a":{"x":[3]},"c":4,"b":null})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dump(), R"({"a":{"x":[3]},"b":null,"c":4})");
}

TEST(ParseJson, RepeatedKeysInLargeObjectsToo) {
  // Past the size where an object gets its hash index.
  std::string text = "{";
  for (int i = 0; i < 50; ++i) text += fmt::format("\"k{}\":{},", i, i);
  for (int i = 0; i < 50; i += 7) text += fmt::format("\"k{}\":\"again\",", i);
  text += R"("last":true})";
  auto v = parse_json(text);
  ASSERT_TRUE(v) << v.error().message;
  ASSERT_EQ(v->size(), 51u);
  auto it = v->begin();
  for (int i = 0; i < 50; ++i, ++it) {
    EXPECT_EQ(it.key(), fmt::format("k{}", i));
    if (i % 7 == 0) {
      EXPECT_EQ(it.value(), "again");
    } else {
      EXPECT_EQ(it.value(), i);
    }
  }
  EXPECT_EQ(it.key(), "last");
}

TEST(ParseJson, UniqueTopKeysRefuseRepeats) {
  static constexpr std::string_view kUnique[] = {"kind", "payload"};
  JsonParseOptions options{kUnique};
  EXPECT_EQ(parse_error_of(R"({"kind":"a","kind":"b"})", options), "duplicate field `kind`");
  // Other top keys and nested objects keep the last value as usual.
  auto v = parse_json(R"({"x":1,"x":2,"kind":"a","payload":{"kind":1,"kind":2}})", options);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->dump(), R"({"x":2,"kind":"a","payload":{"kind":2}})");
}

TEST(ParseJson, WritesCompactInInsertionOrder) {
  auto v = parse_json(R"( { "z" : 1 , "a" : [ true , null , "s" ] } )");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dump(), R"({"z":1,"a":[true,null,"s"]})");
  EXPECT_EQ(v->dump(2), "{\n  \"z\": 1,\n  \"a\": [\n    true,\n    null,\n    \"s\"\n  ]\n}");
}

// Lifting long plain texts out before parsing must change nothing anyone can see: each
// text is read with every text lifted (from one character on) and with none, and the two
// must agree on the value, on its written form, or on the refusal word for word (the
// refusals name positions, which a lifted text must not move).
TEST(ParseJson, LiftedTextsReadAsTheParserReadsThem) {
  const std::string b64(300, 'Q');
  const std::string cases[] = {
      R"({"kind":"input","payload":{"session_id":1,"data_b64":")" + b64 + R"("}})",
      R"(["a", ")" + b64 + R"(", "", "b\"c", ")" + b64 + R"(x", 1, {"k": "v"}, "\u00e9"])",
      "\"" + b64 + "\"",
      // A long key stays a key, whatever space lies before its colon.
      R"({")" + b64 + R"(" :"v", ")" + b64 + "y\"\n\t:\"" + b64 + R"("})",
      R"({"a":"caf\u00e9 )" + b64 + R"(", "b":"tab\there", "c":"é)" + b64 + R"("})",
      // Refusals after a lifted text: their positions must be the original's.
      R"({"a":")" + b64 + R"(", "b":"bad \q escape"})",
      R"([")" + b64 + R"(", "control )" + std::string(1, '\x01') + R"("])",
      R"([")" + b64 + R"(" : 1])",
      R"({"a":")" + b64 + R"(" "b":1})",
      R"([")" + b64 + R"(", tru"e"])",
      R"([")" + b64 + R"(", ")" + b64,  // never ends
      R"(["\)" + b64 + R"("])",
      R"({"kind":")" + b64 + R"(","kind":"again"})",
  };
  static constexpr std::string_view kUnique[] = {"kind"};
  for (const std::string& text : cases) {
    for (bool unique : {false, true}) {
      JsonParseOptions every{unique ? kUnique : std::span<const std::string_view>{}, 1};
      JsonParseOptions none{every.unique_top_keys, SIZE_MAX};
      auto lifted = parse_json(text, every);
      auto whole = parse_json(text, none);
      ASSERT_EQ(lifted.has_value(), whole.has_value()) << text;
      if (whole) {
        EXPECT_EQ(*lifted, *whole) << text;
        EXPECT_EQ(lifted->dump(), whole->dump()) << text;
      } else {
        EXPECT_EQ(lifted.error().message, whole.error().message) << text;
      }
    }
  }
}

TEST(ParseJson, ReadsALongBase64TextWhole) {
  std::string b64;
  for (int i = 0; i < 4096; ++i) b64 += "QUJD";
  auto v = parse_json(R"({"stream_id":3,"data_b64":")" + b64 + R"("})");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->at("data_b64"), b64);
  EXPECT_EQ(v->at("stream_id"), 3);
}

}  // namespace
}  // namespace vyr
