/*
 * Lays out a raw prompt from an LmTemplate: the optional system block, each example turn, an open
 * user block and the assistant lead-in, concatenated in that order. PromptTemplate owns its own
 * copy of the template, so AddShot, ReplaceSystem and AfterAssistant change only this instance and
 * take effect at the next Render. Placeholders are literal "{system}" and "{prompt}"
 * substitutions. Each shot's user block has its "{prompt}" filled with that shot's own text, so
 * Prompt normally fills the one left in the open user block.
 */
#include "lmtemplate/lmtemplate.h"

namespace lmtemplate {
namespace {

void AppendLinefeeds(std::string& s, const std::optional<std::int64_t>& count) {
  // Absent, zero or negative counts add nothing; a count of 2 appends "\n\n".
  if (count && *count > 0) s.append(static_cast<std::size_t>(*count), '\n');
}

}  // namespace

std::string ReplaceAll(const std::string& s, const std::string& from, const std::string& to) {
  // An empty pattern would match at every position without advancing, so the text is returned
  // unchanged.
  if (from.empty()) return s;
  std::string out;
  std::size_t pos = 0;
  // The search resumes after each inserted match, so replacement text is never rescanned:
  // replacing "a" with "aa" in "aa" gives "aaaa".
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out += to;
  }
  out.append(s, pos);
  return out;
}

std::string ReplaceFirst(const std::string& s, const std::string& from, const std::string& to) {
  const std::size_t hit = s.find(from);
  if (hit == std::string::npos) return s;
  std::string out;
  out.reserve(s.size() + to.size());
  out.append(s, 0, hit);
  out += to;
  out.append(s, hit + from.size());
  return out;
}

PromptTemplate::PromptTemplate(LmTemplate t) : t_(std::move(t)) {}

void PromptTemplate::AddShot(const std::string& user, const std::string& assistant) {
  t_.Shots.push_back({user, assistant});
}

std::string PromptTemplate::_buildSystemBlock(bool /*skipEmptySystem*/) const {
  if (!t_.System) return "";
  std::string block = t_.System->Schema;
  if (!_replaceSystem.empty()) {
    block = ReplaceAll(block, "{system}", _replaceSystem);
  } else if (t_.System->Message) {
    block = ReplaceAll(block, "{system}", *t_.System->Message);
  }
  block += _extraSystem;
  if (t_.Linebreaks) AppendLinefeeds(block, t_.Linebreaks->System);
  return block;
}

std::string PromptTemplate::_buildUserBlock(const std::optional<std::string>& msg) const {
  std::string block = t_.User;
  // An override fills the placeholders first, so a later msg only lands in a "{prompt}" that the
  // override text itself contains.
  if (!_replacePrompt.empty()) block = ReplaceAll(block, "{prompt}", _replacePrompt);
  if (msg) block = ReplaceAll(block, "{prompt}", *msg);
  if (t_.Linebreaks) AppendLinefeeds(block, t_.Linebreaks->User);
  return block;
}

std::string PromptTemplate::_buildAssistantBlock(const std::optional<std::string>& msg,
                                                 bool isShot) const {
  std::string block = t_.Assistant;
  // Linefeeds go after the assistant marker and before the message and any AfterAssistant text,
  // whereas in the user block they follow the message.
  if (t_.Linebreaks) AppendLinefeeds(block, t_.Linebreaks->Assistant);
  if (msg) block += *msg;
  // Extra assistant text is added only to the final open turn, never to example shots.
  if (!isShot) block += _extraAssistant;
  return block;
}

std::string PromptTemplate::RenderShot(const TurnBlock& shot) const {
  return _buildUserBlock(shot.User) + _buildAssistantBlock(shot.Assistant, true) +
         t_.AfterShot.value_or("");
}

std::string PromptTemplate::Render(bool skipEmptySystem) const {
  std::string text = _buildSystemBlock(skipEmptySystem);
  for (const auto& shot : t_.Shots) text += RenderShot(shot);
  text += _buildUserBlock(std::nullopt);
  text += _buildAssistantBlock(std::nullopt, false);
  return text;
}

std::string PromptTemplate::Prompt(const std::string& msg) const {
  return ReplaceFirst(Render(true), "{prompt}", msg);
}

}  // namespace lmtemplate
