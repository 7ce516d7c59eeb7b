// The endpoint's side of a streamed request: one worker thread does the job
// and hands exactly one message over; the relay waits for the first of
// cancellation, error or result, writes the error line itself, and always
// joins the worker before it returns, so no write outlives the response.
#pragma once

#include <functional>

#include "server/httpserver/context.h"
#include "server/lm/utils.h"

namespace httpserver {

using Job = std::function<void(Context& c, lm::Outcome& out)>;

// Commits status 200 ("application/json"), runs `job` on a worker thread and
// relays its outcome. `onResult` (may be empty) sees a taken result message
// before the debug listing.
support::Status RunStream(Context& c, Job job, const std::function<void(const lm::StreamedMessage&)>& onResult);

}  // namespace httpserver
