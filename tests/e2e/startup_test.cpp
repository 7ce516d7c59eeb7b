// Start-up: flags, the configuration file, the task catalogue listings and
// the ways start-up ends early.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <regex>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// Usage text shared by -h and an undefined flag. It goes to standard error after a line naming the
// binary by the path it was started with.
const std::string kUsageTail =
    "  -conf\n    \tgenerate a config file\n  -debug\n    \tdebug mode\n  -q\tdisable the verbose output\n";

TEST(Startup, HelpAndUndefinedFlag) {
  Service s;
  auto help = s.RunToEnd({"-h"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.err, std::string("Usage of ") + TASKRELAY_BIN + ":\n" + kUsageTail);
  // An undefined flag exits 2 with an error line before the same usage text, and prints nothing on
  // standard output.
  auto bad = s.RunToEnd({"-x"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_TRUE(bad.err.starts_with("flag provided but not defined: -x\nUsage of ")) << bad.err;
  EXPECT_TRUE(bad.err.ends_with(kUsageTail));
  EXPECT_EQ(bad.out, "");
}

TEST(Startup, ConfWritesAFreshFileOnceWithMode0600) {
  Service s;
  auto first = s.RunToEnd({"-conf", "-debug"});
  EXPECT_EQ(first.exitCode, 0);
  EXPECT_EQ(first.out, "");  // no "Debug mode is on" in configuration mode
  const std::string path = s.dir() / "work/server.config.yaml";
  const std::string text = ReadFile(path);
  // The key is 64 characters, either quoted digits or hex, followed by two default origins in
  // block style.
  EXPECT_TRUE(std::regex_match(text, std::regex("api_key: (\"[0-9]{64}\"|[0-9a-f]{64})\norigins:\n    - "
                                                "http://localhost:5173\n    - http://localhost:5143\n")))
      << text;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the generated file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second -conf leaves the file byte for byte as it was.
  auto second = s.RunToEnd({"-conf"});
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_EQ(second.out, "Config file already exists. Skipping creation.\n");
  EXPECT_EQ(ReadFile(path), text);
}

TEST(Startup, MissingAndMalformedConfiguration) {
  Service s;
  auto missing = s.RunToEnd({});
  EXPECT_EQ(missing.exitCode, 2);
  // The message names the working directory by its canonical path, so the expectation resolves it
  // the same way.
  EXPECT_EQ(missing.err, "fatal error config file: Config File \"server.config\" Not Found in \"[" +
                             std::filesystem::canonical(s.dir() / "work").string() + "]\"\n");
  s.Write("work/server.config.yaml", "origins: [unclosed\n");
  auto malformed = s.RunToEnd({});
  EXPECT_EQ(malformed.exitCode, 2);
  EXPECT_TRUE(malformed.err.starts_with("fatal error config file: While parsing config: ")) << malformed.err;
}

TEST(Startup, DebugListingsInOrderAndQuietMode) {
  Service s;
  // Model names are lower-cased and listed sorted, so A: large appears as a:large. Tasks in
  // subdirectories are found too and listed in byte order, uppercase first: "C a b".
  s.Write("work/server.config.yaml", "features: [feat]\nmodels: {b: api, A: large}\n");
  s.Write("work/feat/tasks/b.yml", "prompt: x\n");
  s.Write("work/feat/tasks/a.yml", "prompt: x\n");
  s.Write("work/feat/tasks/sub/C.yml", "prompt: x\n");
  ASSERT_TRUE(s.Start({"-q", "-debug"}));
  const std::string out = s.Out();
  EXPECT_TRUE(out.starts_with("Debug mode is on\nModels conf: map[a:large b:api]\nFound 3 tasks: C a b\n")) << out;
  // -q removes the start-up line that names the allowed origins.
  EXPECT_EQ(out.find("Starting the http server"), std::string::npos);
  s.Stop();

  Service v;
  // A JSON configuration file is read as well.
  v.Write("work/server.config.json", R"({"origins": ["http://a", "http://b"]})");
  ASSERT_TRUE(v.Start());
  EXPECT_TRUE(v.Out().starts_with("Starting the http server with allowed origins [http://a http://b]\n")) << v.Out();
  // The service listens on every address at port 5042.
  EXPECT_NE(v.Out().find("⇨ http server started on [::]:5042\n"), std::string::npos) << v.Out();
}

TEST(Startup, FeatureWithoutTasksAborts) {
  Service s;
  s.Write("work/server.config.yaml", "features: [./nowhere]\n");
  auto r = s.RunToEnd({});
  EXPECT_EQ(r.exitCode, 2);
  // A feature whose tasks directory is missing aborts start-up with exit code 2.
  EXPECT_TRUE(r.err.starts_with("Error walking the path \"./nowhere\": lstat ./nowhere/tasks: ")) << r.err;
}

TEST(Startup, PortTakenEndsWithDatedLine) {
  // holder keeps port 5042 busy while the second service starts.
  Service holder;
  holder.Write("work/server.config.yaml", "");
  ASSERT_TRUE(holder.Start());
  Service s;
  s.Write("work/server.config.yaml", "");
  auto r = s.RunToEnd({"-q"});
  EXPECT_EQ(r.exitCode, 1);
  // The failure is a log line that begins with a date and time and then gives the listen error,
  // with exit code 1.
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listen tcp :5042: )"))) << r.err;
}

}  // namespace
}  // namespace e2e
