// The duration text form used in statistics, the request log and the console:
// "0s", "750ns", "1.5µs", "12.345678ms", "1.5s", "2m3.25s", "1h0m0s", with a
// leading "-" for negative durations.
#pragma once

#include <chrono>
#include <string>

namespace support {

std::string FormatDuration(std::chrono::nanoseconds d);

// Whole seconds plus the remaining nanoseconds / 1e9.
double Seconds(std::chrono::nanoseconds d);

}  // namespace support
