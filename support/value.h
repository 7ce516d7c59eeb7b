// The program's one dynamic value type, and how a point in time is carried in it.
//
// Values read from YAML, JSON or request bodies are nlohmann::json. JSON has no
// point-in-time kind, so a time is stored as a binary value with subtype
// kTimeSubtype whose bytes are the RFC 3339 text of the instant
// ("2024-01-02T03:04:05Z"); it is written to JSON as that string.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace support {

using Value = nlohmann::json;

inline constexpr std::uint8_t kTimeSubtype = 0x54;  // 'T'

Value MakeTime(const std::string& rfc3339);
bool IsTime(const Value& v);
std::string TimeText(const Value& v);

}  // namespace support
