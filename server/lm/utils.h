// Streamed lines and inference statistics, shared by every worker.
//
// A streamed line is "data: " + the message as JSON + "\n\n", flushed at
// once. TokenStream holds the timing rules and counters that both model
// backends follow, so their lines and statistics cannot drift apart.
// Workers end through Outcome: one message handed over on `result` or
// `error`; a hand-over ends at once when the request is cancelled.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/types/types.h"
#include "support/cancel.h"
#include "support/channel.h"
#include "support/json_writer.h"
#include "support/line_sink.h"

namespace lm {

using types::StreamedMessage;

// A JSON encoder on one response; its buffer is reused line after line.
struct Encoder {
  explicit Encoder(bool escapeHtml) : writer(escapeHtml) {}
  support::JsonWriter writer;
  std::string buf;
};

// Appends the message's JSON text (keys content, num, msg_type, data).
support::Status EncodeMsg(const StreamedMessage& msg, const support::JsonWriter& w, std::string& out);

// Writes one streamed line and flushes it.
support::Status StreamMsg(const StreamedMessage& msg, support::LineSink& c, Encoder& enc);

StreamedMessage createMsg(std::string msg, std::int64_t n);
StreamedMessage createErrorMsg(std::string msg);

// The two unbuffered hand-overs of one request.
struct Outcome {
  support::Handover<StreamedMessage> result;
  support::Handover<StreamedMessage> error;
};

// Tokens per second: ntokens / seconds through "%.2f" and back; 0 when the
// quotient is not a finite number.
double TokensPerSecond(std::int64_t ntokens, std::chrono::nanoseconds emitting);

types::InferenceStats ComputeStats(std::chrono::nanoseconds thinking, std::chrono::nanoseconds emitting,
                                   std::int64_t ntokens);

// The "result" message: the result record encoded as JSON and decoded back
// into the data map.
StreamedMessage ResultMsg(const types::InferenceResult& result, std::int64_t num);

// The token stream of one inference: timing, counters, token lines and the
// result line. Used on the worker thread only.
class TokenStream {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Pause = std::function<void()>;

  explicit TokenStream(support::LineSink& sink, Clock clock = nullptr, Pause pause = nullptr);

  // Takes the start instant and the provisional first-token instant.
  void Begin();
  // One chunk: the first-chunk step when none came before, then the console
  // print (verbose) and the token line numbered ntokens.
  void Chunk(std::string_view text);
  std::int64_t ntokens() const { return ntokens_; }
  // Statistics (with the verbose lines) and the result line; returns the
  // result message for the hand-over.
  StreamedMessage Finish();

 private:
  support::LineSink& sink_;
  Encoder enc_{true};
  Clock clock_;
  Pause pause_;
  std::chrono::steady_clock::time_point start_, startEmitting_;
  std::chrono::nanoseconds thinking_{0};
  std::int64_t ntokens_ = 0;
  std::vector<std::string> tokens_;
};

// The texts of a list of values; other elements are left out with the line
// "Skipping non-string element in interfaceToStringArray: <value>".
std::vector<std::string> InterfaceToStringArray(const support::Value& list);

}  // namespace lm
