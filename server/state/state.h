// Process-wide state: the output flags, whether an OpenAI-compatible API is
// configured, the model size per task and the task catalogue.
//
// Written only on the start-up thread before the listener opens (main sets
// the flags, Init installs the rest); read afterwards by any thread without
// a lock. Nothing may write it once requests are served.
#pragma once

#include <string>
#include <utility>

#include "server/types/types.h"
#include "support/error.h"

namespace state {

extern bool IsVerbose;  // on unless -q
extern bool IsDebug;    // on with -debug
extern bool HasOaiApi;
extern types::StringMap ModelsConf;  // task name -> model size
extern types::StringMap Tasks;       // task name -> task-file path

// Installs the maps and the API flag; prints the debug listings.
support::Status Init(types::StringMap models, bool hasOai, types::StringMap tasks);

// Exact, byte-for-byte lookup: (found, path).
std::pair<bool, std::string> GetTask(const std::string& name);

}  // namespace state
