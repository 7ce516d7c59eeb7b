// File-system error texts in the form the walk and the reader report:
// "<op> <path>: no such file or directory".
#pragma once

#include <cctype>
#include <cstring>
#include <string>

namespace files {

inline std::string OsError(const char* op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return std::string(op) + " " + path + ": " + text;
}

}  // namespace files
