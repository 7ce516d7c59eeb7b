/*
 * Tests support::ParseYaml by parsing small documents and comparing the resulting Values and their
 * types. Scalar wraps each input as the value of key "k", giving a null Value if parsing fails.
 * The tests cover scalar resolution, flow lists and maps, and rejection of duplicate keys and
 * unclosed brackets.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "support/yaml_values.h"

namespace {

using support::Value;

Value Scalar(const std::string& yaml) {
  auto v = support::ParseYaml("k: " + yaml);
  EXPECT_TRUE(v.has_value()) << yaml;
  return v ? (*v)["k"] : Value();
}

TEST(YamlValues, ScalarKinds) {
  struct Case {
    std::string yaml;
    Value want;
  };
  // 017 reads as octal 15, but 08 reads as float 8.0; one past INT64_MAX becomes unsigned; yes,
  // off and the invalid date stay strings.
  const Case cases[] = {
      {"512", 512},
      {"-7", -7},
      {"+12", 12},
      {"0x1F", 31},
      {"0o17", 15},
      {"0b101", 5},
      {"017", 15},
      {"1_000", 1000},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", Value(std::uint64_t{9223372036854775808u})},
      {"0.7", 0.7},
      {"1.0", 1.0},
      {"1e3", 1000.0},
      {"08", 8.0},
      {"true", true},
      {"True", true},
      {"FALSE", false},
      {"yes", "yes"},
      {"off", "off"},
      {"null", nullptr},
      {"~", nullptr},
      {"", nullptr},
      {"'512'", "512"},
      {"\"true\"", "true"},
      {"hello world", "hello world"},
      {"!!str 12", "12"},
      {"2024-01-02", support::MakeTime("2024-01-02T00:00:00Z")},
      {"2001-12-14t21:59:43.10-05:00", support::MakeTime("2001-12-14T21:59:43.1-05:00")},
      {"2001-12-14 21:59:43", support::MakeTime("2001-12-14T21:59:43Z")},
      {"2024-13-02", "2024-13-02"},
  };
  for (const auto& c : cases) {
    const Value got = Scalar(c.yaml);
    EXPECT_EQ(got, c.want) << c.yaml << " gave " << got.dump();
    // The type is checked separately, so "08" must come back as a float.
    EXPECT_EQ(got.type(), c.want.type()) << c.yaml;
  }
  // Infinities and NaN are checked by predicate, since NaN never equals itself.
  EXPECT_TRUE(std::isinf(Scalar(".inf").get<double>()));
  EXPECT_LT(Scalar("-.inf").get<double>(), 0);
  EXPECT_TRUE(std::isnan(Scalar(".nan").get<double>()));
}

TEST(YamlValues, ListsMapsAndDuplicates) {
  auto v = support::ParseYaml("stop: [\"a\", 1]\nnested: {x: {y: 2}}\n");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["stop"], Value::array({"a", 1}));
  EXPECT_EQ((*v)["nested"]["x"]["y"], 2);
  EXPECT_FALSE(support::ParseYaml("a: 1\na: 2\n"));
  EXPECT_FALSE(support::ParseYaml("m: {x: 1, x: 2}\n"));
  EXPECT_FALSE(support::ParseYaml("a: [1, 2\n"));
  auto empty = support::ParseYaml("# only a comment\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->is_null());
}

}  // namespace
