// Where streamed lines go: the response of a request (the HTTP request
// handle implements this) or, in tests and benchmarks, memory.
#pragma once

#include <string_view>

#include "support/error.h"

namespace support {

class LineSink {
 public:
  virtual ~LineSink() = default;
  // Sets a response header; no effect once the response has started.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  // Appends body bytes (starting the response with status 200 if needed).
  virtual Status Write(std::string_view data) = 0;
  // Sends what was written so far to the client at once.
  virtual Status Flush() = 0;
};

}  // namespace support
