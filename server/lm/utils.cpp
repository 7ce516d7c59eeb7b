/*
 * Streams one inference as server-sent lines: StreamMsg writes "data: ", the message JSON from
 * EncodeMsg and a blank line, then flushes. TokenStream must be driven as Begin, then one Chunk
 * per text piece, then Finish, all sharing one sink and one reused Encoder. The first Chunk adds a
 * start_emitting line before its token, and Finish sends the result line carrying the joined text
 * and ComputeStats' figures.
 */
#include "server/lm/utils.h"

#include <charconv>
#include <cmath>
#include <thread>

#include "server/state/state.h"
#include "support/console.h"
#include "support/duration.h"
#include "support/text_form.h"

namespace lm {

using namespace std::chrono;

// Data is written only when it is a non-empty object, and only that write can fail.
support::Status EncodeMsg(const StreamedMessage& msg, const support::JsonWriter& w, std::string& out) {
  out += "{\"content\":";
  w.String(msg.Content, out);
  out += ",\"num\":";
  out += std::to_string(msg.Num);
  out += ",\"msg_type\":";
  w.String(msg.MsgType, out);
  if (msg.Data.is_object() && !msg.Data.empty()) {
    out += ",\"data\":";
    if (auto st = w.Write(msg.Data, out); !st) return st;
  }
  out += '}';
  return {};
}

support::Status StreamMsg(const StreamedMessage& msg, support::LineSink& c, Encoder& enc) {
  c.SetHeader("Content-Type", "application/json");
  if (auto st = c.Write("data: "); !st) return st;
  // EncodeMsg appends, so the previous line's text must be cleared first.
  enc.buf.clear();
  if (auto st = EncodeMsg(msg, enc.writer, enc.buf); !st) return st;
  enc.buf += "\n\n";
  if (auto st = c.Write(enc.buf); !st) return st;
  return c.Flush();
}

StreamedMessage createMsg(std::string msg, std::int64_t n) {
  return StreamedMessage{std::move(msg), n, types::kMsgToken, nullptr};
}

StreamedMessage createErrorMsg(std::string msg) {
  return StreamedMessage{std::move(msg), 0, types::kMsgError, nullptr};
}

double TokensPerSecond(std::int64_t ntokens, nanoseconds emitting) {
  const double quotient = static_cast<double>(ntokens) / support::Seconds(emitting);
  if (!std::isfinite(quotient)) return 0;
  char text[64];
  // Rounds through text: 100 tokens over 3 s gives 33.333…, printed "33.33" and returned as 33.33;
  // zero emitting time gives a non-finite quotient and so 0.
  const int n = std::snprintf(text, sizeof text, "%.2f", quotient);
  double back = 0;
  auto [p, ec] = std::from_chars(text, text + n, back);
  return ec == std::errc() ? back : 0;
}

types::InferenceStats ComputeStats(nanoseconds thinking, nanoseconds emitting, std::int64_t ntokens) {
  const nanoseconds total = thinking + emitting;
  return types::InferenceStats{
      support::Seconds(thinking), support::FormatDuration(thinking),
      support::Seconds(emitting), support::FormatDuration(emitting),
      support::Seconds(total),    support::FormatDuration(total),
      TokensPerSecond(ntokens, emitting), ntokens,
  };
}

StreamedMessage ResultMsg(const types::InferenceResult& r, std::int64_t num) {
  const auto& s = r.Stats;
  const support::Value record = {
      {"text", r.Text},
      {"stats",
       {{"thinkingTime", s.ThinkingTime}, {"thinkingTimeFormat", s.ThinkingTimeFormat},
        {"emitTime", s.EmitTime}, {"emitTimeFormat", s.EmitTimeFormat},
        {"totalTime", s.TotalTime}, {"totalTimeFormat", s.TotalTimeFormat},
        {"tokensPerSecond", s.TokensPerSecond}, {"totalTokens", s.TotalTokens}}},
  };
  // Encoding and parsing back leaves data with exactly what the JSON text carries; a failed encode
  // or a parse that is not an object leaves an empty object.
  std::string json;
  support::Value data = support::Value::object();
  if (support::JsonWriter(true).Write(record, json)) data = support::Value::parse(json, nullptr, false);
  if (!data.is_object()) data = support::Value::object();
  return StreamedMessage{"result", num, types::kMsgSystem, std::move(data)};
}

TokenStream::TokenStream(support::LineSink& sink, Clock clock, Pause pause)
    : sink_(sink), clock_(std::move(clock)), pause_(std::move(pause)) {
  // Missing hooks default to the steady clock and a 1 ms sleep.
  if (!clock_) clock_ = [] { return steady_clock::now(); };
  if (!pause_) pause_ = [] { std::this_thread::sleep_for(milliseconds(1)); };
}

void TokenStream::Begin() {
  start_ = clock_();
  // Provisional: the first Chunk resets it, so it counts only when Finish sees no chunks.
  startEmitting_ = clock_();
}

void TokenStream::Chunk(std::string_view text) {
  if (ntokens_ == 0) {
    startEmitting_ = clock_();
    // Thinking time spans Begin to the first chunk.
    thinking_ = duration_cast<nanoseconds>(startEmitting_ - start_);
    const std::string thinkingText = support::FormatDuration(thinking_);
    if (state::IsVerbose) support::Out("Thinking time: " + thinkingText + "\nEmitting ..\n\n");
    StreamMsg(StreamedMessage{"start_emitting", 0, types::kMsgSystem,
                              {{"thinking_time", thinking_.count()}, {"thinking_time_format", thinkingText}}},
              sink_, enc_);
    // The pause runs once, between start_emitting and the first token line.
    pause_();
  }
  if (state::IsVerbose) support::Out(text);
  // Tokens are numbered from 0, as is start_emitting.
  StreamedMessage msg = createMsg(std::string(text), ntokens_);
  StreamMsg(msg, sink_, enc_);  // a failed write: the cancellation tells
  tokens_.push_back(std::move(msg.Content));
  ++ntokens_;
}

StreamedMessage TokenStream::Finish() {
  // Emitting time runs from the first chunk, or from Begin when none came.
  const nanoseconds emitting = duration_cast<nanoseconds>(clock_() - startEmitting_);
  const types::InferenceStats stats = ComputeStats(thinking_, emitting, ntokens_);
  if (state::IsVerbose) {
    support::Out("\n\nEmitting time: " + stats.EmitTimeFormat + "\n");
    support::Out("Total time: " + stats.TotalTimeFormat + "\nTokens per seconds " +
                 support::FormatFloatShortest(stats.TokensPerSecond) + "\nTokens emitted " +
                 std::to_string(ntokens_) + "\n");
  }
  std::string text;
  for (const auto& t : tokens_) text += t;
  // Numbered one past the count: after tokens 0, 1 and 2 the result carries 4.
  StreamedMessage result = ResultMsg(types::InferenceResult{std::move(text), stats}, ntokens_ + 1);
  StreamMsg(result, sink_, enc_);
  return result;
}

std::vector<std::string> InterfaceToStringArray(const support::Value& list) {
  std::vector<std::string> out;
  // A non-array gives an empty list; skip lines print even when verbose output is off.
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      support::Out("Skipping non-string element in interfaceToStringArray: " + support::DefaultText(e) + "\n");
    }
  }
  return out;
}

}  // namespace lm
