/*
 * Builds the router with the task and command endpoints, opens the listener on port 5042 and
 * serves. A failed listen or a return from Serve ends the process with status 1.
 */
#include <cstdlib>

#include "server/httpserver/cmd.h"
#include "server/httpserver/router.h"
#include "server/httpserver/server.h"
#include "server/httpserver/tasks.h"
#include "support/console.h"

namespace httpserver {

inline constexpr std::uint16_t kPort = 5042;

void RunServer(const std::vector<std::string>& origins, const std::string& apiKey,
               const std::string& cmdApiKey) {
  // The router lives in this frame, which is never left while Serve runs, so the handler's
  // reference to it stays valid.
  const Router router(origins, apiKey, cmdApiKey, {ExecuteTaskHandler, ExecuteCmdHandler});
  support::Out("taskrelay · language-model tasks over HTTP\n");
  auto server = Server::Listen(kPort);
  if (!server) {
    support::Err(support::DatePrefix() + server.error().message + "\n");
    std::exit(1);
  }
  support::Out("⇨ http server started on " + (*server)->LocalAddress() + "\n");
  (*server)->Serve([&router](Context& c) { router.Handle(c); });
  std::exit(1);  // Serve returns only when the listener fails for good
}

}  // namespace httpserver
