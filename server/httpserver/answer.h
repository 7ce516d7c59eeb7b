// Error answers and the two console logs of the HTTP front.
//
// An Error that is an HTTP error is answered with its status and message,
// anything else as 500 "Internal Server Error"; the body is
// {"message":...} plus a line feed (indented with ?pretty), none for HEAD,
// and nothing at all once the response is committed.
#pragma once

#include <chrono>
#include <string>

#include "support/error.h"
#include "support/value.h"

namespace httpserver {

class Context;

void ErrorAnswer(Context& c, const support::Error& err);

// A JSON answer with the given status (HTML characters escaped).
support::Status JsonAnswer(Context& c, int status, const support::Value& body);

// "code=404, message=Not Found[, internal=...]" for HTTP errors, else the text.
std::string ErrorText(const support::Error& err);

// The client's address as the request log shows it.
std::string RemoteIp(const Context& c);

// "${method} ${status} ${uri} ${latency_human} ${remote_ip} ${error}\n".
std::string RequestLogLine(const Context& c, std::chrono::nanoseconds latency, const support::Error* err);

// "[<RFC 3339 local time>] ERROR <msg>\n" on standard output.
void LogError(const std::string& msg);

}  // namespace httpserver
