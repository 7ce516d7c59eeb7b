// Cross-origin rules: which request origins may call the service from a
// browser, and the preflight answer.
//
// An origin is allowed by the first entry that matches it: "*" (answered as
// "*"), an exact entry, a subdomain pattern ("https://*.example.com" covers
// hosts one or more labels deeper, same scheme), or, when none of those
// matched, an entry used as a wildcard pattern over the whole origin ("*" any
// run of characters, "?" one character). Patterns are prepared once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace httpserver {

class Context;

class CorsPolicy {
 public:
  // An empty list counts as the single entry "*".
  explicit CorsPolicy(std::vector<std::string> origins);

  // The value for Access-Control-Allow-Origin, or nullopt when not allowed.
  std::optional<std::string> AllowedOrigin(std::string_view origin) const;

  // The cross-origin step. Returns true when it answered the request (a
  // preflight: 204) and the request goes no further.
  bool Apply(Context& c) const;

 private:
  std::vector<std::string> origins_;
  std::vector<std::string> patterns_;  // the entries other than "*"
};

// Exposed for tests.
bool MatchSubdomain(std::string_view origin, std::string_view pattern);
bool MatchWildcard(std::string_view text, std::string_view pattern);

}  // namespace httpserver
