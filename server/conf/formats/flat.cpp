// Java properties, dotenv and INI: line-based formats of our own reading.
#include <string>
#include <vector>

#include "server/conf/formats/formats.h"
#include "support/text_form.h"

namespace conf::formats {
namespace {

using support::Value;

// Newline is left out because callers split lines first; '\r' is included so CRLF lines trim
// cleanly.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\r'; }

using support::Trim;

// A final line without a newline is kept and a trailing newline adds no empty line, so "a\nb\n"
// gives two lines and empty text gives none.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// index is zero-based; the message counts from 1.
std::string LineError(std::size_t index, const std::string& what) {
  return "line " + std::to_string(index + 1) + ": " + what;
}

// ---- Java properties ------------------------------------------------------

// Joins continuation lines (a line ending in an odd number of backslashes).
std::vector<std::string> LogicalLines(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  bool continuing = false;
  for (std::string_view line : Lines(text)) {
    // The '\r' of a CRLF ending is removed before the backslashes are counted, so a continuation
    // marker still works.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // On a continuation line only leading white space is dropped, and blank or comment-looking
    // text there is kept as data; comments are skipped only at the start of a logical line.
    if (continuing) {
      while (!line.empty() && IsSpace(line.front())) line.remove_prefix(1);
    } else {
      std::string_view t = Trim(line);
      if (t.empty() || t.front() == '#' || t.front() == '!') continue;
    }
    // Only an odd run of trailing backslashes continues the line: two are an escaped backslash,
    // three continue it and only the last is removed.
    std::size_t slashes = 0;
    while (slashes < line.size() && line[line.size() - 1 - slashes] == '\\') ++slashes;
    continuing = slashes % 2 == 1;
    current.append(continuing ? line.substr(0, line.size() - 1) : line);
    if (!continuing) out.push_back(std::exchange(current, {}));
  }
  // A file that ends in the middle of a continuation still yields its joined last line.
  if (!current.empty()) out.push_back(current);
  return out;
}

// Shared by property keys and values and by double-quoted dotenv values. A lone trailing backslash
// is kept literally and unknown escapes give the character itself, so "\=" gives "=".
support::Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    switch (c) {
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        if (i + 4 >= s.size()) return support::Fail("invalid unicode escape");
        unsigned code = 0;
        for (int k = 1; k <= 4; ++k) {
          const char h = s[i + static_cast<std::size_t>(k)];
          code <<= 4;
          if (h >= '0' && h <= '9') code |= static_cast<unsigned>(h - '0');
          else if (h >= 'a' && h <= 'f') code |= static_cast<unsigned>(h - 'a' + 10);
          else if (h >= 'A' && h <= 'F') code |= static_cast<unsigned>(h - 'A' + 10);
          else return support::Fail("invalid unicode escape \\u" + std::string(s.substr(i + 1, 4)));
        }
        i += 4;
        if (code < 0x80) {
          out += static_cast<char>(code);
        } else if (code < 0x800) {
          out += static_cast<char>(0xC0 | (code >> 6));
          out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
          out += static_cast<char>(0xE0 | (code >> 12));
          out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (code & 0x3F));
        }
        break;
      }
      default: out += c;
    }
  }
  return out;
}

// ---- dotenv --------------------------------------------------------------

support::Result<std::string> DotenvValue(std::string_view raw) {
  raw = Trim(raw);
  if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
    const char q = raw.front();
    // The first matching quote closes the value; inside double quotes a quote after a backslash
    // does not close it, inside single quotes nothing is escaped.
    std::size_t end = 1;
    while (end < raw.size() && !(raw[end] == q && (q == '\'' || raw[end - 1] != '\\'))) ++end;
    if (end >= raw.size()) return support::Fail("unterminated quoted value");
    std::string_view inner = raw.substr(1, end - 1);
    // Single-quoted text is taken literally; double-quoted text goes through the properties
    // unescaper.
    if (q == '\'') return std::string(inner);
    return Unescape(inner);
  }
  // An unquoted value ends at " #", so "a#b" keeps its '#' while "a # b" gives "a".
  const std::size_t comment = raw.find(" #");
  return std::string(Trim(raw.substr(0, comment)));
}

}  // namespace

support::Result<Value> ParseProperties(std::string_view text) {
  Value root = Value::object();
  for (const std::string& line : LogicalLines(text)) {
    std::string_view s = Trim(line);
    std::size_t end = 0;
    while (end < s.size() && s[end] != '=' && s[end] != ':' && !IsSpace(s[end])) {
      end += s[end] == '\\' ? 2 : 1;
    }
    // A trailing backslash can push end one past the text.
    end = std::min(end, s.size());
    auto key = Unescape(s.substr(0, end));
    std::string_view rest = s.substr(end);
    while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
    // Only one separator is consumed, so "a==b" gives the value "=b"; a line holding only a key
    // gives an empty value.
    if (!rest.empty() && (rest.front() == '=' || rest.front() == ':')) rest.remove_prefix(1);
    while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
    auto value = Unescape(rest);
    if (!key) return std::unexpected(key.error());
    if (!value) return std::unexpected(value.error());
    // Dotted keys nest: "models.summarize=api" sets root.models.summarize.
    SetDotted(root, *key, *value);
  }
  return root;
}

support::Result<Value> ParseDotenv(std::string_view text) {
  Value root = Value::object();
  const auto lines = Lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view s = Trim(lines[i]);
    if (s.empty() || s.front() == '#') continue;
    // A shell-style "export " prefix is dropped.
    if (s.starts_with("export ")) s = Trim(s.substr(7));
    // Whichever of '=' or ':' comes first separates the name from the value.
    const std::size_t eq = s.find_first_of("=:");
    if (eq == std::string_view::npos) return support::Fail(LineError(i, "missing '=' after the name"));
    const std::string_view name = Trim(s.substr(0, eq));
    if (name.empty()) return support::Fail(LineError(i, "empty name"));
    auto value = DotenvValue(s.substr(eq + 1));
    if (!value) return support::Fail(LineError(i, value.error().message));
    // Names stay flat, dots included, and a later line with the same name replaces the earlier
    // one.
    root[std::string(name)] = *value;
  }
  return root;
}

support::Result<Value> ParseIni(std::string_view text) {
  Value root = Value::object();
  std::string section;
  const auto lines = Lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view s = Trim(lines[i]);
    if (s.empty() || s.front() == ';' || s.front() == '#') continue;
    if (s.front() == '[') {
      if (s.back() != ']') return support::Fail(LineError(i, "unclosed section: " + std::string(s)));
      section = std::string(Trim(s.substr(1, s.size() - 2)));
      // Keys in a [DEFAULT] section are placed at the top level.
      if (section == "DEFAULT") section.clear();
      continue;
    }
    const std::size_t eq = s.find_first_of("=:");
    if (eq == std::string_view::npos) return support::Fail(LineError(i, "key-value delimiter not found: " + std::string(s)));
    std::string_view value = Trim(s.substr(eq + 1));
    // One pair of matching outer quotes is removed; nothing inside is unescaped.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    const std::string key(Trim(s.substr(0, eq)));
    // Keys under [models] become models.<key>, and a dotted key nests further.
    SetDotted(root, section.empty() ? key : section + "." + key, std::string(value));
  }
  return root;
}

}  // namespace conf::formats
