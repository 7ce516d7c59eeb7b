// Records shared across the server's components: the configuration, a task as
// decoded from its file, and the messages and statistics of a stream.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/value.h"

namespace types {

using StringMap = std::map<std::string, std::string>;

struct Conf {
  std::vector<std::string> Origins;
  std::string ApiKey;
  std::string CmdApiKey;
  std::vector<std::string> Features;
  StringMap Models;
  StringMap OaiApiParams;
};

struct ModelConf {
  std::string Name;
  std::int64_t Ctx = 0;
  std::string Template;
};

struct TurnBlock {
  std::string User;
  std::string Assistant;
};

struct TaskVariables {
  std::vector<std::string> Required;
  std::vector<std::string> Optional;
};

struct LmTask {
  std::string Name;
  std::string Description;
  std::string Prompt;
  StringMap Template;
  ModelConf Model;
  std::map<std::string, ModelConf> Models;
  support::Value InferParams = support::Value::object();  // map, text to any value
  std::vector<TurnBlock> Shots;
  TaskVariables Variables;
};

// The kind of a streamed message.
using MsgType = std::string;
inline const MsgType kMsgToken = "token";
inline const MsgType kMsgSystem = "system";
inline const MsgType kMsgError = "error";

struct StreamedMessage {
  std::string Content;
  std::int64_t Num = 0;
  types::MsgType MsgType;
  support::Value Data;  // null when absent; an object otherwise
};

struct InferenceStats {
  double ThinkingTime = 0;
  std::string ThinkingTimeFormat;
  double EmitTime = 0;
  std::string EmitTimeFormat;
  double TotalTime = 0;
  std::string TotalTimeFormat;
  double TokensPerSecond = 0;
  std::int64_t TotalTokens = 0;
};

struct InferenceResult {
  std::string Text;
  InferenceStats Stats;
};

}  // namespace types
