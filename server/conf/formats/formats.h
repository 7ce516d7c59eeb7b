// Readers of the configuration file formats. Each parses a whole document into
// a tree of values (maps, lists, scalars); keys are kept as written.
//
// The flat formats write lists as one text (split at white space later) and
// maps as dotted keys (properties: `models.summarize=api`), sections (INI:
// `[models]`) or a JSON object in a text (dotenv: `MODELS={"summarize":"api"}`).
#pragma once

#include <string_view>

#include "support/error.h"
#include "support/value.h"

namespace conf::formats {

using Reader = support::Result<support::Value> (*)(std::string_view text);

support::Result<support::Value> ParseJson(std::string_view text);
support::Result<support::Value> ParseToml(std::string_view text);
support::Result<support::Value> ParseYamlDoc(std::string_view text);
support::Result<support::Value> ParseProperties(std::string_view text);
support::Result<support::Value> ParseHcl(std::string_view text);
support::Result<support::Value> ParseDotenv(std::string_view text);
support::Result<support::Value> ParseIni(std::string_view text);

// Sets `root[a][b]...` for the dotted path `key`, creating maps on the way
// (a non-map in the way is replaced).
void SetDotted(support::Value& root, std::string_view key, support::Value v);

}  // namespace conf::formats
