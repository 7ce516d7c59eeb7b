/*
 * Checks the Bearer key of a request against a group's keys. CheckKey collects every Authorization
 * value that starts with "Bearer " in any letter case and accepts when any candidate equals any
 * non-empty key. Each comparison runs over every byte and every key, so the time spent does not
 * depend on which byte differs or which key matched.
 */
#include "server/httpserver/keyauth.h"

#include <strings.h>

#include "server/httpserver/context.h"

namespace httpserver {

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // A length difference seeds diff with 1, and the shorter side is padded with zero bytes, so "ab"
  // against "ab" followed by a NUL byte still fails.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
    const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

bool KeyRule::Passes(std::string_view presented) const {
  bool ok = false;
  // Every key is compared even after a match, using |= instead of returning early.
  for (const auto& k : keys) ok |= !k.empty() && ConstantTimeEquals(presented, k);
  return ok;
}

// A value must be longer than the scheme, so "Bearer " alone gives no candidate.
std::vector<std::string> BearerCandidates(const std::vector<std::string>& authorization) {
  static constexpr std::string_view kScheme = "Bearer ";
  std::vector<std::string> out;
  for (const auto& v : authorization)
    if (v.size() > kScheme.size() && ::strncasecmp(v.c_str(), kScheme.data(), kScheme.size()) == 0)
      out.push_back(v.substr(kScheme.size()));
  return out;
}

support::Status CheckKey(const Context& c, const KeyRule& rule) {
  const auto values = c.HeaderValues("Authorization");
  // No Authorization header at all gives the missing-key 400; headers without a Bearer value give
  // the invalid-key 400.
  if (values.empty()) return std::unexpected(support::Error::Http(400, "missing key in request header"));
  const auto candidates = BearerCandidates(values);
  if (candidates.empty())
    return std::unexpected(support::Error::Http(400, "invalid key in the request header"));
  for (const auto& k : candidates)
    if (rule.Passes(k)) return {};
  return std::unexpected(support::Error::Http(401, "Unauthorized", "invalid key"));
}

}  // namespace httpserver
