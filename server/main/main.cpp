// Entry point: flags, then start-up in a fixed order — configuration, the
// OpenAI-compatible client, the task catalogue, the process state — and the
// HTTP service, which serves until the process is stopped.
#include <csignal>
#include <string>
#include <vector>

#include "server/conf/conf.h"
#include "server/files/read_task.h"
#include "server/httpserver/router.h"
#include "server/lm/oai.h"
#include "server/main/flags.h"
#include "server/state/state.h"
#include "support/console.h"
#include "support/text_form.h"

namespace {

// Ends start-up: the message on standard error, exit status 2.
[[noreturn]] void Abort(const std::string& message) {
  support::Err(message.ends_with("\n") ? message : message + "\n");
  std::exit(2);
}

// Ends start-up through a dated line, exit status 1.
[[noreturn]] void Fatal(const std::string& message) {
  support::Err(support::DatePrefix() + message + "\n");
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a vanished client or child is seen as a failed write instead

  const std::vector<flags::BoolFlag> defs = {
      {"q", "disable the verbose output"}, {"debug", "debug mode"}, {"conf", "generate a config file"}};
  const auto parsed = flags::Parse(argv[0], defs, std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.outcome != flags::Outcome::kOk) {
    support::Err(parsed.diagnostics);
    return parsed.outcome == flags::Outcome::kHelp ? 0 : 2;
  }

  if (parsed.values.at("conf")) {
    if (auto st = conf::Create(); !st) Abort(st.error().message);
    return 0;
  }
  if (parsed.values.at("debug")) {
    support::Out("Debug mode is on\n");
    state::IsDebug = true;
  }
  state::IsVerbose = !parsed.values.at("q");

  auto config = conf::InitConf();
  if (!config) Abort("fatal error config file: " + config.error().message);

  const bool hasOaiApi = lm::InitOaiCli(config->OaiApiParams);

  auto tasks = files::InitTasks(config->Features);
  if (!tasks) Abort(tasks.error().message);

  if (auto st = state::Init(config->Models, hasOaiApi, std::move(*tasks)); !st)
    Fatal("Error initializing state" + st.error().message);

  if (state::IsVerbose)
    support::Out("Starting the http server with allowed origins " + support::BracketList(config->Origins) + "\n");

  httpserver::RunServer(config->Origins, config->ApiKey, config->CmdApiKey);
}
