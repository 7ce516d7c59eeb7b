/*
 * Renders values the way the console prints them. AppendDefaultText walks a Value recursively:
 * floats go through FormatFloatShortest and time-tagged binary values through TimeDefaultText,
 * strings are appended raw, and any other binary value prints as "[]". DefaultText is the
 * string-returning wrapper around it. Quote decodes its input one UTF-8 character at a time with
 * DecodeUtf8, so valid multi-byte characters pass through unchanged and stray bytes become \x
 * escapes. Trim and BracketList are small helpers that stand on their own.
 */
#include "support/text_form.h"

#include <charconv>
#include <cmath>

#include "support/utf8.h"

namespace support {
namespace {

// "2024-01-02T03:04:05.5+01:00" -> "2024-01-02 03:04:05.5 +0100 +0100".
std::string TimeDefaultText(const std::string& rfc) {
  // A full date, "T" and seconds take 19 characters, and a zone needs at least one more
  // ("2024-01-02T03:04:05Z" is 20). Anything shorter is returned as it is rather than sliced.
  if (rfc.size() < 20) return rfc;
  std::string out = rfc.substr(0, 10) + " ";
  // The search starts at index 19, past the date's hyphens, so it can only find the zone after the
  // seconds or fraction. For "...03:04:05.5+01:00" it finds the "+" at index 21.
  std::size_t zone = rfc.find_first_of("Z+-", 19);
  if (zone == std::string::npos) return rfc;
  // Copies the clock part from index 11 up to the zone, fraction included, e.g. "03:04:05.5".
  out += rfc.substr(11, zone - 11);
  if (rfc[zone] == 'Z') return out + " +0000 UTC";
  std::string off = rfc.substr(zone);
  // Colons are removed, so "+01:00" becomes "+0100", and that text fills both trailing fields.
  off.erase(std::remove(off.begin(), off.end(), ':'), off.end());
  return out + " " + off + " " + off;
}

}  // namespace

std::string FormatFloatShortest(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // Zero is handled before to_chars, and a negative zero keeps its sign as "-0".
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back. The scientific form is
  // built first to learn the decimal exponent: 1e6 gives "1e+06", so exp is 6.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  const std::string sci(buf, end);
  const std::size_t e = sci.find('e');
  const int exp = std::stoi(sci.substr(e + 1));
  // 12.5 is "1.25e+01", with exp 1, so it falls through to the fixed form "12.5". 0.00001 has exp
  // -5 and keeps "1e-05".
  if (exp < -4 || exp >= 6) {
    // to_chars already writes at least two exponent digits with a sign.
    return sci;
  }
  // The fixed format without a precision also gives the shortest round-tripping digits, with no
  // exponent.
  auto [end2, ec2] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, end2);
}

void AppendDefaultText(const Value& v, std::string& out) {
  switch (v.type()) {
    case Value::value_t::null:
    // A discarded value prints the same as null.
    case Value::value_t::discarded: out += "<nil>"; return;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Value::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case Value::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case Value::value_t::number_float: out += FormatFloatShortest(v.get<double>()); return;
    // Strings are appended with no quotes or escaping.
    case Value::value_t::string: out += v.get_ref<const std::string&>(); return;
    case Value::value_t::binary:
      // Binary values with the time subtype print as date text; any other binary value prints as
      // "[]".
      out += IsTime(v) ? TimeDefaultText(TimeText(v)) : "[]";
      return;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        AppendDefaultText(e, out);
      }
      out += ']';
      return;
    }
    case Value::value_t::object: {
      // Keys come out sorted because nlohmann::json's default object type is an ordered std::map.
      // Example: map[a:1 b:[x y]].
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ' ';
        first = false;
        // Keys are written raw, with no quoting.
        out += k;
        out += ':';
        AppendDefaultText(e, out);
      }
      out += ']';
      return;
    }
  }
}

std::string DefaultText(const Value& v) {
  std::string out;
  AppendDefaultText(v, out);
  return out;
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    // An invalid byte decodes with size 1, so only that byte is escaped and decoding resumes at
    // the next one.
    const Utf8Char c = DecodeUtf8(s.substr(i));
    const auto b = static_cast<unsigned char>(s[i]);
    // An invalid byte such as 0xFF becomes \xff, using the lower-case digits in kHex.
    if (!c.valid) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else if (c.size > 1) {
      // Valid characters of two to four bytes are copied unescaped, so non-ASCII text stays
      // readable.
      out.append(s.substr(i, c.size));
    } else {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // The remaining control bytes and DEL get two-digit hex escapes, e.g. byte 0x01 becomes
          // \x01.
          if (b < 0x20 || b == 0x7F) {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
    }
    // The decoded size is always at least 1, so the loop always moves forward.
    i += c.size;
  }
  out += '"';
  return out;
}

std::string_view Trim(std::string_view s, std::string_view set) {
  const std::size_t first = s.find_first_not_of(set);
  // Input that is empty or made only of characters in `set` gives an empty view.
  if (first == std::string_view::npos) return {};
  // The result points into `s`'s storage and is valid only while that storage lives.
  return s.substr(first, s.find_last_not_of(set) - first + 1);
}

// Items are joined by single spaces with no quoting, and an empty vector gives "[]".
std::string BracketList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

}  // namespace support
