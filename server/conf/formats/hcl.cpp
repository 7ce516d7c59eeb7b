// HCL: attributes (`key = value`), blocks (`key "label" { ... }`), strings,
// numbers, booleans, lists and objects, with #, // and /* */ comments.
#include <charconv>
#include <string>

#include "server/conf/formats/formats.h"

namespace conf::formats {
namespace {

using support::Value;

// Recursive-descent reader over a borrowed view, so the text must outlive the parser; pos_ is its
// only state and only Scalar moves it backwards.
class HclParser {
 public:
  explicit HclParser(std::string_view s) : s_(s) {}

  support::Result<Value> Document() {
    Value root = Value::object();
    if (auto st = Body(root, /*closing=*/0); !st) return std::unexpected(st.error());
    return root;
  }

 private:
  // The line is counted from the start of the text up to pos_ on each error, so successful parses
  // pay nothing for it.
  support::Status Error(const std::string& what) {
    std::size_t line = 1;
    for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i) line += s_[i] == '\n';
    return support::Fail("line " + std::to_string(line) + ": " + what);
  }

  void Skip() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      // Commas count as white space, so list items and object entries may be separated by commas
      // or by nothing at all.
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',') {
        ++pos_;
      } else if (c == '#' || s_.substr(pos_, 2) == "//") {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else if (s_.substr(pos_, 2) == "/*") {
        const std::size_t end = s_.find("*/", pos_ + 2);
        // An unclosed block comment runs to the end of the text.
        pos_ = end == std::string_view::npos ? s_.size() : end + 2;
      } else {
        return;
      }
    }
  }

  // '.' and '-' are allowed so dotted or hyphenated bare keys and numbers like 1.5 or -3 scan as
  // one word.
  static bool IdentChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  }

  support::Result<std::string> Key() {
    // A quoted key is read with the same escapes as a string value.
    if (pos_ < s_.size() && s_[pos_] == '"') return String();
    const std::size_t start = pos_;
    while (pos_ < s_.size() && IdentChar(s_[pos_])) ++pos_;
    if (start == pos_) return std::unexpected(Error("expected a key").error());
    return std::string(s_.substr(start, pos_ - start));
  }

  support::Result<std::string> String() {
    ++pos_;  // opening quote
    std::string out;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      char c = s_[pos_++];
      if (c == '\n') break;
      if (c == '\\' && pos_ < s_.size()) {
        c = s_[pos_++];
        // Only n, t and r are translated; any other escaped character stands for itself, so a
        // backslash before a quote gives a quote.
        c = c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
      }
      out += c;
    }
    if (pos_ >= s_.size() || s_[pos_] != '"') return std::unexpected(Error("unterminated string").error());
    ++pos_;
    return out;
  }

  // Entries until `closing` ('}' for an object, 0 for the document's end).
  support::Status Body(Value& obj, char closing) {
    for (;;) {
      Skip();
      // Reaching the end of the text is an error only inside an object.
      if (pos_ >= s_.size()) return closing ? Error("expected '}'") : support::Status{};
      if (s_[pos_] == closing) {
        ++pos_;
        return {};
      }
      auto key = Key();
      if (!key) return std::unexpected(key.error());
      Skip();
      if (pos_ < s_.size() && (s_[pos_] == '=' || s_[pos_] == ':')) {
        ++pos_;
        auto v = Val();
        if (!v) return std::unexpected(v.error());
        // A repeated attribute replaces the earlier value.
        obj[*key] = std::move(*v);
        continue;
      }
      // A block: optional string labels, then an object.
      Value* target = &obj[*key];
      while (pos_ < s_.size() && s_[pos_] == '"') {
        auto label = String();
        if (!label) return std::unexpected(label.error());
        // A non-map value already stored on this path is replaced by a map.
        if (!target->is_object()) *target = Value::object();
        target = &(*target)[*label];
        Skip();
      }
      if (pos_ >= s_.size() || s_[pos_] != '{') return Error("expected '=' or '{' after " + *key);
      ++pos_;
      if (!target->is_object()) *target = Value::object();
      if (auto st = Body(*target, '}'); !st) return st;
    }
  }

  support::Result<Value> Val() {
    Skip();
    if (pos_ >= s_.size()) return std::unexpected(Error("expected a value").error());
    const char c = s_[pos_];
    if (c == '"') {
      auto s = String();
      if (!s) return std::unexpected(s.error());
      return Value(*s);
    }
    if (c == '{') {
      ++pos_;
      Value obj = Value::object();
      if (auto st = Body(obj, '}'); !st) return std::unexpected(st.error());
      return obj;
    }
    if (c == '[') {
      ++pos_;
      Value list = Value::array();
      for (;;) {
        Skip();
        if (pos_ < s_.size() && s_[pos_] == ']') {
          ++pos_;
          return list;
        }
        auto v = Val();
        // A missing ']' surfaces as the "expected a value" error from the recursive call at the
        // end of the text.
        if (!v) return v;
        list.push_back(std::move(*v));
      }
    }
    return Scalar();
  }

  support::Result<Value> Scalar() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && (IdentChar(s_[pos_]) || s_[pos_] == '+')) ++pos_;
    const std::string_view word = s_.substr(start, pos_ - start);
    if (word == "true") return Value(true);
    if (word == "false") return Value(false);
    std::int64_t i = 0;
    // Integers are tried first and the whole word must be consumed, so "42" stays an integer while
    // "4.2" or "1e3" becomes a double.
    if (auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), i);
        ec == std::errc() && p == word.data() + word.size() && !word.empty())
      return Value(i);
    double d = 0;
    if (auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), d);
        ec == std::errc() && p == word.data() + word.size() && !word.empty())
      return Value(d);
    // Rewinding to the word's start makes the error's line number point at the bad value.
    pos_ = start;
    return std::unexpected(Error("unexpected value").error());
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

support::Result<Value> ParseHcl(std::string_view text) { return HclParser(text).Document(); }

}  // namespace conf::formats
