// A streamed HTTP POST on libcurl, cancellable at any moment: the request's
// cancellation wakes the transfer at once (curl_multi_poll watches its fd).
// The body is handed over piece by piece as it arrives. No time limit.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/cancel.h"

namespace lm {

struct StreamResult {
  int status = 0;       // the HTTP status, 0 when no answer came
  bool began = false;   // the answer's status and headers arrived
  bool aborted = false; // the body handler asked to stop
  bool cancelled = false;
  std::string error;    // empty when the answer ended normally
};

struct StreamHandlers {
  std::function<void(int status)> on_open;             // after the headers
  std::function<bool(std::string_view bytes)> on_body; // false stops the transfer
};

// POSTs `body` to `url` and streams the answer through `h`.
StreamResult PostStream(const std::string& url, const std::vector<std::string>& headers,
                        const std::string& body, const support::Cancellation& cancel, const StreamHandlers& h);

}  // namespace lm
