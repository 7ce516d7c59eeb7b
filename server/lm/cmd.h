// The command runner: starts the program `lm` (found on PATH, never through a
// shell) with the request's arguments, streams its standard output one UTF-8
// character per token line, and ends with a result line holding the whole
// output. The child runs in its own process group; a cancelled request ends
// it (SIGTERM, then SIGKILL after kKillGrace) and it is always reaped.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "server/lm/utils.h"
#include "support/cancel.h"
#include "support/line_sink.h"

namespace lm {

inline constexpr std::size_t kReadBuffer = 4096;
inline constexpr auto kKillGrace = std::chrono::milliseconds(500);

void RunCmd(const std::string& cmdName, const std::vector<std::string>& params, support::LineSink& c,
            const support::Cancellation& cancel, Outcome& out);

// Splits a byte stream into UTF-8 characters; a byte that does not begin a
// complete valid sequence gives one U+FFFD. An incomplete sequence at the end
// of a piece waits for the next piece (or for Finish).
class Utf8Splitter {
 public:
  template <class F>
  void Feed(std::string_view bytes, F&& emit) {
    carry_.append(bytes);
    Drain(emit, false);
  }
  template <class F>
  void Finish(F&& emit) {
    Drain(emit, true);
  }

 private:
  template <class F>
  void Drain(F& emit, bool atEnd);
  std::string carry_;
};

// "exit status 2", "signal: killed", ... for a waitpid status.
std::string ExitText(int waitStatus);

// The executable `name` on PATH, or the error text of a failed look-up.
support::Result<std::string> LookPath(const std::string& name);

}  // namespace lm

#include "server/lm/cmd_splitter.inl"
