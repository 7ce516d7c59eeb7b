// POST /cmd/execute: checks the body ("cmd", "params") and streams the output
// of the program `lm` run with them.
#pragma once

#include "server/httpserver/context.h"

namespace httpserver {

support::Status ExecuteCmdHandler(Context& c);

}  // namespace httpserver
