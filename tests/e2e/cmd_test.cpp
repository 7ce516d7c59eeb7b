// POST /cmd/execute end to end, with a fake `lm` on PATH.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Builds the expected token line. nlohmann's dump does the escaping, and the key order is content,
// num, msg_type.
std::string Token(const std::string& content, int num) {
  return "{\"content\":" + Json(content).dump() + ",\"num\":" + std::to_string(num) + ",\"msg_type\":\"token\"}";
}

// Builds the expected final line: a system message with num 0 whose data.text holds the whole
// output.
std::string Result(const std::string& text) {
  return "{\"content\":\"result\",\"num\":0,\"msg_type\":\"system\",\"data\":{\"text\":" + Json(text).dump() + "}}";
}

class CmdEndpoint : public testing::Test {
 protected:
  // The config sets only the cmd key. An empty script installs no fake lm before startup.
  void StartWithLm(const std::string& script, const std::vector<std::string>& args = {"-q"}) {
    s_.Write("work/server.config.yaml", "cmd_api_key: ck\n");
    if (!script.empty()) s_.FakeLm("#!/bin/sh\n" + script);
    ASSERT_TRUE(s_.Start(args));
  }
  testhttp::Response Run(const std::string& body) {
    // Sends the body with the cmd key as bearer token.
    return s_.Post("/cmd/execute", body, {{"Authorization", "Bearer ck"}});
  }
  Service s_;
};

TEST_F(CmdEndpoint, OutputShapes) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> want;
  };
  // Per these cases, each UTF-8 character of output becomes one token numbered from 1, and an
  // invalid byte becomes U+FFFD. Standard error is not streamed, and a non-zero exit replaces the
  // result line with an error line.
  const Case cases[] = {
      {"ascii", "printf abc", {Token("a", 1), Token("b", 2), Token("c", 3), Result("abc")}},
      {"two-byte character", "printf 'é!'", {Token("é", 1), Token("!", 2), Result("é!")}},
      {"invalid byte", "printf 'a\\377b'",
       {Token("a", 1), Token("\xEF\xBF\xBD", 2), Token("b", 3), Result("a\xEF\xBF\xBD" "b")}},
      {"html characters unescaped", "printf '<&'",
       {R"({"content":"<","num":1,"msg_type":"token"})", R"({"content":"&","num":2,"msg_type":"token"})",
        R"({"content":"result","num":0,"msg_type":"system","data":{"text":"<&"}})"}},
      {"line feed", "printf 'a\\n'", {Token("a", 1), Token("\n", 2), Result("a\n")}},
      {"nothing", "exit 0", {Result("")}},
      {"only standard error", "echo oops >&2", {Result("")}},
      {"exit status 2 after output", "printf ok; exit 2",
       {Token("o", 1), Token("k", 2),
        R"({"content":"Command finished with error: exit status 2","num":0,"msg_type":"error"})"}},
  };
  // The service is started once; each case then installs its own script under the same running
  // service.
  StartWithLm("");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s_.FakeLm("#!/bin/sh\n" + c.script + "\n");
    const auto r = Run(R"({"cmd":"x"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(DataLines(r.body), c.want);
  }
}

TEST_F(CmdEndpoint, ArgumentsReachLmUnchanged) {
  // No start arguments, unlike the default "-q"; the checks below read the service's console
  // output.
  StartWithLm("for a in \"$@\"; do printf '[%s]' \"$a\"; done\n", {});
  // The params mix spaces, quotes, shell characters, a number, null and an empty string. The
  // script prints each argument in brackets, so any splitting or expansion would show.
  const auto r = Run(R"({"cmd":"models","params":["a b", 3, "it's \"quoted\"", "$HOME;ls", null, ""]})");
  const auto lines = DataLines(r.body);
  ASSERT_FALSE(lines.empty());
  // The number and null are dropped, the empty string stays as "[]", and cmd comes first.
  EXPECT_EQ(lines.back(), Result("[models][a b][it's \"quoted\"][$HOME;ls][]"));
  EXPECT_TRUE(s_.WaitForOut("Skipping non-string element in interfaceToStringArray: 3\n"));
  EXPECT_TRUE(s_.WaitForOut("Skipping non-string element in interfaceToStringArray: <nil>\n"));
  // The console shows the result message in default-text form, with the data map written as
  // map[text:...].
  EXPECT_TRUE(s_.WaitForOut("ch {result 0 system map[text:[models][a b][it's \"quoted\"][$HOME;ls][]]}\n"));
}

TEST_F(CmdEndpoint, RequestChecksAndMissingLm) {
  StartWithLm("");
  // A missing, numeric or null cmd all give the same 400 body.
  for (const std::string body : {R"({"params":[]})", R"({"cmd":3})", R"({"cmd":null})"}) {
    const auto r = Run(body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"message\":\"Provide a 'cmd' string parameter\"}\n");
  }
  // A params value that is not a list is rejected with 400.
  EXPECT_EQ(Run(R"({"cmd":"x","params":"oops"})").status, 400);
  // No fake lm is installed, yet the answer is still 200, with one line reporting the failed
  // start.
  const auto missing = Run(R"({"cmd":"x"})");
  EXPECT_EQ(missing.status, 200);
  const auto lines = DataLines(missing.body);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(R"({"content":"Error starting command: )")) << lines[0];
}

TEST_F(CmdEndpoint, DisconnectKillsAndReapsTheChild) {
  const std::string pidFile = s_.dir() / "lm.pid";
  // exec keeps the shell's pid, so the pid file names the sleeping process.
  StartWithLm("echo $$ > " + pidFile + "\nprintf started\nexec /bin/sleep 30\n");
  {
    testhttp::Connection c(kPort);
    c.Send(testhttp::Request("POST", "/cmd/execute", {{"Authorization", "Bearer ck"}, {"Content-Type", "application/json"}},
                             R"({"cmd":"x"})"));
    // Seeing the first token's "d" key proves the child is running; leaving the block then closes
    // the connection.
    ASSERT_TRUE(c.ReadUntil([](const std::string& b) { return b.find("\"d\"") != std::string::npos; }));
  }
  ASSERT_TRUE(s_.WaitForOut("Command canceled by context\n")) << s_.Out();
  EXPECT_TRUE(s_.WaitForOut("\nRequest canceled\n"));
  const pid_t child = std::stoi(ReadFile(pidFile));
  // Signal 0 only tests whether the process exists.
  EXPECT_NE(::kill(child, 0), 0);  // gone, and reaped (a zombie would still answer)
  // The service itself keeps running after the client disconnects.
  EXPECT_TRUE(s_.Running());
}

}  // namespace
}  // namespace e2e
