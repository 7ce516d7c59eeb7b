/*
 * Turns yaml-cpp nodes into Values. YamlToValue walks the node tree, keeps scalars tagged "!" or
 * with the str tag as text, and sends every other scalar to ResolvePlainScalar. That function
 * matches fixed words first. For text that starts with a digit, sign or dot, it then tries a whole
 * number, a float and a date, in that order; anything left stays text. ParseYaml chains LoadYaml
 * and YamlToValue. yaml-cpp exceptions become failed Results, and mapping keys are checked for
 * repeats as they are inserted.
 */
#include "support/yaml_values.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <regex>
#include <set>

namespace support {
namespace {

std::string Strip(std::string_view s, char c) {
  std::string out;
  for (char ch : s)
    if (ch != c) out += ch;
  return out;
}

// Whole number with an optional sign and 0x/0o/0b/leading-0 prefixes.
// Sets `magnitude` and `neg`; false when the text is no whole number.
bool ParseWhole(std::string_view s, std::uint64_t& magnitude, bool& neg) {
  neg = false;
  // One leading sign is consumed here. A second sign is left for from_chars, which rejects it for
  // an unsigned target.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The size > 2 test requires a character after the prefix. "0x" alone falls to the leading-zero
  // rule, fails as octal "x", and so is not a whole number.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  // The parse must consume all the remaining text. A stray character, or a value beyond uint64,
  // makes the text not a whole number.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  return ec == std::errc() && p == s.data() + s.size();
}

std::optional<Value> ResolveInt(std::string_view plain) {
  std::uint64_t mag = 0;
  bool neg = false;
  if (!ParseWhole(plain, mag, neg)) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Positive values up to INT64_MAX become int64; from 9223372036854775808 up to UINT64_MAX they
  // become uint64.
  if (!neg) return mag <= kMax ? Value(static_cast<std::int64_t>(mag)) : Value(mag);
  // The negative range reaches one further. -9223372036854775808 has magnitude kMax+1, and the
  // unsigned 0 - mag wraps to INT64_MIN's bit pattern. Anything lower is not an int and is left
  // for the float rule.
  if (mag <= kMax + 1) return Value(static_cast<std::int64_t>(0 - mag));
  return std::nullopt;
}

std::optional<Value> ResolveFloat(const std::string& plain) {
  // Only decimal text matches, with a digit before or after the point and an optional exponent.
  // "1.", ".5" and "1e3" match; "." and "e3" do not.
  static const std::regex kFloat(R"(^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$)");
  if (!std::regex_match(plain, kFloat)) return std::nullopt;
  std::string_view s = plain;
  // from_chars does not accept a leading '+', so it is dropped first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // On an out-of-range result from_chars leaves d unchanged, so strtod supplies the value instead,
  // e.g. for "1e400".
  if (ec == std::errc::result_out_of_range) {
    d = std::strtod(plain.c_str(), nullptr);  // gives +-inf or 0 as Go does
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return Value(d);
}

// Pads a one-digit field with a zero: "5" becomes "05".
std::string Pad2(const std::string& s) { return s.size() == 1 ? "0" + s : s; }

std::optional<Value> ResolveTime(const std::string& s) {
  static const std::regex kTime(
      R"(^([0-9]{4})-([0-9]{1,2})-([0-9]{1,2})(?:(?:[Tt]([0-9]{1,2}):([0-9]{1,2}):([0-9]{1,2})(\.[0-9]+)?(Z|[+-][0-9]{2}:[0-9]{2}))|(?: ([0-9]{1,2}):([0-9]{1,2}):([0-9]{1,2})(\.[0-9]+)?))?$)");
  std::smatch m;
  if (!std::regex_match(s, m, kTime)) return std::nullopt;
  const int month = std::stoi(m[2]), day = std::stoi(m[3]);
  // Month and day are checked only against 1-12 and 1-31.
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  // With a date alone, neither time form matched, so m[off] is unmatched and the defaults give
  // 00:00:00Z.
  const int off = m[4].matched ? 4 : 9;  // T-form or space-form groups
  std::string hh = "00", mm = "00", ss = "00", frac, zone = "Z";
  if (m[off].matched) {
    hh = Pad2(m[off]), mm = Pad2(m[off + 1]), ss = Pad2(m[off + 2]);
    if (std::stoi(hh) > 23 || std::stoi(mm) > 59 || std::stoi(ss) > 59) return std::nullopt;
    frac = m[off + 3];
    while (!frac.empty() && (frac.back() == '0' || frac.back() == '.')) frac.pop_back();
    // Only the T form carries a zone; a space-form time keeps the default "Z".
    if (off == 4) zone = m[8];
  }
  // Example: "2024-1-2 3:04:05.50" becomes "2024-01-02T03:04:05.5Z".
  return MakeTime(std::string(m[1]) + "-" + Pad2(m[2]) + "-" + Pad2(m[3]) + "T" + hh + ":" + mm +
                  ":" + ss + frac + (zone == "+00:00" ? "+00:00" : zone));
}

}  // namespace

Value ResolvePlainScalar(std::string_view s) {
  static const std::set<std::string_view> kNull{"", "~", "null", "Null", "NULL"};
  // An empty scalar resolves to null.
  if (kNull.contains(s)) return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF")
    return std::numeric_limits<double>::infinity();
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -std::numeric_limits<double>::infinity();
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  const char c = s.empty() ? 0 : s[0];
  // Only text starting with a digit, sign or dot is tried as a number or date. Words such as "yes"
  // go straight to text.
  if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
    // Underscores are removed for the number rules only, so "1_000" is 1000. The date rule gets
    // the original text.
    const std::string plain = Strip(s, '_');
    if (auto v = ResolveInt(plain)) return *v;
    if (auto v = ResolveFloat(plain)) return *v;
    if (auto v = ResolveTime(std::string(s))) return *v;
  }
  // Whatever no rule claimed stays text, including "0x" and "1.2.3".
  return std::string(s);
}

bool IsPlainScalar(const YAML::Node& node) {
  // A tag of "?" or an empty tag counts as plain. A scalar tagged "!" does not, and YamlToValue
  // keeps such scalars as text.
  return node.Tag() == "?" || node.Tag().empty();
}

Result<YAML::Node> LoadYaml(std::string_view text) {
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    // A parse error becomes a failed Result carrying yaml-cpp's message.
    return Fail(e.what());
  }
}

Result<Value> YamlToValue(const YAML::Node& node) {
  try {
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return Value(nullptr);
      case YAML::NodeType::Scalar: {
        const std::string& tag = node.Tag();
        // An explicit text tag skips resolution, so a quoted "123" stays the string "123".
        if (tag == "!" || tag == "tag:yaml.org,2002:str") return Value(node.Scalar());
        return ResolvePlainScalar(node.Scalar());
      }
      case YAML::NodeType::Sequence: {
        Value list = Value::array();
        for (const auto& e : node) {
          auto v = YamlToValue(e);
          // The first child that fails aborts the whole conversion and its error is passed up.
          if (!v) return v;
          list.push_back(std::move(*v));
        }
        return list;
      }
      case YAML::NodeType::Map: {
        Value map = Value::object();
        for (const auto& kv : node) {
          // Non-scalar keys (a list or map used as a key) all become the empty key, so two such
          // keys in one mapping fail as duplicates.
          const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : "";
          // Mark().line is zero-based, so one is added to report the line the user sees.
          if (map.contains(key))
            return Fail("line " + std::to_string(kv.first.Mark().line + 1) + ": mapping key \"" +
                        key + "\" already defined");
          auto v = YamlToValue(kv.second);
          if (!v) return v;
          map[key] = std::move(*v);
        }
        return map;
      }
    }
  } catch (const YAML::Exception& e) {
    // Any yaml-cpp exception raised while walking the tree becomes a failed Result instead of
    // escaping.
    return Fail(e.what());
  }
  // This is reached only for a node type the switch does not name, and gives null.
  return Value(nullptr);
}

Result<Value> ParseYaml(std::string_view text) {
  auto node = LoadYaml(text);
  // A load error is passed on unchanged, without converting.
  if (!node) return std::unexpected(node.error());
  return YamlToValue(*node);
}

}  // namespace support
