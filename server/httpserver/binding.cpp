// Binding a request body into a map: JSON, URL-encoded and multipart forms.
#include <string_view>

#include "server/httpserver/context.h"
#include "support/text_form.h"

namespace httpserver {
namespace {

using support::Value;

support::Error BadRequest(std::string msg) { return support::Error::Http(400, std::move(msg)); }

std::string_view Trim(std::string_view s) { return support::Trim(s, " \t"); }

// Numbers become 64-bit floats, at every depth.
void NumbersToFloat(Value& v) {
  // Integers become doubles too, so 3 binds as 3.0; arrays and objects are then walked element by
  // element.
  if (v.is_number()) v = v.get<double>();
  if (v.is_structured())
    for (auto& e : v) NumbersToFloat(e);
}

// Only arrays, strings, booleans and numbers reach here, since null and objects are handled before
// the call.
const char* JsonKind(const Value& v) {
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  return "number";
}

// The description part of a parser message ("... : <description>").
std::string Description(const std::string& what) {
  // Cuts after the first ": ", so text without one is returned whole.
  const std::size_t colon = what.find(": ");
  return colon == std::string::npos ? what : what.substr(colon + 2);
}

support::Status BindJson(std::string_view body, Value& out) {
  const std::size_t start = body.find_first_not_of(" \t\r\n");
  // A body of only whitespace is reported as "EOF" rather than as a syntax error.
  if (start == std::string_view::npos) return std::unexpected(BadRequest("EOF"));
  Value doc;
  try {
    // The SAX DOM builder is told to throw on errors; the final false turns off strict parsing, so
    // content after the first value is not rejected.
    nlohmann::detail::json_sax_dom_parser<Value> sax(doc, true);
    Value::sax_parse(body.begin(), body.end(), &sax, nlohmann::json::input_format_t::json, false);
  } catch (const Value::parse_error& e) {
    // An error at or past the end of the body means the input stopped early.
    if (e.byte >= body.size()) return std::unexpected(BadRequest("unexpected EOF"));
    return std::unexpected(BadRequest("Syntax error: offset=" + std::to_string(e.byte) +
                                      ", error=" + Description(e.what())));
  }
  // A JSON null binds nothing and is not an error.
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    // The offset where the decoder stood: after the opening bracket, or after a scalar.
    std::size_t offset = start + 1;
    // For a scalar, the offset is its start plus the length of its compact dump: "  42" has start
    // 2 and dump "42", giving offset 4.
    if (!doc.is_array()) offset = start + doc.dump().size();
    return std::unexpected(BadRequest("Unmarshal type error: expected=map[string]interface {}, got=" +
                                      std::string(JsonKind(doc)) + ", field=, offset=" +
                                      std::to_string(offset)));
  }
  // Numbers are converted and keys copied only after the type check; keys already in `out` are
  // overwritten.
  NumbersToFloat(doc);
  for (auto& [k, v] : doc.items()) out[k] = std::move(v);
  return {};
}

// -1 marks a character that is not a hex digit.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

support::Result<std::string> UrlDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // A '%' needs two hex digits after it; the error quotes up to three characters from the '%',
      // e.g. "%zz".
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0)
        return std::unexpected(BadRequest("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\""));
      // Two hex digits give one byte: "%41" yields 'A'.
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Adds the fields of `form` whose names are not set yet (first value wins).
support::Status AddFormFields(std::string_view form, Value& out) {
  while (!form.empty()) {
    const std::size_t amp = form.find('&');
    const std::string_view pair = form.substr(0, amp);
    // Drops the pair and its '&'; with no '&' left, the rest is consumed whole.
    form.remove_prefix(amp == std::string_view::npos ? form.size() : amp + 1);
    // Empty pairs, as in "a=1&&b=2", are skipped.
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    auto name = UrlDecode(pair.substr(0, eq));
    // A pair without '=' binds its name to an empty string.
    auto value = UrlDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!name) return std::unexpected(name.error());
    if (!value) return std::unexpected(value.error());
    // A name already present keeps its value, so the form "a=1&a=2" binds "1".
    if (!out.contains(*name)) out[*name] = *value;
  }
  return {};
}

// The parameter is looked for only after a ';', so the first segment never matches, and names
// compare case-sensitively. The value ends at the next ';' and loses one pair of surrounding
// quotes: "multipart/form-data; boundary=\"xy\"" yields "xy".
std::string HeaderParam(std::string_view header, std::string_view param) {
  std::size_t pos = 0;
  while ((pos = header.find(';', pos)) != std::string_view::npos) {
    std::string_view p = Trim(header.substr(++pos));
    if (p.size() > param.size() && p.substr(0, param.size()) == param && p[param.size()] == '=') {
      std::string_view v = p.substr(param.size() + 1);
      v = v.substr(0, v.find(';'));
      v = Trim(v);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return "";
}

support::Status BindMultipart(std::string_view body, const std::string& contentType, Value& out) {
  const std::string boundary = HeaderParam(contentType, "boundary");
  if (boundary.empty()) return std::unexpected(BadRequest("no multipart boundary param in Content-Type"));
  const std::string delim = "--" + boundary;
  // Text before the first delimiter is skipped.
  std::size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return std::unexpected(BadRequest("multipart: NextPart: EOF"));
  for (;;) {
    pos += delim.size();
    // A delimiter followed by "--" closes the body and ends the walk successfully.
    if (body.substr(pos, 2) == "--") return {};  // closing delimiter
    if (body.substr(pos, 2) != "\r\n") return std::unexpected(BadRequest("multipart: NextPart: EOF"));
    pos += 2;
    const std::size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string_view::npos) return std::unexpected(BadRequest("multipart: NextPart: EOF"));
    const std::string_view head = body.substr(pos, headEnd - pos);
    // A part's content runs up to the CRLF that precedes the next delimiter.
    const std::size_t next = body.find("\r\n" + delim, headEnd + 4);
    if (next == std::string_view::npos) return std::unexpected(BadRequest("multipart: NextPart: EOF"));
    const std::string_view content = body.substr(headEnd + 4, next - headEnd - 4);
    std::string disposition;
    for (std::string_view rest = head; !rest.empty();) {
      const std::size_t eol = rest.find("\r\n");
      const std::string_view line = rest.substr(0, eol);
      rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 2);
      // Header names compare case-insensitively, and when a part has several Content-Disposition
      // lines the last one counts.
      if (line.size() > 20 && strncasecmp(line.data(), "Content-Disposition:", 20) == 0)
        disposition = std::string(line.substr(20));
    }
    const std::string name = HeaderParam(disposition, "name");
    // Parts with a filename are not bound, and the first part with a given name wins.
    const bool isFile = disposition.find("filename=") != std::string::npos;
    if (!name.empty() && !isFile && !out.contains(name)) out[name] = std::string(content);
    // Skipping the CRLF leaves pos on the next delimiter, which the loop head steps over.
    pos = next + 2;
  }
}

support::Status BindXml(std::string_view body) {
  const std::size_t lt = body.find_first_not_of(" \t\r\n");
  // Only checks for something shaped like a start tag; anything else is reported with the body's
  // line count.
  const bool startTag = lt != std::string_view::npos && body[lt] == '<' &&
                        body.find('>', lt) != std::string_view::npos && lt + 1 < body.size() &&
                        body[lt + 1] != '>' && body[lt + 1] != ' ';
  if (!startTag) {
    std::size_t line = 1;
    for (char ch : body) line += ch == '\n';
    return std::unexpected(BadRequest("Syntax error: line=" + std::to_string(line) +
                                      ", error=XML syntax error: unexpected EOF"));
  }
  // Even a body that passes the check cannot be bound into a map, so both paths return an error.
  return std::unexpected(BadRequest(
      "Unsupported type error: type=map[string]interface {}, error=xml: unsupported type: "
      "map[string]interface {}"));
}

}  // namespace

support::Status Context::Bind(Value& out) const {
  // A non-object `out` is replaced by an empty object before anything is bound.
  if (!out.is_object()) out = Value::object();
  // Without a body nothing is bound, whatever the Content-Type says.
  if (!req_.has_body) return {};
  const std::string contentType = Header("Content-Type");
  // Parameters after ';' are dropped, and the media type is compared case-sensitively.
  const std::string media(Trim(std::string_view(contentType).substr(0, contentType.find(';'))));
  if (media == "application/json") return BindJson(req_.body, out);
  if (media == "application/x-www-form-urlencoded") {
    if (auto st = AddFormFields(req_.body, out); !st) return st;
    // The body is bound first, so its fields win over query fields of the same name.
    return AddFormFields(query(), out);
  }
  if (media == "multipart/form-data") return BindMultipart(req_.body, contentType, out);
  if (media == "application/xml" || media == "text/xml") return BindXml(req_.body);
  return std::unexpected(support::Error::Http(415, "Unsupported Media Type"));
}

}  // namespace httpserver
