// The HTTP front: the route table and the steps every request passes, in
// order — the request log, the cross-origin step, the group's key check —
// then the route's answer; an error from any of them becomes the error answer.
//
//   any    /task, /task/...   task key rule     404 "Not Found"
//   POST   /task/execute      task key rule     the task endpoint
//   any    /cmd, /cmd/...     command key rule  404 "Not Found"
//   POST   /cmd/execute       command key rule  the command endpoint
//   any    anything else      -                 404 "Not Found"
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "server/httpserver/context.h"
#include "server/httpserver/cors.h"
#include "server/httpserver/keyauth.h"

namespace httpserver {

using Endpoint = std::function<support::Status(Context&)>;

struct Endpoints {
  Endpoint task;
  Endpoint cmd;
};

class Router {
 public:
  Router(std::vector<std::string> origins, const std::string& apiKey, const std::string& cmdApiKey,
         Endpoints endpoints);

  // Runs one request through the steps and prints its request log line.
  void Handle(Context& c) const;

 private:
  support::Status Route(Context& c) const;

  CorsPolicy cors_;
  KeyRule taskRule_;
  KeyRule cmdRule_;
  Endpoints endpoints_;
};

// Serves on ":5042" until the process ends; a listener that cannot open ends
// the process with a dated line on standard error and exit status 1.
[[noreturn]] void RunServer(const std::vector<std::string>& origins, const std::string& apiKey,
                            const std::string& cmdApiKey);

}  // namespace httpserver
