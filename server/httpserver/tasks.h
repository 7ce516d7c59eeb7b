// POST /task/execute: checks the body ("task", "prompt", "vars"), finds and
// reads the task file with its model size, then streams the inference.
#pragma once

#include "server/httpserver/context.h"

namespace httpserver {

support::Status ExecuteTaskHandler(Context& c);

}  // namespace httpserver
