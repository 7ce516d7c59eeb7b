#include "server/httpserver/tasks.h"

#include "server/files/read_task.h"
#include "server/httpserver/relay.h"
#include "server/lm/infertask.h"
#include "server/state/state.h"
#include "support/console.h"

namespace httpserver {

support::Status ExecuteTaskHandler(Context& c) {
  support::Value body = support::Value::object();
  if (auto st = c.Bind(body); !st) return st;
  auto text = [&](const char* key) -> const std::string* {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* task = text("task");
  if (!task) return std::unexpected(support::Error::Http(400, "Provide a 'task' string parameter"));
  const std::string* prompt = text("prompt");
  if (!prompt) return std::unexpected(support::Error::Http(400, "Provide a 'prompt' string parameter"));
  support::Value vars = support::Value::object();
  if (auto it = body.find("vars"); it != body.end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected(support::Error::Http(400, "Provide a 'vars' object parameter"));
    vars = *it;
  }
  const auto [found, path] = state::GetTask(*task);
  if (!found) {
    const std::string msg = "Task " + *task + " not found";
    if (state::IsDebug) support::Out(msg + "\n");
    return std::unexpected(support::Error::Http(400, msg));
  }
  auto size = state::ModelsConf.find(*task);
  files::ReadTaskResult read =
      files::ReadTask(path, size == state::ModelsConf.end() ? "default" : size->second);
  if (read.error) {
    support::Err(support::DatePrefix() + read.error->message + "\n");
    return c.NoContent(500);
  }
  if (!read.found) return c.NoContent(400);
  return RunStream(
      c,
      [prompt = *prompt, vars = std::move(vars), t = std::move(read.task), useApi = read.useApi](
          Context& ctx, lm::Outcome& out) { lm::InferTask(prompt, vars, t, useApi, ctx, out); },
      nullptr);
}

}  // namespace httpserver
