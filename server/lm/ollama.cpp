/*
 * Sends a raw generate request to an Ollama server and relays its newline-delimited JSON answer.
 * ParseOllamaHost turns the OLLAMA_HOST value into a base address. OllamaRequestBody writes the
 * request with system and template empty and raw set, so the already rendered prompt is used as
 * given. ollamaInfer posts it while ChunkReader passes each line's "response" text to the
 * TokenStream; any failure ends in the single message "inference error".
 */
#include "server/lm/ollama.h"

#include <charconv>
#include <cstdlib>

#include "server/lm/http_stream.h"
#include "support/console.h"
#include "support/text_form.h"

namespace lm {
namespace {

constexpr std::size_t kMaxChunkLine = 512 * 1000;  // longest NDJSON line we accept

std::string_view TrimQuotesAndSpaces(std::string_view s) {
  // Spaces, then quotes, then spaces again: ` "localhost:8080" ` gives localhost:8080.
  return support::Trim(support::Trim(support::Trim(s), "\"'"));
}

// Splits "host:port" / "[v6]:port"; false when there is no port part.
bool SplitHostPort(std::string_view hp, std::string& host, std::string& port) {
  if (!hp.empty() && hp.front() == '[') {
    const std::size_t close = hp.find(']');
    // "[::1]:8080" gives host "::1" and port "8080"; "[::1]" alone has no port and returns false.
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return false;
    host = hp.substr(1, close - 1);
    port = hp.substr(close + 2);
    return true;
  }
  const std::size_t colon = hp.rfind(':');
  // Two or more colons without brackets mean a bare IPv6 address with no port, so "::1" returns
  // false.
  if (colon == std::string_view::npos || hp.find(':') != colon) return false;
  host = hp.substr(0, colon);
  port = hp.substr(colon + 1);
  return true;
}

// Handles NDJSON lines as they arrive; the first bad line fails the call.
class ChunkReader {
 public:
  explicit ChunkReader(TokenStream& tokens) : tokens_(tokens) {}
  bool failed() const { return failed_; }

  bool Feed(std::string_view bytes, int status) {
    pending_.append(bytes);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1)
      if (!Line(std::string_view(pending_).substr(start, nl - start), status)) return false;
    pending_.erase(0, start);
    // An unfinished line longer than the limit fails the call, so a line that never ends cannot
    // grow the buffer without bound.
    if (pending_.size() > kMaxChunkLine) return Fail();
    return true;
  }

  // The answer ended: a last line without its line feed still counts.
  void End(int status) {
    if (!failed_ && !pending_.empty()) Line(pending_, status);
  }

 private:
  bool Fail() {
    failed_ = true;
    return false;
  }

  bool Line(std::string_view line, int status) {
    // Blank and whitespace-only lines are skipped.
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return true;
    const support::Value chunk = support::Value::parse(line, nullptr, false);
    if (chunk.is_discarded() || !chunk.is_object()) return Fail();
    // An "error" field fails the call unless it is null or an empty text.
    if (auto e = chunk.find("error"); e != chunk.end() && !e->is_null() && *e != "") return Fail();
    // Under an error status, any non-blank line fails; the status is the one recorded by on_open.
    if (status >= 400) return Fail();
    auto r = chunk.find("response");
    // Each chunk is relayed, with an empty text when "response" is missing or not a text.
    tokens_.Chunk(r != chunk.end() && r->is_string() ? r->get_ref<const std::string&>() : std::string());
    return true;
  }

  TokenStream& tokens_;
  std::string pending_;
  bool failed_ = false;
};

}  // namespace

OllamaHost ParseOllamaHost(const char* value) {
  std::string scheme = "http", defaultPort = "11434";
  std::string_view s = TrimQuotesAndSpaces(value ? value : "");
  if (const std::size_t sep = s.find("://"); sep != std::string_view::npos) {
    scheme = s.substr(0, sep);
    s.remove_prefix(sep + 3);
    if (scheme == "http") defaultPort = "80";
    if (scheme == "https") defaultPort = "443";
  }
  const std::size_t slash = s.find('/');
  const std::string_view hostport = s.substr(0, slash);
  // Everything after the first slash is kept as a path prefix.
  const std::string path = slash == std::string_view::npos ? "" : std::string(s.substr(slash + 1));
  std::string host, port;
  if (!SplitHostPort(hostport, host, port)) {
    port = defaultPort;
    std::string_view bare = hostport;
    if (!bare.empty() && bare.front() == '[') bare.remove_prefix(1);
    if (!bare.empty() && bare.back() == ']') bare.remove_suffix(1);
    host = bare.empty() ? "127.0.0.1" : std::string(bare);
  }
  // ":8080" leaves an empty host, which also becomes 127.0.0.1.
  if (host.empty()) host = "127.0.0.1";
  OllamaHost out;
  long n = -1;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // A non-numeric, partly numeric or out-of-range port, such as "host:abc" or "host:", is logged
  // and replaced by the default.
  if (ec != std::errc() || p != port.data() + port.size() || n < 0 || n > 65535) {
    out.warning = "invalid port, using default port=" + port + " default=" + defaultPort;
    port = defaultPort;
  }
  const bool v6 = host.find(':') != std::string::npos;
  // A host containing a colon is put back in brackets so the address can be parsed.
  out.base = scheme + "://" + (v6 ? "[" + host + "]" : host) + ":" + port;
  std::string prefix = path;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (!prefix.empty()) out.base += "/" + prefix;
  return out;
}

support::Result<std::string> OllamaRequestBody(const std::string& prompt, const types::ModelConf& model,
                                               const support::Value& options) {
  const support::JsonWriter w(true);
  std::string body = "{\"model\":";
  w.String(model.Name, body);
  body += ",\"prompt\":";
  w.String(prompt, body);
  body += ",\"suffix\":\"\",\"system\":\"\",\"template\":\"\",\"raw\":true,\"options\":";
  // Non-object options are written as {}; a writer failure is returned as the error.
  if (auto st = w.Write(options.is_object() ? options : support::Value::object(), body); !st)
    return std::unexpected(st.error());
  body += '}';
  return body;
}

void ollamaInfer(const std::string& prompt, const types::ModelConf& model, const support::Value& inferParams,
                 httpserver::Context& c, Outcome& out) {
  // The environment is read again on every request.
  const OllamaHost host = ParseOllamaHost(std::getenv("OLLAMA_HOST"));
  if (!host.warning.empty()) support::Err(support::DatePrefix() + "WARN " + host.warning + "\n");
  auto body = OllamaRequestBody(prompt, model, inferParams);
  TokenStream tokens(c);
  // Unlike the OpenAI path, the start instant is taken before the request is sent.
  tokens.Begin();
  ChunkReader reader(tokens);
  StreamResult r;
  if (body) {
    int status = 0;
    StreamHandlers h;
    // The status from on_open is passed to each Feed; it is 0 until the headers arrive.
    h.on_open = [&](int s) { status = s; };
    h.on_body = [&](std::string_view bytes) { return reader.Feed(bytes, status); };
    r = PostStream(host.base + "/api/generate",
                   {"Content-Type: application/json", "Accept: application/x-ndjson"}, *body, c.cancel(), h);
    // After an abort the reader has already stopped; End runs only when an answer began.
    if (!r.aborted && r.began) reader.End(r.status);
  }
  // A stream that broke off after it began counts as ended.
  const bool failed = !body || reader.failed() || !r.began || (r.status >= 400);
  if (failed) {
    out.error.Send(StreamedMessage{"inference error", tokens.ntokens() + 1, types::kMsgError, nullptr}, c.cancel());
    return;
  }
  out.result.Send(tokens.Finish(), c.cancel());
}

}  // namespace lm
