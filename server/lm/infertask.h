// Inference dispatch: prepares the prompt for the chosen backend, merges the
// template's stop words into the parameters, and runs the local backend or
// the OpenAI-compatible one. Runs on the request's worker thread.
#pragma once

#include <string>
#include <vector>

#include "server/httpserver/context.h"
#include "server/lm/utils.h"
#include "server/types/types.h"

namespace lm {

void InferTask(const std::string& prompt, const support::Value& vars, types::LmTask task, bool useApi,
               httpserver::Context& c, Outcome& out);

// "stop" becomes the task's texts (a list's text elements, or a single text)
// followed by `templateStops`; unchanged when `templateStops` is empty.
void MergeStopWords(support::Value& params, const std::vector<std::string>& templateStops);

// "max_tokens" -> "num_predict", "tfs" -> "tfs_z"; where both names are
// given, the server's own name wins.
support::Value ollamaConvertInferParams(const support::Value& params);

}  // namespace lm
