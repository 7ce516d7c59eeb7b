// Our JSON writer: exact bytes for streamed lines, request bodies and error
// answers, which no general-purpose library produces.
//
// Map keys come out in ascending byte order; strings are escaped with \n \r \t
// \b \f, other controls as \u00xx, U+2028/U+2029 always escaped, each invalid
// UTF-8 byte as \ufffd, and "<", ">", "&" as \u003c \u003e \u0026 when HTML
// escaping is on. Floats take the shortest form that reads back, with an
// exponent only below 1e-6 or from 1e21. NaN and infinities cannot be written.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"
#include "support/value.h"

namespace support {

class JsonWriter {
 public:
  explicit JsonWriter(bool escape_html = true) : escape_html_(escape_html) {}

  bool escape_html() const { return escape_html_; }

  // Appends `s` as a quoted JSON string.
  void String(std::string_view s, std::string& out) const;
  // Appends the string's escaped contents without the enclosing quotes.
  void StringBody(std::string_view s, std::string& out) const;
  // Appends `v`; `indent` > 0 spreads objects and arrays over lines with that
  // many spaces per level. Fails (and leaves `out` partly written) on NaN/Inf.
  Status Write(const Value& v, std::string& out, int indent = 0) const;

  static Status Float64(double f, std::string& out);
  static Status Float32(float f, std::string& out);

 private:
  Status WriteAt(const Value& v, std::string& out, int indent, int depth) const;
  bool escape_html_;
};

}  // namespace support
