// The local model backend: a raw, streamed generation request to an Ollama
// server ("/api/generate", NDJSON answer), one token line per chunk, then
// the statistics and the result line.
#pragma once

#include <string>

#include "server/httpserver/context.h"
#include "server/lm/utils.h"
#include "server/types/types.h"

namespace lm {

struct OllamaHost {
  std::string base;     // "http://127.0.0.1:11434" plus any path prefix
  std::string warning;  // "invalid port" note for the log, when one was given
};

// The server address from an OLLAMA_HOST value (nullptr: not set).
OllamaHost ParseOllamaHost(const char* value);

// The JSON request body.
support::Result<std::string> OllamaRequestBody(const std::string& prompt, const types::ModelConf& model,
                                               const support::Value& options);

void ollamaInfer(const std::string& prompt, const types::ModelConf& model, const support::Value& inferParams,
                 httpserver::Context& c, Outcome& out);

}  // namespace lm
