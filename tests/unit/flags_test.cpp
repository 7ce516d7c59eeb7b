/*
 * Tests flags::Parse and flags::Usage on flags that take only boolean values. In the expected
 * usage text, flags are sorted by name. A one-letter name has its help after a tab on the same
 * line, and longer names have it on the next line. Parse returns an outcome, a value for each
 * defined flag, and diagnostics. For help and errors the diagnostics end with the usage text.
 */
#include "server/main/flags.h"

#include <gtest/gtest.h>

namespace {

const std::vector<flags::BoolFlag> kDefs = {
    {"q", "disable the verbose output"}, {"debug", "debug mode"}, {"conf", "generate a config file"}};

const std::string kUsage =
    "Usage of ./taskrelay:\n  -conf\n    \tgenerate a config file\n  -debug\n    \tdebug mode\n"
    "  -q\tdisable the verbose output\n";

TEST(Flags, UsageLayout) { EXPECT_EQ(flags::Usage("./taskrelay", kDefs), kUsage); }

TEST(Flags, Table) {
  using flags::Outcome;
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    bool q, debug, conf;
    std::string firstLine;  // of the diagnostics, when there are any
  };
  // One or two dashes both work. A value must be attached with "=", so in "-q false" the word
  // false is a plain argument that ends parsing. The first plain argument, "--" or a lone "-"
  // stops flag parsing. Accepted spellings include 1, T, TRUE, True, F and false, and a later
  // repeat overrides an earlier one. "yes", an empty value, three dashes and an empty name are
  // errors.
  const Case cases[] = {
      {{}, Outcome::kOk, false, false, false, ""},
      {{"-q"}, Outcome::kOk, true, false, false, ""},
      {{"--debug", "-conf"}, Outcome::kOk, false, true, true, ""},
      {{"-q=false"}, Outcome::kOk, false, false, false, ""},
      {{"-q=T"}, Outcome::kOk, true, false, false, ""},
      {{"-q=TRUE", "-debug=1"}, Outcome::kOk, true, true, false, ""},
      {{"-q=True", "-q=F"}, Outcome::kOk, false, false, false, ""},
      {{"-q", "false"}, Outcome::kOk, true, false, false, ""},
      {{"x", "-q"}, Outcome::kOk, false, false, false, ""},
      {{"--", "-q"}, Outcome::kOk, false, false, false, ""},
      {{"-", "-q"}, Outcome::kOk, false, false, false, ""},
      {{"-h"}, Outcome::kHelp, false, false, false, "Usage of ./taskrelay:"},
      {{"--help"}, Outcome::kHelp, false, false, false, "Usage of ./taskrelay:"},
      {{"-x"}, Outcome::kError, false, false, false, "flag provided but not defined: -x"},
      {{"--nope=1"}, Outcome::kError, false, false, false, "flag provided but not defined: -nope"},
      {{"-q=yes"}, Outcome::kError, false, false, false, "invalid boolean value \"yes\" for -q: parse error"},
      {{"-q="}, Outcome::kError, false, false, false, "invalid boolean value \"\" for -q: parse error"},
      {{"---q"}, Outcome::kError, false, false, false, "bad flag syntax: ---q"},
      {{"-=x"}, Outcome::kError, false, false, false, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const auto r = flags::Parse("./taskrelay", kDefs, c.args);
    EXPECT_EQ(r.outcome, c.outcome);
    if (c.outcome == Outcome::kOk) {
      EXPECT_EQ(r.values.at("q"), c.q);
      EXPECT_EQ(r.values.at("debug"), c.debug);
      EXPECT_EQ(r.values.at("conf"), c.conf);
      EXPECT_EQ(r.diagnostics, "");
    } else {
      // Only the first line of the diagnostics is compared, and the text must end with the usage.
      EXPECT_EQ(r.diagnostics.substr(0, r.diagnostics.find('\n')), c.firstLine);
      EXPECT_TRUE(r.diagnostics.ends_with(kUsage));
    }
  }
}

}  // namespace
