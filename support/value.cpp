/*
 * Carries a point in time as an nlohmann binary value tagged kTimeSubtype, holding its RFC 3339
 * text as bytes. MakeTime builds one, IsTime recognises one and TimeText reads the text back.
 */
#include "support/value.h"

namespace support {

Value MakeTime(const std::string& rfc3339) {
  return Value::binary(std::vector<std::uint8_t>(rfc3339.begin(), rfc3339.end()), kTimeSubtype);
}

bool IsTime(const Value& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kTimeSubtype;
}

std::string TimeText(const Value& v) {
  const auto& bytes = v.get_binary();
  // The subtype is not checked here, so callers test IsTime first.
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace support
