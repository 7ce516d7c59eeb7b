// One error type for the whole program, and the result types built on it.
//
// An Error is either an HTTP error (status != 0), which the HTTP front answers
// with that status and message, or a plain error, answered as 500. `internal`
// carries the text of an inner cause (empty when there is none).
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace support {

struct Error {
  int status = 0;
  std::string message;
  std::string internal;

  static Error Plain(std::string msg) { return Error{0, std::move(msg), {}}; }
  static Error Http(int status, std::string msg, std::string internal = {}) {
    return Error{status, std::move(msg), std::move(internal)};
  }
  bool IsHttp() const { return status != 0; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string msg) {
  return std::unexpected(Error::Plain(std::move(msg)));
}

}  // namespace support
