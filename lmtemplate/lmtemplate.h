// The prompt-template library: a catalogue of chat templates, one per model
// family, compiled into the program, and the renderer that lays a raw prompt
// out from a template, example turns, overrides and the user's message.
//
// `Templates` is filled before main runs and only read afterwards, so any
// thread may read it. InitTemplate hands out an independent copy; a
// PromptTemplate belongs to one request.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/error.h"

namespace lmtemplate {

struct PromptBlock {
  std::string Schema;
  std::optional<std::string> Message;
};

struct SpacingSlots {
  std::optional<std::int64_t> System;
  std::optional<std::int64_t> User;
  std::optional<std::int64_t> Assistant;
};

struct TurnBlock {
  std::string User;
  std::string Assistant;
};

struct LmTemplate {
  std::string ID;
  std::string Name;
  std::string User;
  std::string Assistant;
  std::optional<PromptBlock> System;
  std::vector<TurnBlock> Shots;
  std::vector<std::string> Stop;
  std::optional<SpacingSlots> Linebreaks;
  std::optional<std::string> AfterShot;
  std::optional<std::string> Prefix;
};

// The catalogue, by template id.
extern const std::map<std::string, LmTemplate>& Templates;

// Decodes a catalogue document; used at start-up and by tests.
support::Result<std::map<std::string, LmTemplate>> DecodeCatalogue(const std::string& json);

// A copy of the entry `name` (exact match), or "No template named <name>".
support::Result<LmTemplate> InitTemplate(const std::string& name);

class PromptTemplate {
 public:
  explicit PromptTemplate(LmTemplate t);

  void AddShot(const std::string& user, const std::string& assistant);
  void ReplaceSystem(const std::string& msg) { _replaceSystem = msg; }
  void AfterAssistant(const std::string& msg) { _extraAssistant = msg; }

  // The finished raw prompt: Render(true) with its first "{prompt}" filled.
  std::string Prompt(const std::string& msg) const;
  std::string Render(bool skipEmptySystem) const;
  std::string RenderShot(const TurnBlock& shot) const;

  const LmTemplate& tmpl() const { return t_; }

 private:
  std::string _buildSystemBlock(bool skipEmptySystem) const;
  std::string _buildUserBlock(const std::optional<std::string>& msg) const;
  std::string _buildAssistantBlock(const std::optional<std::string>& msg, bool isShot) const;

  LmTemplate t_;
  std::string _extraSystem;
  std::string _replaceSystem;
  std::string _extraAssistant;
  std::string _replacePrompt;
};

// Text helpers shared with prompt preparation.
std::string ReplaceAll(const std::string& s, const std::string& from, const std::string& to);
std::string ReplaceFirst(const std::string& s, const std::string& from, const std::string& to);

}  // namespace lmtemplate
