// Console output. Every line goes out in one write(2), so lines printed by
// concurrent requests never interleave inside a line.
#pragma once

#include <string>
#include <string_view>

namespace support {

// Writes `text` as it is (no line feed added) to standard output / error.
void Out(std::string_view text);
void Err(std::string_view text);

// "2006/01/02 15:04:05 " in local time, the prefix of dated lines.
std::string DatePrefix();

}  // namespace support
