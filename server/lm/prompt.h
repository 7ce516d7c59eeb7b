// Prompt preparation: the client's prompt and the request's variables go into
// the task's placeholders ("{prompt}", "{name}"; first occurrence only). For
// the local backend the filled text is then rendered into the task's chat
// template with its example turns and overrides, and the template's stop
// texts come back with it.
#pragma once

#include <string>
#include <vector>

#include "server/types/types.h"
#include "support/error.h"

namespace lm {

struct PreparedPrompt {
  std::string prompt;
  std::vector<std::string> stop;
};

// The task with its prompt's variables filled. A required variable that is
// missing, or any listed variable whose value is not a text, is an error.
support::Result<types::LmTask> processVars(types::LmTask task, const support::Value& vars);

support::Result<PreparedPrompt> oaiFormatPrompt(const types::LmTask& task, const std::string& userPrompt,
                                                const support::Value& vars);

// Looks the template up first: "Error initializing template: No template named <id>".
support::Result<PreparedPrompt> ollamaFormatPrompt(const types::LmTask& task, const std::string& userPrompt,
                                                   const support::Value& vars);

}  // namespace lm
