/*
 * Relays a job's outcome over a 200 response that is already committed. RunStream starts the job
 * on a worker thread, then waits through the Context on the ready descriptors of the outcome's
 * result and error channels. It stops at the first message taken or at cancellation: an error
 * message is streamed to the client, and a result goes to onResult and the debug listing.
 */
#include "server/httpserver/relay.h"

#include <thread>

#include "server/state/state.h"
#include "support/console.h"
#include "support/text_form.h"

namespace httpserver {
namespace {

void DebugResultListing(const lm::StreamedMessage& msg) {
  std::string listing = "-------- result ----------\n";
  if (msg.Data.is_object())
    for (const auto& [k, v] : msg.Data.items()) listing += k + ": " + support::DefaultText(v) + "\n";
  support::Out(listing + "--------------------------\n");
}

}  // namespace

support::Status RunStream(Context& c, Job job, const std::function<void(const lm::StreamedMessage&)>& onResult) {
  c.SetHeader("Content-Type", "application/json");
  // The response is committed before the job runs, so later failures can only appear inside the
  // stream, and RunStream itself always returns success.
  c.Commit(200);
  lm::Outcome out;
  std::jthread worker([&c, &out, job = std::move(job)] { job(c, out); });
  const int fds[2] = {out.result.ready_fd(), out.error.ready_fd()};
  for (;;) {
    // A negative value is cancellation and index 1 is the error channel; any other index falls
    // through to the result branch.
    const int ready = c.Await(fds, 2);
    if (ready < 0) {
      support::Out("\nRequest canceled\n");
      break;
    }
    if (ready == 1) {
      auto msg = out.error.TryTake();
      // A ready descriptor with nothing to take sends the loop back to waiting.
      if (!msg) continue;
      lm::Encoder enc(true);
      if (auto st = lm::StreamMsg(*msg, c, enc); !st && state::IsDebug)
        support::Out("Streaming error " + st.error().message + "\n");
      break;
    }
    auto msg = out.result.TryTake();
    if (!msg) continue;
    if (onResult) onResult(*msg);
    if (state::IsDebug) DebugResultListing(*msg);
    break;
  }
  worker.join();
  return {};
}

}  // namespace httpserver
