// The configuration file: `server.config.<ext>` in the working directory, in
// one of twelve extensions tried in a fixed order (json, toml, yaml, yml,
// properties, props, prop, hcl, tfvars, dotenv, env, ini). Keys are matched
// without regard to case; values are converted to the shape of their key.
#pragma once

#include <string>

#include "server/types/types.h"
#include "support/error.h"
#include "support/value.h"

namespace conf {

// Finds and reads the configuration file in `dir` (the working directory when
// empty). The error text is what follows "fatal error config file: ".
support::Result<types::Conf> InitConf(const std::string& dir = "");

// Builds the record from a parsed tree whose keys are already lowered.
types::Conf ConfFromTree(const support::Value& tree);

// Lowers every map key at every depth, lists included.
support::Value LowerKeys(const support::Value& v);

// Writes a fresh "server.config.yaml" into `dir` unless an entry of that name
// exists. Fails only when the secure random source fails.
support::Status Create(const std::string& dir = ".");

// 64 lower-case hex digits from 32 bytes of the system's secure source.
support::Result<std::string> generateRandomKey();

// The four-line YAML text that Create writes.
std::string ConfigYaml(const std::string& key);

}  // namespace conf
