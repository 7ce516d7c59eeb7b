/*
 * Tests task discovery and loading. files::InitTasks walks the tasks directory under each root and
 * maps a name to each .yml file. files::DecodeTask turns YAML text into a types::LmTask.
 * files::convertTask applies a requested model size. files::ReadTask reads one task file from
 * disk. state::Init stores the model settings and the catalogue for state::GetTask. The tests set
 * the globals state::HasOaiApi and state::IsDebug and put them back afterwards.
 */
#include "server/files/read_task.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "server/state/state.h"
#include "test_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(InitTasks, WalkOrderNamesAndReplacement) {
  TempDir dir;
  const std::string a = dir / "a", b = dir / "b";
  dir.Write("a/tasks/x.yml", "");
  dir.Write("a/tasks/sub/x.yml", "");
  dir.Write("a/tasks/only_a.yml", "");
  dir.Write("a/tasks/notes.yaml", "");
  dir.Write("a/tasks/upper.YML", "");
  dir.Write("a/tasks/x.tar.yml", "");
  dir.Write("a/tasks/.yml", "");
  dir.Write("a/tasks/y.yml/inner.yml", "");  // a directory named y.yml
  dir.Write("a/tasks/p/q.yml", "");
  dir.Write("a/tasks/r/q.yml", "");
  dir.Write("b/tasks/only_a.yml", "");
  dir.Write("target/linked.yml", "");
  fs::create_directory_symlink(dir / "target", dir / "a/tasks/link");

  // Roots are processed in order, and a later root replaces an earlier one's entry under the same
  // name, so only_a comes from b. The doubled trailing slash on b does not appear in the stored
  // path.
  auto cat = files::InitTasks({a, b + "//"});
  ASSERT_TRUE(cat) << cat.error().message;
  // Only lowercase .yml files count, so notes.yaml and upper.YML are absent. A name is the file
  // name without its final .yml, so x.tar.yml gives "x.tar" and .yml gives "". A directory named
  // y.yml is walked into rather than taken as a task. The symlinked directory is not followed, so
  // linked.yml is absent. Of the two q.yml files, the one walked later, under r, wins.
  const types::StringMap want = {
      {"x", a + "/tasks/x.yml"},  // tasks/sub/x.yml is walked first, tasks/x.yml replaces it
      {"only_a", b + "/tasks/only_a.yml"},
      {"x.tar", a + "/tasks/x.tar.yml"},
      {"", a + "/tasks/.yml"},
      {"inner", a + "/tasks/y.yml/inner.yml"},
      {"q", a + "/tasks/r/q.yml"},
  };
  EXPECT_EQ(*cat, want);
}

TEST(InitTasks, SymlinkRootContributesNothingAndMissingTasksFails) {
  TempDir dir;
  dir.Write("real/x.yml", "");
  fs::create_directories(dir / "f");
  fs::create_directory_symlink(dir / "real", dir / "f/tasks");
  // A tasks entry that is itself a symlink adds no tasks and is not an error.
  auto cat = files::InitTasks({dir / "f"});
  ASSERT_TRUE(cat);
  EXPECT_TRUE(cat->empty());

  auto missing = files::InitTasks({dir / "f", dir / "nothing\"here"});
  ASSERT_FALSE(missing);
  // A root without a tasks directory fails the whole call even though another root succeeded. The
  // message quotes the root with its inner quote escaped and ends with a newline.
  EXPECT_EQ(missing.error().message, "Error walking the path \"" + dir.path() + "/nothing\\\"here\": lstat " +
                                         dir.path() + "/nothing\"here/tasks: no such file or directory\n");
}

TEST(DecodeTask, AllFields) {
  // Unknown keys are ignored. ctx accepts hex 0x2000, which is 8192, and the float 8192.9, which
  // is cut down to 8192. inferParams keep their YAML types, including a mixed list and a
  // timestamp.
  auto t = files::DecodeTask(R"(
name: Summarize
prompt: "Summarize {lang}: {prompt}"
unknown: [whatever]
template: {system: You sum up., assistant: "Sure:"}
model: {name: llama3:8b, ctx: 0x2000, template: llama3}
models:
  large: {name: llama3:70b, ctx: 8192.9}
inferParams: {temperature: 0.7, max_tokens: 512, top_k: 1, stop: ["a", 1], t: 2024-01-02}
shots:
  - {user: U1, assistant: A1}
variables: {required: [lang], optional: [tone]}
)");
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->Name, "Summarize");
  EXPECT_EQ(t->Prompt, "Summarize {lang}: {prompt}");
  EXPECT_EQ(t->Template.at("system"), "You sum up.");
  EXPECT_EQ(t->Model.Name, "llama3:8b");
  EXPECT_EQ(t->Model.Ctx, 8192);
  EXPECT_EQ(t->Models.at("large").Ctx, 8192);
  EXPECT_TRUE(t->InferParams["temperature"].is_number_float());
  EXPECT_TRUE(t->InferParams["max_tokens"].is_number_integer());
  EXPECT_EQ(t->InferParams["stop"], support::Value::array({"a", 1}));
  EXPECT_TRUE(support::IsTime(t->InferParams["t"]));
  ASSERT_EQ(t->Shots.size(), 1u);
  EXPECT_EQ(t->Shots[0].Assistant, "A1");
  EXPECT_EQ(t->Variables.Required, std::vector<std::string>{"lang"});
  EXPECT_EQ(t->Variables.Optional, std::vector<std::string>{"tone"});
}

TEST(DecodeTask, ScalarsFitTextFieldsAsWritten) {
  // Scalars in text fields keep their source spelling, so 1.50 stays "1.50" and true stays "true".
  // Only the first document of the stream is read, since the prompt is not "second".
  auto t = files::DecodeTask("prompt: 1.50\nname: true\n---\nprompt: second\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Prompt, "1.50");
  EXPECT_EQ(t->Name, "true");
  // Input made only of a comment decodes to an empty task.
  auto empty = files::DecodeTask("# nothing\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Prompt, "");
  EXPECT_TRUE(empty->InferParams.empty());
}

TEST(DecodeTask, Misfits) {
  // Each input must be rejected. The cases are a non-numeric ctx, a list or map where the other is
  // wanted, a duplicate key at the top or nested, a non-map inferParams, a nested list in
  // variables, a syntax error, and a list at the top level.
  for (const char* yaml : {
           "model: {ctx: big}\n",
           "prompt: [a, b]\n",
           "shots: {user: u}\n",
           "prompt: a\nprompt: b\n",
           "model: {name: a, name: b}\n",
           "inferParams: [1]\n",
           "variables: {required: [[x]]}\n",
           "prompt: [unclosed\n",
           "- a list at the top\n",
       }) {
    EXPECT_FALSE(files::DecodeTask(yaml)) << yaml;
  }
}

TEST(ConvertTask, ModelSizes) {
  types::LmTask base;
  base.Model = {"small", 2048, "chatml"};
  base.Models["default"] = {"ignored", 1, "x"};
  base.Models["large"] = {"big", 8192, "llama3"};
  base.Models["api"] = {"gpt", 0, ""};
  struct Case {
    std::string size;
    bool hasApi;
    bool useApi;
    types::ModelConf want;
  };
  // "default" keeps the base Model even though a Models entry named default exists. "large" takes
  // the entry's name and ctx. Every case keeps the base template, even where the entry has its
  // own. The "api" entry is applied whether or not HasOaiApi is set, but the return value is true
  // only when it is set. An unknown size leaves the model as it was.
  const Case cases[] = {
      {"default", true, false, {"small", 2048, "chatml"}},
      {"large", false, false, {"big", 8192, "chatml"}},
      {"api", true, true, {"gpt", 0, "chatml"}},
      {"api", false, false, {"gpt", 0, "chatml"}},
      {"unknown", true, false, {"small", 2048, "chatml"}},
  };
  for (const auto& c : cases) {
    state::HasOaiApi = c.hasApi;
    types::LmTask t = base;
    EXPECT_EQ(files::convertTask(t, c.size), c.useApi) << c.size;
    EXPECT_EQ(t.Model.Name, c.want.Name) << c.size;
    EXPECT_EQ(t.Model.Ctx, c.want.Ctx) << c.size;
    EXPECT_EQ(t.Model.Template, c.want.Template) << c.size;
  }
  // With no api entry the call still returns true once HasOaiApi is set, and leaves the model
  // untouched.
  types::LmTask noEntry;
  noEntry.Model = {"m", 1, "t"};
  state::HasOaiApi = true;
  EXPECT_TRUE(files::convertTask(noEntry, "api"));
  EXPECT_EQ(noEntry.Model.Name, "m");
  // Restores the global so later tests start from false.
  state::HasOaiApi = false;
}

TEST(ReadTask, Outcomes) {
  TempDir dir;
  const std::string path = dir.Write("t.yml", "prompt: hi\nmodels: {l: {name: L}}\n");
  // Size "l" selects the Models entry of that name, so the model name becomes L.
  auto ok = files::ReadTask(path, "l");
  EXPECT_TRUE(ok.found);
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.task.Model.Name, "L");

  dir.Write("t.yml", "prompt: changed\n");
  // Rewriting the file changes the next result, so reads go back to the disk.
  EXPECT_EQ(files::ReadTask(path, "default").task.Prompt, "changed");

  // A parse error counts as found with an error, while a missing file is neither found nor an
  // error.
  dir.Write("t.yml", "prompt: [x\n");
  auto bad = files::ReadTask(path, "default");
  EXPECT_TRUE(bad.found);
  EXPECT_TRUE(bad.error);

  fs::remove(path);
  auto gone = files::ReadTask(path, "default");
  EXPECT_FALSE(gone.found);
  EXPECT_FALSE(gone.error);
}

TEST(StateInit, ListingsAndLookup) {
  state::IsDebug = true;
  testing::internal::CaptureStdout();
  // The second argument sets HasOaiApi. With IsDebug on, Init prints the model settings sorted by
  // key and the task names in byte order, so "C" comes before "a".
  ASSERT_TRUE(state::Init({{"b", "api"}, {"a", "large"}}, true, {{"b", "/b.yml"}, {"a", "/a.yml"}, {"C", "/C.yml"}}));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Models conf: map[a:large b:api]\nFound 3 tasks: C a b\n");
  state::IsDebug = false;
  EXPECT_TRUE(state::HasOaiApi);
  EXPECT_EQ(state::GetTask("a"), std::make_pair(true, std::string("/a.yml")));
  // Lookup is case-sensitive, so "c" misses even though "C" exists, and a miss returns an empty
  // path.
  EXPECT_EQ(state::GetTask("c"), std::make_pair(false, std::string()));
  testing::internal::CaptureStdout();
  // Without debug an empty Init prints nothing, while with debug it still prints both lines.
  ASSERT_TRUE(state::Init({}, false, {}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  state::IsDebug = true;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(state::Init({}, false, {}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Models conf: map[]\nFound 0 tasks:\n");
  state::IsDebug = false;
}

}  // namespace
