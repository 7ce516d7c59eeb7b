/*
 * Tests conf::InitConf and conf::Create. InitConf looks in a directory for a file named
 * server.config with one of several extensions and parses it into a types::Conf. Create writes a
 * fresh YAML config holding a random key. Read puts one file in a new temporary directory and
 * returns the parsed record. These tests fix the output of every format, the defaults, how
 * mismatched value types are converted, which file wins when several exist, the error messages,
 * and the layout, mode and quoting of the generated file.
 */
#include "server/conf/conf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "test_dir.h"

namespace {

using types::Conf;

Conf Read(const std::string& name, const std::string& text) {
  TempDir dir;
  dir.Write(name, text);
  auto c = conf::InitConf(dir.path());
  EXPECT_TRUE(c.has_value()) << name << ": " << (c ? "" : c.error().message);
  // On failure the EXPECT above has already marked the test, and returning a default Conf lets the
  // field checks that follow still run.
  return c.value_or(Conf{});
}

// The same configuration written in every format.
TEST(InitConf, EveryFormatGivesTheSameRecord) {
  // Each entry writes the same settings in its format's own idioms. Key case varies (Origins,
  // API_KEY, api_key, CMD_API_KEY). Lists appear as arrays, as space-separated strings or as a
  // properties continuation line. Nested maps appear as tables, dotted keys or JSON text inside an
  // env value.
  const std::pair<std::string, std::string> files[] = {
      {"server.config.json",
       R"({"Origins":["http://a","http://b"],"API_KEY":"k","cmd_api_key":"c","features":["f1","f2"],
           "models":{"Summarize":"api"},"oai_api":{"base_url":"http://x/v1","api_key":"t"}})"},
      {"server.config.toml",
       "origins = ['http://a', 'http://b']\napi_key = 'k'\ncmd_api_key = 'c'\nfeatures = ['f1', 'f2']\n"
       "[models]\nSummarize = 'api'\n[oai_api]\nbase_url = 'http://x/v1'\napi_key = 't'\n"},
      {"server.config.yaml",
       "origins:\n  - http://a\n  - http://b\nAPI_KEY: k\ncmd_api_key: c\nfeatures: f1 f2\n"
       "models:\n  Summarize: api\noai_api:\n  base_url: http://x/v1\n  api_key: t\n"},
      {"server.config.yml",
       "origins: [http://a, http://b]\napi_key: k\ncmd_api_key: c\nfeatures: [f1, f2]\n"
       "models: {Summarize: api}\noai_api: {base_url: 'http://x/v1', api_key: t}\n"},
      {"server.config.properties",
       "# comment\norigins = http://a http://b\napi_key = k\ncmd_api_key: c\nfeatures=f1 \\\n  f2\n"
       "models.Summarize = api\noai_api.base_url = http://x/v1\noai_api.api_key = t\n"},
      {"server.config.hcl",
       "origins = [\"http://a\", \"http://b\"]\napi_key = \"k\" # key\ncmd_api_key = \"c\"\n"
       "features = [\"f1\", \"f2\"]\nmodels { Summarize = \"api\" }\n"
       "oai_api = {\n  base_url = \"http://x/v1\"\n  api_key = \"t\"\n}\n"},
      {"server.config.env",
       "ORIGINS=\"http://a http://b\"\nAPI_KEY=k\nexport CMD_API_KEY=c\nFEATURES=f1 f2\n"
       "MODELS={\"summarize\":\"api\"}\nOAI_API='{\"base_url\":\"http://x/v1\",\"api_key\":\"t\"}'\n"},
      {"server.config.ini",
       "origins = http://a http://b\napi_key = k\ncmd_api_key = c\nfeatures = f1 f2\n"
       "[models]\nSummarize = api\n[oai_api]\nbase_url = http://x/v1\napi_key = \"t\"\n"},
  };
  for (const auto& [name, text] : files) {
    SCOPED_TRACE(name);
    const Conf c = Read(name, text);
    EXPECT_EQ(c.Origins, (std::vector<std::string>{"http://a", "http://b"}));
    EXPECT_EQ(c.ApiKey, "k");
    EXPECT_EQ(c.CmdApiKey, "c");
    EXPECT_EQ(c.Features, (std::vector<std::string>{"f1", "f2"}));
    // Model names written as Summarize come back lowercased in every format.
    EXPECT_EQ(c.Models, (types::StringMap{{"summarize", "api"}}));
    EXPECT_EQ(c.OaiApiParams, (types::StringMap{{"base_url", "http://x/v1"}, {"api_key", "t"}}));
  }
}

TEST(InitConf, DefaultsAndConversions) {
  // An empty YAML file still parses. Origins then defaults to the single entry "localhost" and
  // every other field stays empty.
  const Conf empty = Read("server.config.yaml", "");
  EXPECT_EQ(empty.Origins, std::vector<std::string>{"localhost"});
  EXPECT_EQ(empty.ApiKey, "");
  EXPECT_TRUE(empty.Features.empty());
  EXPECT_TRUE(empty.Models.empty());

  // Mismatched shapes are converted or dropped, not rejected. A number becomes its text. A list
  // where a string is wanted gives "". A map where a list is wanted gives an empty list. Models
  // given as a JSON string are parsed with keys kept as written and non-string values such as "n":
  // 3 dropped. An empty base_url is kept as "".
  const Conf c = Read("server.config.yaml",
                      "origins: []\napi_key: 12345\ncmd_api_key: [a]\nfeatures: {a: b}\n"
                      "models: '{\"Big\": \"api\", \"n\": 3}'\noai_api:\n  base_url:\n");
  EXPECT_TRUE(c.Origins.empty());
  EXPECT_EQ(c.ApiKey, "12345");
  EXPECT_EQ(c.CmdApiKey, "");
  EXPECT_TRUE(c.Features.empty());
  EXPECT_EQ(c.Models, (types::StringMap{{"Big", "api"}}));  // JSON text: keys as written
  EXPECT_EQ(c.OaiApiParams, (types::StringMap{{"base_url", ""}}));

  // In JSON a lone scalar where a list is wanted becomes a one-element list. Numbers print in
  // short form, so 1e6 gives "1000000" and 2.5 stays "2.5". A null gives an empty string.
  const Conf scalars = Read("server.config.json", R"({"origins": 5, "features": [1, true, "x", 2.5, 1e6], "api_key": null})");
  EXPECT_EQ(scalars.Origins, std::vector<std::string>{"5"});
  EXPECT_EQ(scalars.Features, (std::vector<std::string>{"1", "true", "x", "2.5", "1000000"}));
  EXPECT_EQ(scalars.ApiKey, "");
}

TEST(InitConf, SearchOrder) {
  TempDir dir;
  dir.Write("server.config.yaml", "api_key: from-yaml\n");
  dir.Write("server.config.ini", "api_key = from-ini\n");
  // With both yaml and ini present yaml wins, and adding json then overrides yaml. The search
  // therefore tries json before yaml, and yaml before ini.
  EXPECT_EQ(conf::InitConf(dir.path())->ApiKey, "from-yaml");
  dir.Write("server.config.json", R"({"api_key": "from-json"})");
  EXPECT_EQ(conf::InitConf(dir.path())->ApiKey, "from-json");

  TempDir dirs;
  // A directory carrying a config file's name is passed over, so the search moves on and reads the
  // toml file.
  std::filesystem::create_directory(dirs / "server.config.json");
  dirs.Write("server.config.toml", "api_key = 'from-toml'\n");
  EXPECT_EQ(conf::InitConf(dirs.path())->ApiKey, "from-toml");
}

TEST(InitConf, Failures) {
  TempDir dir;
  auto missing = conf::InitConf(dir.path());
  ASSERT_FALSE(missing);
  // The message names the base file name without an extension, followed by the searched directory
  // inside brackets.
  EXPECT_EQ(missing.error().message,
            "Config File \"server.config\" Not Found in \"[" + dir.path() + "]\"");

  // Each input is malformed for its format, including a duplicate YAML key and an env line with no
  // "=". Every failure must carry the same "While parsing config: " prefix.
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"server.config.json", "{\"a\": "},
           {"server.config.yaml", "a: [1, 2\n"},
           {"server.config.yaml", "a: 1\na: 2\n"},
           {"server.config.toml", "a = \n"},
           {"server.config.hcl", "a = \"unterminated\n"},
           {"server.config.ini", "[broken\n"},
           {"server.config.env", "JUSTANAME\n"},
       }) {
    TempDir d;
    d.Write(name, text);
    auto c = conf::InitConf(d.path());
    ASSERT_FALSE(c) << name << " " << text;
    EXPECT_TRUE(c.error().message.starts_with("While parsing config: ")) << c.error().message;
  }
}

TEST(Create, WritesFourLinesWithMode0600AndSkipsWhenPresent) {
  TempDir dir;
  ASSERT_TRUE(conf::Create(dir.path()));
  const std::string text = ReadFile(dir / "server.config.yaml");
  // The generated file is the template with an empty key plus 64 key characters, so this size
  // check pins the key length.
  ASSERT_EQ(text.size(), std::string("api_key: \norigins:\n    - http://localhost:5173\n    - http://localhost:5143\n").size() + 64);
  // "api_key: " is nine characters long, so the key starts at offset 9.
  const std::string key = text.substr(9, 64);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  // ConfigYaml rebuilt from the key must give the file byte for byte, which ties Create's output
  // to that template.
  EXPECT_EQ(text, conf::ConfigYaml(key));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "server.config.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(conf::InitConf(dir.path())->ApiKey, key);

  // A second Create still succeeds but leaves the existing file as it was, so the key is not
  // replaced.
  ASSERT_TRUE(conf::Create(dir.path()));
  EXPECT_EQ(ReadFile(dir / "server.config.yaml"), text);
}

TEST(Create, QuotesAKeyThatReadsAsANumber) {
  const std::string digits(64, '7');
  // A key made only of digits is quoted. The compared 76 characters are the 10 of api_key: " plus
  // the 64 digits plus the closing quote and newline.
  EXPECT_EQ(conf::ConfigYaml(digits).substr(0, 76), "api_key: \"" + digits + "\"\n");
  // "1e5" followed by zeros has exponent form, so it is quoted too, while a key starting with
  // letters is written bare.
  const std::string exp = "1e5" + std::string(61, '0');
  EXPECT_EQ(conf::ConfigYaml(exp).substr(9, 1), "\"");
  EXPECT_EQ(conf::ConfigYaml("ab" + digits.substr(2)).substr(9, 1), "a");
  auto key = conf::generateRandomKey();
  ASSERT_TRUE(key);
  // Two calls must return different keys.
  EXPECT_NE(*key, *conf::generateRandomKey());
}

}  // namespace
