// UTF-8 decoding of one character at a time, the way every text-handling
// piece of the program needs it: a byte that does not begin a complete, valid
// sequence is reported as invalid with length 1.
#pragma once

#include <cstddef>
#include <string_view>

namespace support {

struct Utf8Char {
  char32_t code;     // the code point, or U+FFFD for an invalid byte
  std::size_t size;  // bytes consumed: 1 to 4
  bool valid;
};

// Decodes the character at the start of `s` (which must not be empty).
Utf8Char DecodeUtf8(std::string_view s);

// Length of the valid sequence that `lead` announces (1-4), or 0 when `lead`
// cannot begin a sequence.
std::size_t Utf8SequenceLength(unsigned char lead);

inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

}  // namespace support
