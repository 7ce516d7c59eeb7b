/*
 * Reads one task file, decodes its YAML into an LmTask record and applies the requested model
 * size. ReadTask stats the path, reads the whole file, hands the text to DecodeTask and passes the
 * decoded task to convertTask. A missing file leaves `found` false with no error, and any later
 * failure sets `error`. TaskDecoder walks the document with one small routine per field type. In
 * each routine a null node leaves the default, and a node of the wrong kind becomes a misfit error
 * naming its source line. Decoding stops at the first error, and yaml-cpp exceptions thrown during
 * the walk become errors too.
 */
#include "server/files/os_error.h"
#include "server/files/read_task.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "server/state/state.h"
#include "support/yaml_values.h"

namespace files {
namespace {

using types::LmTask;

// Decodes YAML nodes into the task records; the first misfit becomes the error.
class TaskDecoder {
 public:
  support::Status Task(const YAML::Node& root, LmTask& t) {
    // An empty or absent document is not an error: the task keeps its default values.
    if (root.IsNull() || !root.IsDefined()) return {};
    // Unknown keys fall through to an empty Status and are ignored; a repeated key is refused
    // inside Fields before this callback runs.
    return Fields(root, "LmTask", [&](const std::string& key, const YAML::Node& v) {
      if (key == "name") return Text(v, t.Name);
      if (key == "description") return Text(v, t.Description);
      if (key == "prompt") return Text(v, t.Prompt);
      if (key == "template") return TextMap(v, t.Template);
      if (key == "model") return Model(v, t.Model);
      if (key == "models") return Models(v, t.Models);
      if (key == "inferParams") return InferParams(v, t.InferParams);
      if (key == "shots") return Shots(v, t.Shots);
      if (key == "variables") return Variables(v, t.Variables);
      return support::Status{};
    });
  }

 private:
  static std::string Line(const YAML::Node& n) { return "line " + std::to_string(n.Mark().line + 1); }

  // Any node that is neither sequence nor map is shown as a string scalar with its text, e.g.
  // "!!str `abc`".
  static std::string KindTag(const YAML::Node& n) {
    if (n.IsSequence()) return "!!seq";
    if (n.IsMap()) return "!!map";
    return "!!str `" + n.Scalar() + "`";
  }

  static support::Status Misfit(const YAML::Node& n, const std::string& into) {
    return support::Fail(Line(n) + ": cannot unmarshal " + KindTag(n) + " into " + into);
  }

  // Walks a mapping's entries, refusing a key written twice.
  template <class F>
  support::Status Fields(const YAML::Node& n, const std::string& into, F&& field) {
    if (n.IsNull()) return {};
    if (!n.IsMap()) return Misfit(n, into);
    std::set<std::string> seen;
    for (const auto& kv : n) {
      // A non-scalar key is tracked as the empty string, so two such keys in one mapping count as
      // a duplicate.
      const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : "";
      if (!seen.insert(key).second)
        return support::Fail(Line(kv.first) + ": mapping key \"" + key + "\" already defined");
      // The first field whose decoder fails ends the walk, and its error is returned unchanged.
      if (auto st = field(key, kv.second); !st) return st;
    }
    return {};
  }

  static support::Status Text(const YAML::Node& n, std::string& out) {
    if (n.IsNull()) return {};
    if (!n.IsScalar()) return Misfit(n, "string");
    out = n.Scalar();
    return {};
  }

  static support::Status Int(const YAML::Node& n, std::int64_t& out) {
    if (n.IsNull()) return {};
    // Scalars that support::IsPlainScalar rejects are misfits before any value resolution is
    // tried.
    if (!n.IsScalar() || !support::IsPlainScalar(n)) return Misfit(n, "int64");
    const support::Value v = support::ResolvePlainScalar(n.Scalar());
    if (v.is_number_integer()) {
      out = v.get<std::int64_t>();
      return {};
    }
    // A float is accepted only when finite and below about 9.2e18 in magnitude, keeping the
    // truncating cast inside int64 range; 3.9 becomes 3 and -3.9 becomes -3.
    if (v.is_number_float() && std::isfinite(v.get<double>()) && std::fabs(v.get<double>()) < 9.2e18) {
      out = static_cast<std::int64_t>(v.get<double>());
      return {};
    }
    return Misfit(n, "int64");
  }

  template <class F>
  support::Status List(const YAML::Node& n, const std::string& into, F&& element) {
    if (n.IsNull()) return {};
    if (!n.IsSequence()) return Misfit(n, into);
    // Elements are decoded in order and the first failure ends the walk; elements already decoded
    // stay in the output.
    for (const auto& e : n)
      if (auto st = element(e); !st) return st;
    return {};
  }

  // out[k] creates the entry before Text runs, so a key with a null value is still present,
  // holding an empty string.
  support::Status TextMap(const YAML::Node& n, types::StringMap& out) {
    return Fields(n, "map[string]string",
                  [&](const std::string& k, const YAML::Node& v) { return Text(v, out[k]); });
  }

  support::Status Model(const YAML::Node& n, types::ModelConf& m) {
    return Fields(n, "ModelConf", [&](const std::string& k, const YAML::Node& v) {
      if (k == "name") return Text(v, m.Name);
      if (k == "ctx") return Int(v, m.Ctx);
      if (k == "template") return Text(v, m.Template);
      return support::Status{};
    });
  }

  // As with TextMap, a key with a null value still gets a default ModelConf entry.
  support::Status Models(const YAML::Node& n, std::map<std::string, types::ModelConf>& out) {
    return Fields(n, "map[string]ModelConf",
                  [&](const std::string& k, const YAML::Node& v) { return Model(v, out[k]); });
  }

  support::Status InferParams(const YAML::Node& n, support::Value& out) {
    if (n.IsNull()) return {};
    // The whole mapping is converted to a generic Value rather than field by field, and conversion
    // errors pass through unchanged.
    if (!n.IsMap()) return Misfit(n, "map[string]interface {}");
    auto v = support::YamlToValue(n);
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  }

  support::Status Shots(const YAML::Node& n, std::vector<types::TurnBlock>& out) {
    return List(n, "[]TurnBlock", [&](const YAML::Node& e) {
      // The shot is appended even when its decoding failed, just before that error is returned.
      types::TurnBlock shot;
      auto st = Fields(e, "TurnBlock", [&](const std::string& k, const YAML::Node& v) {
        if (k == "user") return Text(v, shot.User);
        if (k == "assistant") return Text(v, shot.Assistant);
        return support::Status{};
      });
      out.push_back(std::move(shot));
      return st;
    });
  }

  support::Status TextList(const YAML::Node& n, std::vector<std::string>& out) {
    // emplace_back adds an empty string first, so a null element becomes an empty entry.
    return List(n, "[]string", [&](const YAML::Node& e) { return Text(e, out.emplace_back()); });
  }

  support::Status Variables(const YAML::Node& n, types::TaskVariables& vars) {
    return Fields(n, "Variables", [&](const std::string& k, const YAML::Node& v) {
      if (k == "required") return TextList(v, vars.Required);
      if (k == "optional") return TextList(v, vars.Optional);
      return support::Status{};
    });
  }
};

}  // namespace

// Load errors and decoder errors are returned as they are; yaml-cpp exceptions thrown while
// walking become plain failures carrying their message.
support::Result<LmTask> DecodeTask(std::string_view yaml) {
  auto root = support::LoadYaml(yaml);
  if (!root) return std::unexpected(root.error());
  LmTask task;
  try {
    if (auto st = TaskDecoder().Task(*root, task); !st) return std::unexpected(st.error());
  } catch (const YAML::Exception& e) {
    return support::Fail(e.what());
  }
  return task;
}

// "default" returns before any lookup, so `model` stays untouched. Otherwise a matching key of
// `models` replaces only the name and context size. "api" yields true only when state::HasOaiApi
// is set; e.g. size "api" with no API configured returns false, yet a `models` entry named "api"
// is still applied.
bool convertTask(LmTask& task, const std::string& modelSize) {
  if (modelSize == "default") return false;
  const bool useApi = modelSize == "api" && state::HasOaiApi;
  if (auto it = task.Models.find(modelSize); it != task.Models.end()) {
    task.Model.Name = it->second.Name;
    task.Model.Ctx = it->second.Ctx;
  }
  return useApi;
}

ReadTaskResult ReadTask(const std::string& path, const std::string& modelSize) {
  ReadTaskResult r;
  struct stat st {};
  // Only a missing file counts as not found; other stat failures fall through, so the open below
  // reports them.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return r;
  r.found = true;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    r.error = support::Error::Plain(OsError("open", path, errno));
    return r;
  }
  std::stringstream text;
  text << in.rdbuf();
  // bad() signals a failed read rather than end of file.
  if (in.bad()) {
    r.error = support::Error::Plain(OsError("read", path, errno));
    return r;
  }
  auto task = DecodeTask(text.str());
  if (!task) {
    r.error = task.error();
    return r;
  }
  r.task = std::move(*task);
  // The model size is applied only after a successful decode.
  r.useApi = convertTask(r.task, modelSize);
  return r;
}

}  // namespace files
