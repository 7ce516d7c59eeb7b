/*
 * Parses boolean command-line flags against a list of definitions and builds the usage text shown
 * on help or error. Parse seeds every defined flag with false, then walks the arguments until the
 * first non-flag or "--". Each flag sets true, or the value after "=" as read by ParseBool, and a
 * later repeat overwrites an earlier one.
 */
#include "server/main/flags.h"

#include <algorithm>
#include <optional>

#include "support/text_form.h"

namespace flags {
namespace {

std::optional<bool> ParseBool(const std::string& v) {
  static const char* kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : kTrue)
    if (v == t) return true;
  for (const char* f : kFalse)
    if (v == f) return false;
  return std::nullopt;
}

const BoolFlag* Find(const std::vector<BoolFlag>& defs, const std::string& name) {
  for (const auto& d : defs)
    if (d.name == name) return &d;
  return nullptr;
}

}  // namespace

std::string Usage(const std::string& program, const std::vector<BoolFlag>& defs) {
  std::vector<const BoolFlag*> sorted;
  for (const auto& d : defs) sorted.push_back(&d);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::string out = "Usage of " + program + ":\n";
  for (const BoolFlag* d : sorted) {
    out += "  -" + d->name;
    // A one-letter name keeps its help on the same line after a tab; longer names put it on the
    // next, indented line.
    out += d->name.size() == 1 ? "\t" : "\n    \t";
    out += d->help + "\n";
  }
  return out;
}

ParseResult Parse(const std::string& program, const std::vector<BoolFlag>& defs,
                  const std::vector<std::string>& args) {
  ParseResult r;
  for (const auto& d : defs) r.values[d.name] = false;
  auto fail = [&](const std::string& line) {
    r.outcome = Outcome::kError;
    r.diagnostics = line + "\n" + Usage(program, defs);
    return r;
  };
  for (const std::string& s : args) {
    // A lone "-" also ends parsing, like any argument not starting with a dash.
    if (s.size() < 2 || s[0] != '-') break;  // first non-flag ends parsing
    std::size_t dashes = 1;
    if (s[1] == '-') {
      if (s.size() == 2) break;  // "--"
      dashes = 2;
    }
    std::string name = s.substr(dashes);
    // Catches "---x", "-=x" and the like.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    std::optional<std::string> value;
    if (const std::size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // -h and -help give help only when no flag of that name is defined; an unknown name is
    // rejected before its value is looked at.
    if (!Find(defs, name)) {
      if (name == "h" || name == "help") {
        r.outcome = Outcome::kHelp;
        r.diagnostics = Usage(program, defs);
        return r;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (!value) {
      r.values[name] = true;
      continue;
    }
    const auto b = ParseBool(*value);
    if (!b) return fail("invalid boolean value " + support::Quote(*value) + " for -" + name + ": parse error");
    r.values[name] = *b;
  }
  return r;
}

}  // namespace flags
