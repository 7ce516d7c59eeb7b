/*
 * Tests the prompt template catalogue and the renderer built on it. A template is looked up by
 * exact id, copied into a PromptTemplate, adjusted with ReplaceSystem, AddShot and AfterAssistant,
 * and then rendered with Prompt. A table pins down each catalogue entry's name, system block, stop
 * count, line-feed counts and optional parts. A decode test covers the catalogue's JSON form.
 */
#include "lmtemplate/lmtemplate.h"

#include <gtest/gtest.h>

namespace {

using lmtemplate::InitTemplate;
using lmtemplate::PromptTemplate;

// Fails the current test when the id is unknown, but still returns a template built from a default
// LmTemplate so the caller can carry on.
PromptTemplate Make(const std::string& id) {
  auto t = InitTemplate(id);
  EXPECT_TRUE(t.has_value()) << id;
  return PromptTemplate(t.value_or(lmtemplate::LmTemplate{}));
}

TEST(Renderer, WorkedExamples) {
  // alpaca's default system text is used because none was replaced.
  EXPECT_EQ(Make("alpaca").Prompt("P"),
            "Below is an instruction that describes a task. Write a response that appropriately "
            "completes the request.\n\n### Instruction:\nP\n\n### Response:");

  auto chatml = Make("chatml");
  chatml.ReplaceSystem("S");
  chatml.AddShot("U", "A");
  chatml.AfterAssistant("X");
  // The shot's assistant text is followed by a space before <|im_end|>, and the AfterAssistant
  // text X lands right after the final assistant header.
  EXPECT_EQ(chatml.Prompt("P"),
            "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\nA "
            "<|im_end|>\n<|im_start|>user\nP<|im_end|>\n<|im_start|>assistant\nX");

  // Without ReplaceSystem, chatml has no default system text, so the {system} placeholder is left
  // in the output.
  EXPECT_EQ(Make("chatml").Prompt("P"),
            "<|im_start|>system\n{system}<|im_end|>\n<|im_start|>user\nP<|im_end|>\n<|im_start|>assistant\n");

  auto llama3 = Make("llama3");
  llama3.AddShot("U", "A");
  // In llama3, the shot's assistant text follows its header with no line feeds and is followed by
  // two line feeds after <|eot_id|>.
  EXPECT_EQ(llama3.Prompt("P"),
            "<|start_header_id|>system<|end_header_id|>\n\n{system}<|eot_id|><|start_header_id|>user<|"
            "end_header_id|>\n\nU<|eot_id|><|start_header_id|>assistant<|end_header_id|>A<|eot_id|>\n\n<|"
            "start_header_id|>user<|end_header_id|>\n\nP<|eot_id|><|start_header_id|>assistant<|end_"
            "header_id|>");
}

TEST(Renderer, EdgeCases) {
  struct Case {
    const char* name;
    std::string id;
    std::function<void(PromptTemplate&)> setup;
    std::string msg;
    std::string want;
  };
  // Each case names a template, a setup step and the message. The expected texts show, for
  // example, that an empty ReplaceSystem keeps the default, that mistral-system ignores the system
  // text, and that a {prompt} inside the system text takes the message while the user turn keeps
  // its literal {prompt}.
  const Case cases[] = {
      {"no system block", "gemma", [](auto&) {}, "P",
       "<start_of_turn>user\nP<end_of_turn>\n<start_of_turn>model\n"},
      {"empty ReplaceSystem keeps default", "alpaca", [](auto& t) { t.ReplaceSystem(""); }, "P",
       "Below is an instruction that describes a task. Write a response that appropriately completes "
       "the request.\n\n### Instruction:\nP\n\n### Response:"},
      {"mistral-system ignores system", "mistral-system", [](auto& t) { t.ReplaceSystem("S"); }, "P",
       "[SYSTEM_PROMPT]{system_prompt}[/SYSTEM_PROMPT][INST]P[/INST]"},
      {"turns joined without separator", "none",
       [](auto& t) {
         t.AddShot("U1", "A1");
         t.AddShot("U2", "A2");
       },
       "P", "U1A1U2A2P"},
      {"message holding {prompt} not refilled", "none", [](auto&) {}, "a{prompt}b", "a{prompt}b"},
      {"system text holding {prompt} takes the message", "chatml",
       [](auto& t) { t.ReplaceSystem("S{prompt}"); }, "P",
       "<|im_start|>system\nSP<|im_end|>\n<|im_start|>user\n{prompt}<|im_end|>\n<|im_start|>assistant\n"},
      {"{system} in a turn is never filled", "none", [](auto& t) { t.AddShot("{system}", "A"); }, "P",
       "{system}AP"},
      {"extra assistant only at the end", "none",
       [](auto& t) {
         t.AddShot("U", "A");
         t.AfterAssistant("X");
       },
       "P", "UAPX"},
      {"llama user count 0", "llama", [](auto& t) { t.ReplaceSystem("S"); }, "P",
       "[INST] <<SYS>>\nS\n<</SYS>>\n\nP [/INST]"},
  };
  for (const auto& c : cases) {
    auto t = Make(c.id);
    c.setup(t);
    EXPECT_EQ(t.Prompt(c.msg), c.want) << c.name;
    // Rendering twice must give the same text, which checks that Prompt leaves the template
    // unchanged.
    EXPECT_EQ(t.Prompt(c.msg), c.want) << c.name << " (second call)";
  }
}

TEST(Catalogue, LookupIsExactAndCopies) {
  EXPECT_TRUE(InitTemplate("chatml"));
  // Lookup is case-sensitive and does no trimming. The id is placed in the error message as plain
  // text, so % sequences stay literal.
  for (const char* miss : {"ChatMl", "CHATML", "chatml ", "%s%d"}) {
    auto t = InitTemplate(miss);
    ASSERT_FALSE(t) << miss;
    EXPECT_EQ(t.error().message, std::string("No template named ") + miss);
  }
  EXPECT_EQ(InitTemplate("").error().message, "No template named ");
  PromptTemplate first(*InitTemplate("none"));
  first.AddShot("u", "a");
  // InitTemplate hands out a copy: shots added to one PromptTemplate leave both the catalogue and
  // later lookups without shots.
  EXPECT_TRUE(InitTemplate("none")->Shots.empty());
  EXPECT_TRUE(lmtemplate::Templates.at("none").Shots.empty());
}

TEST(Catalogue, MatchesTheTable) {
  // id, name, system (0 none, 1 no default message, 2 with default), stop count,
  // line feeds (-1 absent, -2 no Linebreaks at all), afterShot, prefix.
  struct Row {
    const char* id;
    const char* name;
    int system;
    std::size_t stops;
    int lbSystem, lbUser, lbAssistant;
    bool afterShot, prefix;
  };
  const Row rows[] = {
      {"alpaca", "Alpaca", 2, 0, 2, 2, -1, false, false},
      {"chatml", "ChatMl", 1, 1, 1, 1, 1, true, false},
      {"codestral", "Codestral", 1, 1, 2, -1, -1, true, false},
      {"command-r", "Command-R", 1, 1, -1, 1, -1, false, true},
      {"deepseek", "Deepseek", 2, 2, 1, 1, -1, true, false},
      {"deepseek2", "Deepseek 2", 1, 2, 2, 2, -1, false, false},
      {"deepseek3", "Deepseek 3", 1, 2, 2, 2, -1, true, false},
      {"gemma", "Gemma", 0, 1, -2, -2, -2, true, false},
      {"human_response", "Human response", 0, 0, -1, 2, 1, false, false},
      {"llama", "Llama", 2, 1, 2, 0, -1, false, true},
      {"llama3", "Llama 3", 1, 2, -2, -2, -2, true, false},
      {"llava", "Llava", 0, 0, -1, 1, -1, false, false},
      {"minichat", "Minichat", 0, 2, -2, -2, -2, true, true},
      {"mistral", "Mistral", 0, 1, -2, -2, -2, true, false},
      {"mistral-system", "Mistral system", 1, 1, -2, -2, -2, true, false},
      {"nemotron", "Nemotron", 1, 0, 2, 1, -1, true, false},
      {"none", "No template", 0, 0, -2, -2, -2, false, false},
      {"octopus", "Octopus", 2, 1, -2, -2, -2, true, false},
      {"openchat", "OpenChat", 0, 1, -2, -2, -2, false, false},
      {"openchat-correct", "OpenChat correct", 0, 1, -2, -2, -2, false, false},
      {"opencodeinterpreter", "Open code interpreter", 0, 2, -1, 2, -1, false, false},
      {"orca", "Orca", 2, 0, 2, 2, -1, false, false},
      {"phi3", "Phi 3", 1, 2, -2, -2, -2, true, false},
      {"phi4", "Phi 4", 1, 2, -2, -2, -2, true, false},
      {"vicuna", "Vicuna", 0, 0, -1, 2, -1, false, false},
      {"vicuna_system", "Vicuna system", 1, 0, 2, 2, -1, false, false},
      {"wizard_vicuna", "Wizard Vicuna", 0, 1, -1, 2, -1, false, false},
      {"wizardlm", "WizardLM", 2, 0, -1, 1, -1, false, false},
      {"zephyr", "Zephyr", 1, 1, 1, 1, 1, true, false},
  };
  ASSERT_EQ(lmtemplate::Templates.size(), std::size(rows));
  // Maps an absent line-feed count to -1 to match the table's encoding.
  auto slot = [](const std::optional<std::int64_t>& v) { return v ? static_cast<int>(*v) : -1; };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    ASSERT_TRUE(lmtemplate::Templates.contains(r.id));
    const auto& t = lmtemplate::Templates.at(r.id);
    EXPECT_EQ(t.ID, r.id);
    EXPECT_EQ(t.Name, r.name);
    EXPECT_EQ(t.System ? (t.System->Message ? 2 : 1) : 0, r.system);
    EXPECT_EQ(t.Stop.size(), r.stops);
    if (r.lbSystem == -2) {
      EXPECT_FALSE(t.Linebreaks);
    } else {
      ASSERT_TRUE(t.Linebreaks);
      EXPECT_EQ(slot(t.Linebreaks->System), r.lbSystem);
      EXPECT_EQ(slot(t.Linebreaks->User), r.lbUser);
      EXPECT_EQ(slot(t.Linebreaks->Assistant), r.lbAssistant);
    }
    EXPECT_EQ(t.AfterShot.has_value(), r.afterShot);
    EXPECT_EQ(t.Prefix.has_value(), r.prefix);
    EXPECT_TRUE(t.Shots.empty());
    // Each user turn must hold exactly one {prompt}: it must be found at all, and its first and
    // last positions must be equal.
    EXPECT_NE(t.User.find("{prompt}"), std::string::npos);
    EXPECT_EQ(t.User.find("{prompt}"), t.User.rfind("{prompt}"));
  }
}

TEST(Catalogue, DecodeFailureIsAnError) {
  EXPECT_FALSE(lmtemplate::DecodeCatalogue("{not json"));
  // A null system decodes as absent, and a null stop is accepted.
  auto ok = lmtemplate::DecodeCatalogue(R"({"x":{"id":"x","user":"{prompt}","stop":null,"system":null}})");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->at("x").System);
}

}  // namespace
