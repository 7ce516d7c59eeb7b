/*
 * Decides which request origins get cross-origin access and writes the CORS response headers.
 * AllowedOrigin walks the configured entries in order, trying "*", an exact match and a subdomain
 * match on each. Only when every entry has failed does it run the non-"*" entries as globs over
 * the whole origin, and only for origins within a length bound. Apply calls AllowedOrigin for each
 * request and sets the allow headers on a match. It also answers every OPTIONS request itself with
 * 204, whether or not the origin is allowed.
 */
#include "server/httpserver/cors.h"

#include <algorithm>

#include "server/httpserver/context.h"
#include "support/utf8.h"

namespace httpserver {
namespace {

constexpr std::size_t kMaxHostLength = 253;
// 253 + 3 + 5 gives 261 characters; longer origins never reach MatchWildcard, which keeps its
// backtracking work bounded.
constexpr std::size_t kMaxOriginForPatterns = kMaxHostLength + 3 + 5;  // scheme "://" and port

// Splits on every dot and reverses, so "a.b.example.com" yields com, example, b, a; empty labels
// from leading, trailing or doubled dots are kept, and an empty input yields one empty part.
std::vector<std::string_view> SplitReversed(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  std::reverse(parts.begin(), parts.end());
  return parts;
}

}  // namespace

bool MatchSubdomain(std::string_view origin, std::string_view pattern) {
  const std::size_t oc = origin.find(':'), pc = pattern.find(':');
  if (oc == std::string_view::npos || pc == std::string_view::npos) return false;
  if (origin.substr(0, oc) != pattern.substr(0, pc)) return false;
  const std::size_t os = origin.find("://"), ps = pattern.find("://");
  if (os == std::string_view::npos || ps == std::string_view::npos) return false;
  const std::string_view host = origin.substr(os + 3);
  if (host.size() > kMaxHostLength) return false;
  const auto o = SplitReversed(host);
  const auto p = SplitReversed(pattern.substr(ps + 3));
  for (std::size_t i = 0; i < o.size(); ++i) {
    // The origin still has labels but the pattern has run out without meeting "*".
    if (i >= p.size()) return false;
    if (p[i] == "*") return true;
    if (p[i] != o[i]) return false;
  }
  return false;
}

// '*' matches any run of bytes and '?' one whole UTF-8 character, while other characters compare
// byte for byte. On a mismatch the last star's mark moves one character on and matching resumes
// just after that star. Example: "ab.com" against "*.com" moves the mark past "a" and "b", then
// ".com" matches to the end.
bool MatchWildcard(std::string_view text, std::string_view pattern) {
  // Iterative glob with one backtracking point for the last "*".
  std::size_t t = 0, p = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      t += support::DecodeUtf8(text.substr(t)).size;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p, ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      mark += support::DecodeUtf8(text.substr(mark)).size;
      t = mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars match the empty remainder; any other pattern character left over means failure.
  return p == pattern.size();
}

// An empty list becomes {"*"}, and patterns_ keeps the other entries in their original order for
// the glob pass.
CorsPolicy::CorsPolicy(std::vector<std::string> origins) : origins_(std::move(origins)) {
  if (origins_.empty()) origins_.push_back("*");
  for (const auto& o : origins_)
    if (o != "*") patterns_.push_back(o);
}

std::optional<std::string> CorsPolicy::AllowedOrigin(std::string_view origin) const {
  for (const auto& entry : origins_) {
    // "*" answers with "*" rather than the request origin and ends the search, so entries after it
    // are never consulted.
    if (entry == "*") return entry;
    if (entry == origin || MatchSubdomain(origin, entry)) return std::string(origin);
  }
  // Glob matching runs only for origins that contain "://" and are at most kMaxOriginForPatterns
  // long.
  if (origin.size() > kMaxOriginForPatterns || origin.find("://") == std::string_view::npos)
    return std::nullopt;
  for (const auto& p : patterns_)
    if (MatchWildcard(origin, p)) return std::string(origin);
  return std::nullopt;
}

// Returns true only for OPTIONS. Such a request gets 204 without an Origin header, with a rejected
// origin, or with the full preflight headers; every other request returns false and goes on to
// routing.
bool CorsPolicy::Apply(Context& c) const {
  auto& h = c.response_headers();
  // Added before any early return, so caches keep per-origin answers apart even for requests
  // without Origin or with a rejected one.
  h.insert("Vary", "Origin");
  const bool preflight = c.method() == "OPTIONS";
  const std::string origin = c.Header("Origin");
  if (origin.empty()) {
    if (preflight) c.NoContent(204);
    return preflight;
  }
  const auto allowed = AllowedOrigin(origin);
  if (!allowed) {
    if (preflight) c.NoContent(204);
    return preflight;
  }
  h.set("Access-Control-Allow-Origin", *allowed);
  h.set("Access-Control-Allow-Credentials", "true");
  if (!preflight) return false;
  h.insert("Vary", "Access-Control-Request-Method");
  h.insert("Vary", "Access-Control-Request-Headers");
  h.set("Access-Control-Allow-Methods", "GET,OPTIONS,POST");
  h.set("Access-Control-Allow-Headers", "Origin,Content-Type,Authorization");
  c.NoContent(204);
  return true;
}

}  // namespace httpserver
