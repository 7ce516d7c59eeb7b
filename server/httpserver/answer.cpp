/*
 * Builds HTTP error answers and the console log lines of the HTTP front. ErrorAnswer takes the
 * status and message from the Error and sends them through JsonAnswer, or sends an empty answer
 * for HEAD. When that send fails it logs through LogError. RequestLogLine joins the request, its
 * latency, RemoteIp and ErrorText into one line.
 */
#include "server/httpserver/answer.h"

#include <ctime>

#include "server/httpserver/context.h"
#include "support/console.h"
#include "support/duration.h"
#include "support/json_writer.h"
#include "support/text_form.h"

namespace httpserver {
namespace {

// Removes one leading '[' and one trailing ']' independently, as around an IPv6 address: "[::1]"
// becomes "::1".
std::string_view StripBrackets(std::string_view s) {
  if (!s.empty() && s.front() == '[') s.remove_prefix(1);
  if (!s.empty() && s.back() == ']') s.remove_suffix(1);
  return s;
}

// A UTC offset of 0 is written as "Z"; an offset of +19800 seconds gives 19800/3600 = 5 hours and
// 1800/60 = 30 minutes, so "+05:30".
std::string Rfc3339Now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char zone[40];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                (std::labs(off) % 3600) / 60);
  return out + zone;
}

}  // namespace

std::string ErrorText(const support::Error& err) {
  if (!err.IsHttp()) return err.message;
  std::string text = "code=" + std::to_string(err.status) + ", message=" + err.message;
  if (!err.internal.empty()) text += ", internal=" + err.internal;
  return text;
}

support::Status JsonAnswer(Context& c, int status, const support::Value& body) {
  std::string text;
  // Any `pretty` query parameter, with or without a value, indents by two spaces.
  const int indent = c.HasQueryParam("pretty") ? 2 : 0;
  if (auto st = support::JsonWriter(true).Write(body, text, indent); !st) return st;
  text += '\n';
  // A Content-Type set earlier by the caller is kept.
  if (c.response_headers().find("Content-Type") == c.response_headers().end())
    c.response_headers().set("Content-Type", "application/json");
  return c.Send(status, text);
}

void ErrorAnswer(Context& c, const support::Error& err) {
  // Once committed, the status line is already fixed, so nothing more is sent.
  if (c.committed()) return;
  const int status = err.IsHttp() ? err.status : 500;
  const std::string message = err.IsHttp() ? err.message : "Internal Server Error";
  support::Status st = c.method() == "HEAD" ? c.NoContent(status)
                                            : JsonAnswer(c, status, support::Value{{"message", message}});
  if (!st) LogError(st.error().message);
}

std::string RemoteIp(const Context& c) {
  if (const std::string xff = c.Header("X-Forwarded-For"); !xff.empty()) {
    const std::size_t comma = xff.find(',');
    // With several forwarded addresses the first is used, trimmed of spaces and brackets; a header
    // without a comma, or starting with one, is returned whole and untouched.
    if (comma != std::string::npos && comma > 0)
      return std::string(StripBrackets(support::Trim(std::string_view(xff).substr(0, comma), " ")));
    return xff;
  }
  if (const std::string real = c.Header("X-Real-Ip"); !real.empty())
    return std::string(StripBrackets(real));
  return c.request().remote_host;
}

std::string RequestLogLine(const Context& c, std::chrono::nanoseconds latency, const support::Error* err) {
  std::string line = c.method() + " " + std::to_string(c.status()) + " " + c.target() + " " +
                     support::FormatDuration(latency) + " " + RemoteIp(c) + " ";
  // The error text goes through JsonWriter::StringBody; without an error the line ends in a space.
  if (err) support::JsonWriter(true).StringBody(ErrorText(*err), line);
  return line + "\n";
}

void LogError(const std::string& msg) { support::Out("[" + Rfc3339Now() + "] ERROR " + msg + "\n"); }

}  // namespace httpserver
