/*
 * Serialises Value trees to JSON text appended to a caller's string. WriteAt recurses through
 * arrays and objects, routing strings to String and StringBody and floats to AppendFloat. With
 * indent > 0, each element goes on its own line at indent × depth spaces. Any failure returns at
 * once and leaves the partial text in out.
 */
#include "support/json_writer.h"

#include <charconv>
#include <cmath>

#include "support/utf8.h"

namespace support {
namespace {

constexpr char kHex[] = "0123456789abcdef";

template <class F>
Status AppendFloat(F f, std::string& out) {
  if (!std::isfinite(f)) return Fail("json: unsupported value: " + std::to_string(f));
  const F abs = std::fabs(f);
  // Scientific only below 1e-6 or from 1e21 up (zero stays fixed); to_chars gives the shortest
  // text that reads back as the same value.
  const bool exp = abs != 0 && (abs < F(1e-6) || abs >= F(1e21));
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f,
                                 exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = static_cast<std::size_t>(end - buf);
  // e-07 becomes e-7; positive exponents keep their sign and digits.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // E.g. 1e-7: "1e-07" has 'e', '-', '0' at n-4..n-2, so '7' moves left and n drops to 4, giving
    // "1e-7"; three-digit exponents fail the 'e' test and stay as they are.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
  return {};
}

void Newline(std::string& out, int indent, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

}  // namespace

Status JsonWriter::Float64(double f, std::string& out) { return AppendFloat(f, out); }
Status JsonWriter::Float32(float f, std::string& out) { return AppendFloat(f, out); }

void JsonWriter::StringBody(std::string_view s, std::string& out) const {
  std::size_t start = 0;  // start of the run of bytes copied unchanged
  std::size_t i = 0;
  // Unescaped bytes accumulate as a run from start and are copied in one append when an escape or
  // the end is reached.
  auto flush = [&](std::size_t upto) { out.append(s.data() + start, upto - start); };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      const Utf8Char c = DecodeUtf8(s.substr(i));
      if (c.valid && c.code != 0x2028 && c.code != 0x2029) {
        i += c.size;
        continue;
      }
      flush(i);
      out.append(!c.valid ? "\\ufffd" : c.code == 0x2028 ? "\\u2028" : "\\u2029");
      i += c.size;
      start = i;
      continue;
    }
    const bool html = escape_html_ && (b == '<' || b == '>' || b == '&');
    // Control bytes, quote and backslash, plus <, > and & when escape_html_ is set, need escaping.
    if (b >= 0x20 && b != '"' && b != '\\' && !html) {
      ++i;
      continue;
    }
    flush(i);
    switch (b) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    start = ++i;
  }
  flush(i);
}

void JsonWriter::String(std::string_view s, std::string& out) const {
  out.push_back('"');
  StringBody(s, out);
  out.push_back('"');
}

Status JsonWriter::Write(const Value& v, std::string& out, int indent) const {
  return WriteAt(v, out, indent, 0);
}

Status JsonWriter::WriteAt(const Value& v, std::string& out, int indent, int depth) const {
  switch (v.type()) {
    case Value::value_t::null:
    // A discarded value prints as null too.
    case Value::value_t::discarded:
      out.append("null");
      return {};
    case Value::value_t::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      return {};
    case Value::value_t::number_integer:
      out.append(std::to_string(v.get<std::int64_t>()));
      return {};
    case Value::value_t::number_unsigned:
      out.append(std::to_string(v.get<std::uint64_t>()));
      return {};
    case Value::value_t::number_float:
      return Float64(v.get<double>(), out);
    case Value::value_t::string:
      String(v.get_ref<const std::string&>(), out);
      return {};
    case Value::value_t::binary:
      // Binary is accepted only when IsTime holds, and is then written as the string TimeText
      // returns.
      if (!IsTime(v)) return Fail("json: unsupported type: binary");
      String(TimeText(v), out);
      return {};
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent > 0) Newline(out, indent, depth + 1);
        if (auto st = WriteAt(e, out, indent, depth + 1); !st) return st;
      }
      // The closing bracket gets its own line only for a non-empty array, so an empty one stays
      // "[]".
      if (indent > 0 && !v.empty()) Newline(out, indent, depth);
      out.push_back(']');
      return {};
    }
    case Value::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        if (indent > 0) Newline(out, indent, depth + 1);
        String(k, out);
        out.push_back(':');
        // Indented output separates key and value with ": ".
        if (indent > 0) out.push_back(' ');
        if (auto st = WriteAt(e, out, indent, depth + 1); !st) return st;
      }
      if (indent > 0 && !v.empty()) Newline(out, indent, depth);
      out.push_back('}');
      return {};
    }
  }
  return Fail("json: unsupported type");
}

}  // namespace support
