// Task files: the catalogue built at start-up from the `tasks` directory of
// every feature directory, and the reading of one task file per request.
//
// A task file is any regular file named "<task>.yml" below <feature>/tasks.
// ReadTask reads the file afresh on every call (no cache) and applies the
// model size: "default" keeps `model`, "api" selects the OpenAI-compatible
// API when one is configured, and a key of `models` replaces the model's name
// and context size (never its template id).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/types/types.h"
#include "support/error.h"

namespace files {

// Task name -> task-file path. The error text is the whole abort message,
// "Error walking the path \"<feature>\": <cause>\n".
support::Result<types::StringMap> InitTasks(const std::vector<std::string>& features);

struct ReadTaskResult {
  bool found = false;
  types::LmTask task;
  bool useApi = false;
  std::optional<support::Error> error;
};

ReadTaskResult ReadTask(const std::string& path, const std::string& modelSize);

// Decodes a task document under the reading rules (exact keys, unknown keys
// ignored, a key twice or a value that does not fit its field is an error).
support::Result<types::LmTask> DecodeTask(std::string_view yaml);

// Applies the model size; reads state::HasOaiApi. Returns useApi.
bool convertTask(types::LmTask& task, const std::string& modelSize);

// Lexical path cleaning ("a//b/../c/" -> "a/c").
std::string CleanPath(std::string_view path);

}  // namespace files
