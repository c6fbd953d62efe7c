// A record's repeated-key rule, made from its layout.
#include "store/store_json.h"

#include <stdexcept>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "store/subnet.h"

namespace vyr::store {
namespace {

TEST(RecordKeyRule, ListsEveryFieldOfTheLayoutInOrderWithItsNestedRule) {
  const RecordSpec& layout = record_spec(std::type_identity<SubnetRecord>{});
  // Only the address matters here: the derived field "user" must point at this very object, and
  // the other fields must hold null.
  static const KeyRule inner{};
  const RecordKeyRule made(layout, {{"user", &inner}});
  std::vector<std::string_view> layout_names;
  for (const FieldSpec& field : layout.fields) layout_names.push_back(field.name);
  std::vector<std::string_view> rule_names;
  for (const KeyRuleField& field : made.rule().fields) {
    rule_names.push_back(field.name);
    EXPECT_EQ(field.value, field.name == "user" ? &inner : nullptr) << field.name;
  }
  EXPECT_EQ(rule_names, layout_names);
}

// The layout's key is seed_hex, so "seed" matches no field. The constructor must throw rather than
// drop the nested rule unnoticed.
TEST(RecordKeyRule, ANestedRuleForAFieldTheLayoutLacksIsABrokenInvariant) {
  const RecordSpec& layout = record_spec(std::type_identity<SubnetRecord>{});
  static const KeyRule inner{};
  EXPECT_THROW(RecordKeyRule(layout, {{"seed", &inner}}), std::logic_error);
}

// The layout has `name`, so a second one makes the parse fail, while `other`, which the layout
// lacks, may repeat.
TEST(RecordKeyRule, ARepeatedFieldOfTheDerivedRuleIsRefused) {
  const RecordKeyRule made(record_spec(std::type_identity<SubnetRecord>{}));
  EXPECT_FALSE(parse_with_rule(R"({"name":"a","name":"b"})", made.rule()));
  EXPECT_TRUE(parse_with_rule(R"({"name":"a","other":1,"other":2})", made.rule()));
}

}  // namespace
}  // namespace vyr::store
