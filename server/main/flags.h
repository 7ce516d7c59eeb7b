// The command-line flag parser: boolean flags written with one or two dashes,
// an optional "=value" (1, 0, t, f, true, false in lower, upper or capitalised
// form); parsing stops at the first non-flag or after "--".
#pragma once

#include <map>
#include <string>
#include <vector>

namespace flags {

struct BoolFlag {
  std::string name;
  std::string help;
};

enum class Outcome { kOk, kHelp, kError };

struct ParseResult {
  Outcome outcome = Outcome::kOk;
  std::map<std::string, bool> values;  // every registered flag, default off
  std::string diagnostics;             // what goes to standard error
};

// `program` is the program path as invoked; `args` the arguments after it.
ParseResult Parse(const std::string& program, const std::vector<BoolFlag>& defs,
                  const std::vector<std::string>& args);

std::string Usage(const std::string& program, const std::vector<BoolFlag>& defs);

}  // namespace flags
