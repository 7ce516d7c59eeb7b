/*
 * Talks to an OpenAI-compatible chat completions endpoint. OaiRequestBody writes the JSON request
 * by hand and OaiInfer posts it through PostStream. While the status is a success, EventReader
 * splits the bytes into server-sent events and passes each chunk's delta text to the TokenStream.
 * An answer with a status outside 200–399 is collected whole and turned into one message by
 * OpenErrorText. oaiCli supplies the base address and the bearer token.
 */
#include "server/lm/oai.h"

#include <cmath>
#include <optional>

#include "server/lm/http_stream.h"
#include "server/state/state.h"
#include "support/console.h"

namespace lm {

OaiClient oaiCli;

namespace {

// The message of a JSON error object ({"error":{"message":...}} or
// {"error":"..."}), if `doc` is one.
std::optional<std::string> ErrorMessage(const support::Value& doc) {
  if (!doc.is_object() || !doc.contains("error")) return std::nullopt;
  const auto& e = doc["error"];
  if (e.is_object() && e.contains("message") && e["message"].is_string()) return e["message"].get<std::string>();
  if (e.is_string()) return e.get<std::string>();
  return std::nullopt;
}

// Reads server-sent events; each event's data is one chunk.
class EventReader {
 public:
  explicit EventReader(TokenStream& tokens) : tokens_(tokens) {}

  // False once the stream ended (marker) or failed.
  bool Feed(std::string_view bytes) {
    // Bytes arrive in arbitrary pieces: complete lines are handled now, and the unfinished tail
    // stays in pending_ for the next call.
    pending_.append(bytes);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line = std::string_view(pending_).substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // When a line ends the stream (the marker or a failure), the rest is discarded, and false
      // stops the transfer through on_body.
      if (!Line(line)) {
        pending_.clear();
        return false;
      }
    }
    pending_.erase(0, start);
    return true;
  }

  void End() {
    // At the end of the stream, an unterminated last line and an event without its closing blank
    // line still count; nothing happens after the marker or an error.
    if (!done_ && error_.empty()) {
      if (!pending_.empty()) Line(pending_);
      if (error_.empty() && !data_.empty()) Dispatch();
    }
  }

  const std::string& error() const { return error_; }

 private:
  bool Line(std::string_view line) {
    // A blank line closes an event; a blank line with no data collected is ignored.
    if (line.empty()) return data_.empty() || Dispatch();
    if (line.front() == ':') return true;  // a comment
    const std::size_t colon = line.find(':');
    const std::string_view field = line.substr(0, colon);
    // "data: {...}" gives field "data" and value "{...}"; a line without a colon is a field with
    // an empty value, and only one leading space is dropped.
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "event") event_ = value;
    if (field == "data") {
      // Several data lines of one event are joined with "\n".
      if (!data_.empty()) data_ += '\n';
      data_ += value;
    }
    return true;
  }

  // One complete event.
  bool Dispatch() {
    // The exchange resets both buffers, so the next event starts empty.
    std::string data = std::exchange(data_, {});
    const std::string event = std::exchange(event_, {});
    // The marker stops the stream without an error, so OaiInfer treats it as a normal end.
    if (data == "[DONE]") {
      done_ = true;
      return false;
    }
    // Parsing without exceptions: invalid JSON gives a discarded value instead of throwing.
    const support::Value chunk = support::Value::parse(data, nullptr, false);
    // An "error" event fails even when its data is not JSON; the raw data then becomes the
    // message.
    if (event == "error") return Fail(ErrorText(chunk, data));
    if (chunk.is_discarded() || !chunk.is_object()) return Fail("invalid chunk: " + data);
    if (auto e = chunk.find("error"); e != chunk.end() && !e->is_null()) return Fail(ErrorText(chunk, data));
    auto choices = chunk.find("choices");
    if (choices == chunk.end() || !choices->is_array() || choices->empty()) return true;  // nothing to relay
    std::string text;
    const auto& first = (*choices)[0];
    if (first.is_object() && first.contains("delta") && first["delta"].is_object()) {
      const auto& delta = first["delta"];
      if (auto it = delta.find("content"); it != delta.end() && it->is_string()) text = it->get<std::string>();
    }
    // A chunk whose first choice carries no string content still passes an empty text.
    tokens_.Chunk(text);
    return true;
  }

  static std::string ErrorText(const support::Value& chunk, const std::string& raw) {
    return "error, " + ErrorMessage(chunk).value_or(raw);
  }

  bool Fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  TokenStream& tokens_;
  std::string pending_, data_, event_, error_;
  bool done_ = false;
};

// Adds `"key":<float32>` when the parameter is a non-zero number.
void AddFloat(std::string& body, const support::Value& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end() || !it->is_number()) return;
  // Narrowed to float before the checks: a double too large becomes infinite and one too small
  // becomes 0, and both are left out, as is an explicit 0.
  const auto f = static_cast<float>(it->get<double>());
  if (f == 0 || !std::isfinite(f)) return;
  body += ",\"";
  body += key;
  body += "\":";
  support::JsonWriter::Float32(f, body);
}

std::string OpenErrorText(const StreamResult& r, const std::string& url, const std::string& answer) {
  // A transport error, including cancellation before the headers, takes precedence, prefixed with
  // the quoted address.
  if (!r.error.empty()) return "Post \"" + url + "\": " + r.error;
  // Otherwise the error body's JSON message is used, or else the raw body: status 401 with
  // {"error":{"message":"bad key"}} gives "error, status code: 401, message: bad key".
  std::string message = ErrorMessage(support::Value::parse(answer, nullptr, false)).value_or(answer);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return "error, status code: " + std::to_string(r.status) + ", message: " + message;
}

}  // namespace

bool InitOaiCli(const types::StringMap& settings) {
  // Reset first, so a repeated call keeps no token from earlier settings; without base_url the
  // client stays empty.
  oaiCli = OaiClient{};
  auto base = settings.find("base_url");
  if (base == settings.end()) return false;
  oaiCli.baseUrl = base->second;
  while (!oaiCli.baseUrl.empty() && oaiCli.baseUrl.back() == '/') oaiCli.baseUrl.pop_back();
  if (auto key = settings.find("api_key"); key != settings.end()) oaiCli.token = key->second;
  return true;
}

std::string OaiRequestBody(const std::string& prompt, const types::ModelConf& model,
                           const support::Value& params, const std::vector<types::TurnBlock>& shots,
                           const std::string& system) {
  const support::JsonWriter w(true);
  std::string body = "{\"model\":";
  w.String(model.Name, body);
  body += ",\"messages\":[";
  bool first = true;
  auto message = [&](const char* role, const std::string& content) {
    if (!first) body += ',';
    first = false;
    body += "{\"role\":\"";
    body += role;
    body += "\",\"content\":";
    w.String(content, body);
    body += '}';
  };
  // Message order: the optional system text, each shot as a user then an assistant message, and
  // the prompt last.
  if (!system.empty()) message("system", system);
  for (const auto& shot : shots) {
    message("user", shot.User);
    message("assistant", shot.Assistant);
  }
  message("user", prompt);
  body += ']';
  const support::Value p = params.is_object() ? params : support::Value::object();
  // Sent as max_completion_tokens only for a non-zero integer; 0 or 64.0 is left out.
  if (auto it = p.find("max_tokens"); it != p.end() && (it->is_number_integer() || it->is_number_unsigned())) {
    if (it->get<std::int64_t>() != 0) body += ",\"max_completion_tokens\":" + std::to_string(it->get<std::int64_t>());
  }
  AddFloat(body, p, "temperature");
  AddFloat(body, p, "top_p");
  std::vector<std::string> stop;
  // A single text or a list's text elements; an empty result leaves "stop" out.
  if (auto it = p.find("stop"); it != p.end()) {
    if (it->is_string()) stop.push_back(it->get<std::string>());
    if (it->is_array())
      for (const auto& s : *it)
        if (s.is_string()) stop.push_back(s.get<std::string>());
  }
  if (!stop.empty()) {
    body += ",\"stop\":[";
    for (std::size_t i = 0; i < stop.size(); ++i) {
      if (i) body += ',';
      w.String(stop[i], body);
    }
    body += ']';
  }
  AddFloat(body, p, "presence_penalty");
  AddFloat(body, p, "frequency_penalty");
  body += ",\"stream\":true}";
  return body;
}

void OaiInfer(const std::string& prompt, const types::ModelConf& model, const support::Value& inferParams,
              const std::vector<types::TurnBlock>& shots, const std::string& system, httpserver::Context& c,
              Outcome& out) {
  const std::string url = oaiCli.baseUrl + "/chat/completions";
  std::vector<std::string> headers = {"Content-Type: application/json", "Accept: text/event-stream",
                                      "Cache-Control: no-cache", "Connection: keep-alive"};
  if (!oaiCli.token.empty()) headers.push_back("Authorization: Bearer " + oaiCli.token);

  TokenStream tokens(c);
  EventReader events(tokens);
  bool opened = false;
  std::string answer;  // the body of an error status
  StreamHandlers h;
  h.on_open = [&](int status) {
    // Only 2xx and 3xx open the stream; on an error status opened stays false.
    if (status < 200 || status > 399) return;
    opened = true;
    // Starting the timer here means it does not include connection time or time spent waiting for
    // headers.
    tokens.Begin();  // the start instant comes after the stream has opened
  };
  h.on_body = [&](std::string_view bytes) {
    if (!opened) {
      answer.append(bytes);
      // An error body is kept up to 1 MiB; reaching it aborts the transfer, and OpenErrorText
      // works from what arrived.
      return answer.size() < (1 << 20);
    }
    return events.Feed(bytes);
  };
  const StreamResult r = PostStream(url, headers, OaiRequestBody(prompt, model, inferParams, shots, system),
                                    c.cancel(), h);
  // Covers no answer, cancellation before the headers, and error statuses.
  if (!opened) {
    const std::string text = OpenErrorText(r, url, answer);
    support::Out("ChatCompletionStream error: " + text + "\n");
    out.error.Send(createErrorMsg(text), c.cancel());
    return;
  }
  // After the marker End does nothing; it is skipped when either side already failed.
  if (r.error.empty() && events.error().empty()) events.End();
  // A parser error wins over a transport error; cancelling after the open lands here with "context
  // canceled".
  const std::string failure = !events.error().empty() ? events.error() : r.error;
  if (!failure.empty()) {
    support::Out("\nStream error: " + failure + "\n");
    // The client gets only the generic text, both as a streamed line and as the error outcome; the
    // detail goes to the log.
    const StreamedMessage msg = createErrorMsg("Streaming error");
    Encoder enc(true);
    StreamMsg(msg, c, enc);
    out.error.Send(msg, c.cancel());
    return;
  }
  support::Out("\nStream EOF\n");
  out.result.Send(tokens.Finish(), c.cancel());
}

}  // namespace lm
