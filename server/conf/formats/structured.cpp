// JSON, TOML and YAML: thin adapters over the libraries.
#include <toml++/toml.h>

#include <sstream>

#include "server/conf/formats/formats.h"
#include "support/yaml_values.h"

namespace conf::formats {
namespace {

using support::Value;

// Converts a parsed TOML tree recursively: tables become maps keyed by their names, arrays become
// lists, and dates, times and date-times become text in TOML's own notation.
Value FromToml(const toml::node& n) {
  if (auto t = n.as_table()) {
    Value obj = Value::object();
    for (const auto& [k, v] : *t) obj[std::string(k.str())] = FromToml(v);
    return obj;
  }
  if (auto a = n.as_array()) {
    Value list = Value::array();
    for (const auto& v : *a) list.push_back(FromToml(v));
    return list;
  }
  if (auto s = n.as_string()) return s->get();
  if (auto i = n.as_integer()) return i->get();
  if (auto f = n.as_floating_point()) return f->get();
  if (auto b = n.as_boolean()) return b->get();
  std::ostringstream text;  // dates and times: their TOML text
  if (auto d = n.as_date()) text << d->get();
  if (auto t = n.as_time()) text << t->get();
  if (auto dt = n.as_date_time()) text << dt->get();
  return text.str();
}

}  // namespace

support::Result<Value> ParseJson(std::string_view text) {
  try {
    return Value::parse(text);
  } catch (const Value::exception& e) {
    return support::Fail(e.what());
  }
}

support::Result<Value> ParseToml(std::string_view text) {
  try {
    return FromToml(toml::parse(text));
  } catch (const toml::parse_error& e) {
    std::ostringstream msg;
    msg << e.description() << " (line " << e.source().begin.line << ", column "
        << e.source().begin.column << ")";
    return support::Fail(msg.str());
  }
}

support::Result<Value> ParseYamlDoc(std::string_view text) {
  auto v = support::ParseYaml(text);
  // An empty YAML document parses to null; returning an empty map makes an empty file behave like
  // a file with no keys.
  if (v && v->is_null()) return Value::object();
  return v;
}

// Each dot opens a nested map: "a.b.c" sets root["a"]["b"]["c"]; an empty part, as in "a..b",
// becomes an empty-string key, and the last assignment to a path wins.
void SetDotted(Value& root, std::string_view key, Value v) {
  Value* at = &root;
  for (std::size_t dot; (dot = key.find('.')) != std::string_view::npos; key.remove_prefix(dot + 1)) {
    Value& next = (*at)[std::string(key.substr(0, dot))];
    if (!next.is_object()) next = Value::object();
    at = &next;
  }
  (*at)[std::string(key)] = std::move(v);
}

}  // namespace conf::formats
