// The Bearer-key check of a route group. Keys are compared in constant time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace httpserver {

class Context;

// The keys that open a group; an empty key never matches.
struct KeyRule {
  std::vector<std::string> keys;
  bool Passes(std::string_view presented) const;
};

// Candidates from the Authorization values: "Bearer " (any letter case) and
// at least one more character; the rest of the value unchanged.
std::vector<std::string> BearerCandidates(const std::vector<std::string>& authorization);

// 400 "missing key in request header", 400 "invalid key in the request
// header", or 401 "Unauthorized" (inner cause "invalid key").
support::Status CheckKey(const Context& c, const KeyRule& rule);

bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace httpserver
