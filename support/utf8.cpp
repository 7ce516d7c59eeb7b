/*
 * Decodes UTF-8 one character at a time. Utf8SequenceLength classifies the lead byte. DecodeUtf8
 * then takes that length, checks the second byte against the range the lead allows, checks every
 * later continuation byte, and builds the code point; every failure gives U+FFFD with size 1.
 */
#include "support/utf8.h"

namespace support {

std::size_t Utf8SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  // Bytes 0x80-0xC1 are continuation bytes or overlong two-byte leads, so they cannot begin a
  // sequence.
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF5) return 4;
  return 0;
}

Utf8Char DecodeUtf8(std::string_view s) {
  constexpr Utf8Char kInvalid{0xFFFD, 1, false};
  const auto b0 = static_cast<unsigned char>(s[0]);
  const std::size_t n = Utf8SequenceLength(b0);
  if (n == 1) return {b0, 1, true};
  // A bad lead byte or a sequence cut off by the end of `s` counts as one invalid byte.
  if (n == 0 || s.size() < n) return kInvalid;
  // The second byte's range depends on the lead byte (no overlong forms,
  // no surrogates, nothing above U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 == 0xE0) lo = 0xA0;
  if (b0 == 0xED) hi = 0x9F;
  if (b0 == 0xF0) lo = 0x90;
  if (b0 == 0xF4) hi = 0x8F;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return kInvalid;
  // The lead byte keeps its low 7-n bits. For "é" (C3 A9): n=2, mask 0x1F, so (0x03<<6)|0x29 =
  // 0xE9.
  char32_t code = b0 & (0xFF >> (n + 1));
  code = (code << 6) | (b1 & 0x3F);
  for (std::size_t i = 2; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return kInvalid;
    code = (code << 6) | (b & 0x3F);
  }
  return {code, n, true};
}

}  // namespace support
