/*
 * Tests the support helpers: the JSON writer's string escaping, number forms, key order and
 * indentation, as well as duration text, the default text form of values, quoting and UTF-8
 * decoding.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "support/duration.h"
#include "support/json_writer.h"
#include "support/text_form.h"
#include "support/utf8.h"

namespace {

using support::Value;
using namespace std::chrono_literals;

// Writes v compactly, with HTML escaping unless html is false, and records a test failure if the
// writer reports an error.
std::string Json(const Value& v, bool html = true) {
  std::string out;
  EXPECT_TRUE(support::JsonWriter(html).Write(v, out).has_value());
  return out;
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  };
  const Case cases[] = {
      {"plain", true, R"("plain")"},
      {"q\"b\\s", true, R"("q\"b\\s")"},
      {"\n\r\t\b\f", true, R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x00", 3), true, R"("\u0001\u001f\u0000")"},
      {"<a & b>", true, R"("\u003ca \u0026 b\u003e")"},
      {"<a & b>", false, R"("<a & b>")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", false, R"("\u2028|\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", true, "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"a\xFF" "b", true, R"("a\ufffdb")"},
      {"\xE2\x82", true, R"("\ufffd\ufffd")"},  // cut-short sequence: one per byte
      {"\xC0\xAF", true, R"("\ufffd\ufffd")"},  // overlong form
      {"\xED\xA0\x80", true, R"("\ufffd\ufffd\ufffd")"},  // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(Json(c.in, c.html), c.want) << c.in;
}

TEST(JsonWriter, Numbers) {
  // Plain decimal is used from 1e-6 up to 1e20 and exponent form outside that range, with no zero
  // padding in the exponent, as in 1e-7 and 1e+21.
  const std::pair<double, std::string> floats[] = {
      {0.0, "0"},          {2.0, "2"},          {0.5, "0.5"},       {12.345678, "12.345678"},
      {1e-6, "0.000001"},  {1e-7, "1e-7"},      {1.5e-7, "1.5e-7"}, {1e20, "100000000000000000000"},
      {1e21, "1e+21"},     {-1e21, "-1e+21"},   {123456789.125, "123456789.125"},
      {0.1, "0.1"},        {1e-10, "1e-10"},
  };
  for (const auto& [f, want] : floats) EXPECT_EQ(Json(f), want) << f;
  EXPECT_EQ(Json(Value(std::int64_t{-42})), "-42");
  EXPECT_EQ(Json(Value(std::uint64_t{18446744073709551615u})), "18446744073709551615");
  std::string out;
  EXPECT_FALSE(support::JsonWriter().Write(std::numeric_limits<double>::infinity(), out));
  out.clear();
  // Float32 prints the shortest text for the float value, so 0.7f gives 0.7 rather than the longer
  // decimal of its double widening.
  ASSERT_TRUE(support::JsonWriter::Float32(0.7f, out));
  EXPECT_EQ(out, "0.7");
}

TEST(JsonWriter, MapsSortedAtEveryDepthAndIndent) {
  Value v = {{"b", 1}, {"a", {{"z", nullptr}, {"Y", true}}}, {"c", Value::array({1, "x"})}};
  // Keys are sorted by byte value at every depth, so "Y" comes before "z"; an indent of 2 puts
  // each member on its own line.
  EXPECT_EQ(Json(v), R"({"a":{"Y":true,"z":null},"b":1,"c":[1,"x"]})");
  std::string pretty;
  ASSERT_TRUE(support::JsonWriter().Write(Value{{"message", "Not Found"}}, pretty, 2));
  EXPECT_EQ(pretty, "{\n  \"message\": \"Not Found\"\n}");
  EXPECT_EQ(Json(support::MakeTime("2024-01-02T03:04:05Z")), R"("2024-01-02T03:04:05Z")");
}

TEST(Duration, TextForms) {
  // Durations of a second or more are written as hours, minutes and seconds, keeping zero units
  // after the largest one. Below a second, a single unit is used: ns, µs or ms.
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0ns, "0s"},
      {750ns, "750ns"},
      {1500ns, "1.5µs"},
      {350ms, "350ms"},
      {12345678ns, "12.345678ms"},
      {1500ms, "1.5s"},
      {123250ms, "2m3.25s"},
      {2min, "2m0s"},
      {1h, "1h0m0s"},
      {-1500ms, "-1.5s"},
      {1ns, "1ns"},
      {std::chrono::nanoseconds(3723000000001), "1h2m3.000000001s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(support::FormatDuration(d), want);
  EXPECT_DOUBLE_EQ(support::Seconds(1500ms), 1.5);
}

TEST(TextForm, DefaultText) {
  // Numbers use six significant digits, switching to exponent form below 1e-4 or from 1e6 upward.
  // Null shows as <nil>, and maps print as map[k:v] with sorted keys.
  EXPECT_EQ(support::DefaultText(Value(6.0)), "6");
  EXPECT_EQ(support::DefaultText(Value(12.5)), "12.5");
  EXPECT_EQ(support::DefaultText(Value(1e6)), "1e+06");
  EXPECT_EQ(support::DefaultText(Value(123456.0)), "123456");
  EXPECT_EQ(support::DefaultText(Value(0.0001)), "0.0001");
  EXPECT_EQ(support::DefaultText(Value(0.00001)), "1e-05");
  EXPECT_EQ(support::DefaultText(Value(nullptr)), "<nil>");
  Value m = {{"text", "hi there"}, {"stats", {{"b", Value::array({1, true})}, {"a", 2.5}}}};
  EXPECT_EQ(support::DefaultText(m), "map[stats:map[a:2.5 b:[1 true]] text:hi there]");
  EXPECT_EQ(support::DefaultText(support::MakeTime("2024-01-02T03:04:05Z")),
            "2024-01-02 03:04:05 +0000 UTC");
}

TEST(TextForm, Quote) {
  EXPECT_EQ(support::Quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(support::Quote("tab\there\n"), R"("tab\there\n")");
  // Non-printable and invalid bytes become lowercase \x escapes, while valid UTF-8 such as é stays
  // as it is.
  EXPECT_EQ(support::Quote("\x01\xFF"), R"("\x01\xff")");
  EXPECT_EQ(support::Quote("é"), "\"é\"");
}

TEST(Utf8, Decode) {
  // size is the byte length of the first code point only. A truncated sequence, a stray
  // continuation byte and a value above U+10FFFF are all invalid.
  EXPECT_EQ(support::DecodeUtf8("\xC3\xA9x").size, 2u);
  EXPECT_EQ(support::DecodeUtf8("\xF0\x9F\x98\x80").code, U'\U0001F600');
  EXPECT_FALSE(support::DecodeUtf8("\xF0\x9F\x98").valid);
  EXPECT_FALSE(support::DecodeUtf8("\x80").valid);
  EXPECT_FALSE(support::DecodeUtf8("\xF4\x90\x80\x80").valid);  // above U+10FFFF
}

}  // namespace
