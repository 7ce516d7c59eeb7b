/*
 * Holds the process-wide flags and maps, with Init filling them once and GetTask reading the task
 * catalogue.
 */
#include "server/state/state.h"

#include "support/console.h"

namespace state {

bool IsVerbose = true;
bool IsDebug = false;
bool HasOaiApi = false;
types::StringMap ModelsConf;
types::StringMap Tasks;

support::Status Init(types::StringMap models, bool hasOai, types::StringMap tasks) {
  ModelsConf = std::move(models);
  if (IsDebug) {
    std::string line = "Models conf: map[";
    bool first = true;
    // Debug listing in key order, pairs joined by spaces inside map[...].
    for (const auto& [task, size] : ModelsConf) {
      if (!first) line += ' ';
      first = false;
      line += task + ":" + size;
    }
    support::Out(line + "]\n");
  }
  Tasks = std::move(tasks);
  if (IsDebug) {
    std::string line = "Found " + std::to_string(Tasks.size()) + " tasks:";
    for (const auto& [name, path] : Tasks) line += " " + name;  // std::map: byte order
    support::Out(line + "\n");
  }
  HasOaiApi = hasOai;
  // Init returns success in every case.
  return {};
}

std::pair<bool, std::string> GetTask(const std::string& name) {
  auto it = Tasks.find(name);
  // A missing task yields (false, "") rather than an error.
  if (it == Tasks.end()) return {false, ""};
  return {true, it->second};
}

}  // namespace state
