#include "support/duration.h"

#include <cstdint>

namespace support {
namespace {

// Writes the `prec` low decimal digits of v as a fraction (".125"), dropping
// trailing zeros and the point itself when nothing remains; returns v / 10^prec.
std::uint64_t FracBackwards(std::string& rev, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

void IntBackwards(std::string& rev, std::uint64_t v) {
  do {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v > 0);
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string rev;  // built from the right, reversed at the end
  if (u == 0) return "0s";
  if (u < 1'000'000'000) {
    int prec = 0;
    if (u < 1'000) {
      rev = "sn";
    } else if (u < 1'000'000) {
      rev = "s\xB5\xC2";  // "µs" reversed byte by byte
      prec = 3;
    } else {
      rev = "sm";
      prec = 6;
    }
    u = FracBackwards(rev, u, prec);
    IntBackwards(rev, u);
  } else {
    rev = "s";
    u = FracBackwards(rev, u, 9);
    IntBackwards(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      IntBackwards(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        IntBackwards(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

double Seconds(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  return static_cast<double>(n / 1'000'000'000) + static_cast<double>(n % 1'000'000'000) / 1e9;
}

}  // namespace support
