// The OpenAI-compatible backend: a streamed chat completion (server-sent
// events) with the system text, the example turns and the prompt as
// messages; one token line per chunk, then the statistics and the result.
//
// oaiCli is built once at start-up by InitOaiCli and only read afterwards.
#pragma once

#include <string>
#include <vector>

#include "server/httpserver/context.h"
#include "server/lm/utils.h"
#include "server/types/types.h"

namespace lm {

struct OaiClient {
  std::string baseUrl;  // without a trailing "/"
  std::string token;    // empty: no Authorization header
};

extern OaiClient oaiCli;

// Builds oaiCli from the `oai_api` settings; true when `base_url` is present.
bool InitOaiCli(const types::StringMap& settings);

// The JSON chat request. Parameters of an unexpected type are left out.
std::string OaiRequestBody(const std::string& prompt, const types::ModelConf& model,
                           const support::Value& inferParams, const std::vector<types::TurnBlock>& shots,
                           const std::string& system);

void OaiInfer(const std::string& prompt, const types::ModelConf& model, const support::Value& inferParams,
              const std::vector<types::TurnBlock>& shots, const std::string& system, httpserver::Context& c,
              Outcome& out);

}  // namespace lm
