/*
 * Fills a task's prompt placeholders and, for the local backend, renders the result through a chat
 * template. oaiFormatPrompt puts the user's prompt into "{prompt}" and then lets processVars fill
 * the required and optional variables. ollamaFormatPrompt loads the model's template, fills the
 * prompt the same way, adds the shots and the template overrides, and returns the template's stop
 * texts with the rendered prompt.
 */
#include "server/lm/prompt.h"

#include "lmtemplate/lmtemplate.h"
#include "support/text_form.h"

namespace lm {
namespace {

using lmtemplate::ReplaceFirst;

// Names the value's kind for the error text; a text never reaches here.
const char* KindName(const support::Value& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number()) return "a number";
  if (v.is_array()) return "a list";
  if (v.is_object()) return "an object";
  return "not a text";
}

support::Status Fill(std::string& prompt, const std::string& name, const support::Value& value) {
  if (!value.is_string())
    return support::Fail("Variable " + name + " must be a string, got " + KindName(value));
  // Only the first occurrence is replaced: "{x} and {x}" with x = "a" gives "a and {x}".
  prompt = ReplaceFirst(prompt, "{" + name + "}", value.get<std::string>());
  return {};
}

}  // namespace

support::Result<types::LmTask> processVars(types::LmTask task, const support::Value& vars) {
  const bool isMap = vars.is_object();
  // Required variables come first, in listed order, and the first missing or non-text one ends the
  // call.
  for (const auto& name : task.Variables.Required) {
    if (!isMap || !vars.contains(name)) return support::Fail("Missing required variable " + name);
    if (auto st = Fill(task.Prompt, name, vars.at(name)); !st) return std::unexpected(st.error());
  }
  for (const auto& name : task.Variables.Optional) {
    if (isMap && vars.contains(name)) {
      if (auto st = Fill(task.Prompt, name, vars.at(name)); !st) return std::unexpected(st.error());
    } else {
      // An optional variable that is absent removes its first placeholder.
      task.Prompt = ReplaceFirst(task.Prompt, "{" + name + "}", "");
    }
  }
  return task;
}

support::Result<PreparedPrompt> oaiFormatPrompt(const types::LmTask& task, const std::string& userPrompt,
                                                const support::Value& vars) {
  types::LmTask filled = task;
  // "{prompt}" is filled before the variables, so a "{name}" inside the user's text can itself be
  // replaced.
  filled.Prompt = ReplaceFirst(task.Prompt, "{prompt}", userPrompt);
  auto done = processVars(std::move(filled), vars);
  if (!done) return std::unexpected(done.error());
  // The API backend gets no stop texts from here.
  return PreparedPrompt{std::move(done->Prompt), {}};
}

support::Result<PreparedPrompt> ollamaFormatPrompt(const types::LmTask& task, const std::string& userPrompt,
                                                   const support::Value& vars) {
  // The template is looked up before any filling, so an unknown template is reported even when the
  // variables are also wrong.
  auto tmpl = lmtemplate::InitTemplate(task.Model.Template);
  if (!tmpl) return support::Fail("Error initializing template: " + tmpl.error().message);
  auto filled = oaiFormatPrompt(task, userPrompt, vars);
  if (!filled) return filled;
  lmtemplate::PromptTemplate pt(std::move(*tmpl));
  for (const auto& shot : task.Shots) pt.AddShot(shot.User, shot.Assistant);
  if (auto it = task.Template.find("system"); it != task.Template.end()) pt.ReplaceSystem(it->second);
  if (auto it = task.Template.find("assistant"); it != task.Template.end()) pt.AfterAssistant(it->second);
  // The filled text is rendered with the shots and overrides added above, and the template's stop
  // texts are returned with it.
  return PreparedPrompt{pt.Prompt(filled->prompt), pt.tmpl().Stop};
}

}  // namespace lm
