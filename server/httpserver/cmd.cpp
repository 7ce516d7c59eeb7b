/*
 * Handles POST /cmd/execute by checking the bound body and streaming a command's output through
 * RunStream. The body needs a string `cmd`. `params` may be missing or null; otherwise it must be
 * a list, which lm::InterfaceToStringArray converts to strings.
 */
#include "server/httpserver/cmd.h"

#include "server/httpserver/relay.h"
#include "server/lm/cmd.h"
#include "support/console.h"
#include "support/text_form.h"

namespace httpserver {

support::Status ExecuteCmdHandler(Context& c) {
  support::Value body = support::Value::object();
  if (auto st = c.Bind(body); !st) return st;
  auto cmd = body.find("cmd");
  if (cmd == body.end() || !cmd->is_string())
    return std::unexpected(support::Error::Http(400, "Provide a 'cmd' string parameter"));
  support::Value params = support::Value::array();
  if (auto it = body.find("params"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(support::Error::Http(400, "Provide a 'params' list parameter"));
    params = *it;
  }
  // The job captures the command name and params by value, so it does not depend on `body` staying
  // alive.
  auto job = [name = cmd->get<std::string>(), params = std::move(params)](Context& ctx, lm::Outcome& out) {
    lm::RunCmd(name, lm::InterfaceToStringArray(params), ctx, ctx.cancel(), out);
  };
  // Each streamed message is also echoed to standard output as "ch {content num type data}".
  return RunStream(c, job, [](const lm::StreamedMessage& msg) {
    support::Out("ch {" + msg.Content + " " + std::to_string(msg.Num) + " " + msg.MsgType + " " +
                 support::DefaultText(msg.Data) + "}\n");
  });
}

}  // namespace httpserver
