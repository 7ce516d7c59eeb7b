/*
 * Turns a task and the client's prompt into one backend call. InferTask formats the prompt for the
 * chosen backend and sends any formatting error to out.error. It then normalizes the task's
 * inference parameters and merges the template's stop words before handing off to OaiInfer or
 * ollamaInfer, which stream tokens and deliver the outcome. The two helpers are the parameter
 * rewrites used along the way.
 */
#include "server/lm/infertask.h"

#include "server/lm/oai.h"
#include "server/lm/ollama.h"
#include "server/lm/prompt.h"
#include "server/state/state.h"
#include "support/console.h"
#include "support/text_form.h"

namespace lm {

void MergeStopWords(support::Value& params, const std::vector<std::string>& templateStops) {
  if (templateStops.empty()) return;
  // The task's own stops come first, then the template's, without removing duplicates:
  // "stop":"###" with template stops {"</s>"} gives ["###","</s>"]. Non-text stops are dropped.
  support::Value merged = support::Value::array();
  if (auto it = params.find("stop"); it != params.end()) {
    if (it->is_string()) merged.push_back(*it);
    if (it->is_array())
      for (const auto& s : *it)
        if (s.is_string()) merged.push_back(s);
  }
  for (const auto& s : templateStops) merged.push_back(s);
  params["stop"] = std::move(merged);
}

support::Value ollamaConvertInferParams(const support::Value& params) {
  static const std::pair<const char*, const char*> kRenamed[] = {{"max_tokens", "num_predict"}, {"tfs", "tfs_z"}};
  support::Value out = support::Value::object();
  // Copying first leaves the caller's params untouched.
  for (const auto& [k, v] : params.items()) out[k] = v;
  for (const auto& [from, to] : kRenamed) {
    auto it = out.find(from);
    if (it == out.end()) continue;
    // {"max_tokens":64} becomes {"num_predict":64}; if "num_predict" is also present, its value is
    // kept and "max_tokens" is still removed.
    if (!out.contains(to)) out[to] = *it;
    out.erase(from);
  }
  return out;
}

void InferTask(const std::string& prompt, const support::Value& vars, types::LmTask task, bool useApi,
               httpserver::Context& c, Outcome& out) {
  auto prepared = useApi ? oaiFormatPrompt(task, prompt, vars) : ollamaFormatPrompt(task, prompt, vars);
  if (!prepared) {
    out.error.Send(createErrorMsg(prepared.error().message), c.cancel());
    return;
  }
  if (state::IsDebug)
    support::Out("---------- prompt ----------\n" + prepared->prompt + "\n----------------------------\n");
  if (state::IsVerbose) support::Out("Ingesting prompt ..\n");
  // The task was taken by value, so this edit stays local. A non-object is replaced by {} so that
  // the lookups and assignments below work.
  support::Value& params = task.InferParams;
  if (!params.is_object()) params = support::Value::object();
  MergeStopWords(params, prepared->stop);
  if (state::IsDebug) support::Out("Inference params:\n" + support::DefaultText(params) + "\n");
  if (useApi) {
    if (state::IsDebug) support::Out("Using api\n");
    // The template's "system" entry becomes the system message; when it is missing, the empty text
    // makes OaiRequestBody leave the message out.
    auto sys = task.Template.find("system");
    OaiInfer(prepared->prompt, task.Model, params, task.Shots, sys == task.Template.end() ? "" : sys->second, c,
             out);
    return;
  }
  if (state::IsDebug)
    support::Out("Using model {" + task.Model.Name + " " + std::to_string(task.Model.Ctx) + " " +
                 task.Model.Template + "}\n");
  // Only the local backend gets the renamed copy; the API path keeps the client's names.
  ollamaInfer(prepared->prompt, task.Model, ollamaConvertInferParams(params), c, out);
}

}  // namespace lm
