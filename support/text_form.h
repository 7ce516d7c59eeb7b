// Text forms of values as the console shows them.
//
// DefaultText: a text unchanged, numbers in their shortest form ("6", "12.5",
// "1e+06"), true/false, "<nil>", lists as "[a b]", maps as "map[k:v ...]"
// sorted by key, points in time as "2024-01-02 03:04:05 +0000 UTC".
// Quote: a double-quoted text with backslash escapes (\" \\ \n \x00 ...).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/value.h"

namespace support {

std::string DefaultText(const Value& v);
void AppendDefaultText(const Value& v, std::string& out);

// Shortest decimal form of a float; exponent form when the exponent is below
// -4 or at least 6 ("1e+06", "1e-05").
std::string FormatFloatShortest(double f);

std::string Quote(std::string_view s);

// "[a b c]".
std::string BracketList(const std::vector<std::string>& items);

// `s` without the leading and trailing characters that are in `set`.
std::string_view Trim(std::string_view s, std::string_view set = " \t\r\n\f");

}  // namespace support
