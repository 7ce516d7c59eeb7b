// Utf8Splitter's template member; included by cmd.h.
#include "support/utf8.h"

namespace lm {

template <class F>
void Utf8Splitter::Drain(F& emit, bool atEnd) {
  std::size_t i = 0;
  while (i < carry_.size()) {
    const std::string_view rest = std::string_view(carry_).substr(i);
    const std::size_t want = support::Utf8SequenceLength(static_cast<unsigned char>(rest[0]));
    if (!atEnd && want > rest.size()) {
      bool couldComplete = true;  // only continuation bytes so far
      for (std::size_t k = 1; k < rest.size(); ++k)
        couldComplete = couldComplete && (static_cast<unsigned char>(rest[k]) & 0xC0) == 0x80;
      if (couldComplete) break;  // wait for the rest of the sequence
    }
    const support::Utf8Char c = support::DecodeUtf8(rest);
    emit(c.valid ? rest.substr(0, c.size) : support::kReplacementChar);
    i += c.size;
  }
  carry_.erase(0, i);
}

}  // namespace lm
