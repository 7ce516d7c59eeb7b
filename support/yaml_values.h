// YAML to values. yaml-cpp parses; we resolve each plain scalar's kind
// ourselves so that every reader of YAML in the program agrees:
//   whole numbers (decimal, 0x, 0o, 0b, leading-0 octal, "_" dropped) -> int64,
//   or uint64 beyond the signed range; fractions/exponents, .inf, -.inf, .nan
//   -> double; true/True/TRUE/false/False/FALSE -> bool; null/Null/NULL/~/empty
//   -> null; dates and date-times -> a point in time (support/value.h); every
//   other plain scalar and every quoted scalar -> text.
// A key written twice in one mapping is an error.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string_view>

#include "support/error.h"
#include "support/value.h"

namespace support {

// Parses the first document of `text`; an empty document gives null.
Result<YAML::Node> LoadYaml(std::string_view text);

// Converts a parsed node to a value under the rules above.
Result<Value> YamlToValue(const YAML::Node& node);

// Convenience: LoadYaml then YamlToValue.
Result<Value> ParseYaml(std::string_view text);

// The kind a plain (unquoted) scalar resolves to.
Value ResolvePlainScalar(std::string_view s);

// True when `node` is a plain scalar (not quoted, no explicit text tag).
bool IsPlainScalar(const YAML::Node& node);

}  // namespace support
