/*
 * Dispatches each request: the CORS step first, then the path group's key check before any route
 * lookup, then the endpoint. Handle wraps Route, turns any error into the error answer and logs
 * one line with the request's latency.
 */
#include "server/httpserver/router.h"

#include <chrono>

#include "server/httpserver/answer.h"
#include "support/console.h"

namespace httpserver {
namespace {

const support::Error kNotFound = support::Error::Http(404, "Not Found");

bool InGroup(const std::string& path, const std::string& group) {
  // The group prefix must end at a '/' boundary, so "/tasks" is outside "/task" while "/task" and
  // "/task/x" are inside.
  return path == group || path.starts_with(group + "/");
}

}  // namespace

// The task group accepts either key and the command group only the command key; an empty key never
// passes.
Router::Router(std::vector<std::string> origins, const std::string& apiKey, const std::string& cmdApiKey,
               Endpoints endpoints)
    : cors_(std::move(origins)),
      taskRule_{{apiKey, cmdApiKey}},
      cmdRule_{{cmdApiKey}},
      endpoints_(std::move(endpoints)) {}

support::Status Router::Route(Context& c) const {
  if (cors_.Apply(c)) return {};
  const std::string path = c.path();
  const bool post = c.method() == "POST";
  if (InGroup(path, "/task")) {
    // The key is checked before method and path, so unknown paths inside a group give 400 or 401
    // without a valid key and 404 only with one.
    if (auto st = CheckKey(c, taskRule_); !st) return st;
    if (post && path == "/task/execute" && endpoints_.task) return endpoints_.task(c);
    return std::unexpected(kNotFound);
  }
  if (InGroup(path, "/cmd")) {
    if (auto st = CheckKey(c, cmdRule_); !st) return st;
    if (post && path == "/cmd/execute" && endpoints_.cmd) return endpoints_.cmd(c);
    return std::unexpected(kNotFound);
  }
  return std::unexpected(kNotFound);
}

void Router::Handle(Context& c) const {
  const auto start = std::chrono::steady_clock::now();
  const support::Status st = Route(c);
  if (!st) ErrorAnswer(c, st.error());
  const auto latency = std::chrono::steady_clock::now() - start;
  // A null error pointer marks a successful route.
  support::Out(RequestLogLine(c, latency, st ? nullptr : &st.error()));
}

}  // namespace httpserver
