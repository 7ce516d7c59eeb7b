/*
 * Unit tests for the language-model layer: server-sent event lines written into an in-memory sink,
 * timing statistics, prompt filling for the two backends, merging of inference parameters, parsing
 * of the local server's host setting, request bodies, splitting output into UTF-8 chunks, and
 * process helpers. Most tests are tables of cases checked in a loop, with SCOPED_TRACE or a
 * streamed message naming the case that failed. The timing test supplies its own clock readings,
 * so the statistics come out exact. The verbose flag is switched off for the timing test and set
 * back to true before that test ends.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "memory_sink.h"
#include "server/lm/cmd.h"
#include "server/lm/infertask.h"
#include "server/lm/oai.h"
#include "server/lm/ollama.h"
#include "server/lm/prompt.h"
#include "server/lm/utils.h"
#include "server/state/state.h"

namespace {

using namespace std::chrono_literals;
using support::Value;

TEST(StreamMsg, ExampleLines) {
  MemorySink sink;
  lm::Encoder enc(true);
  // Each message becomes one "data: <json>" line followed by a blank line, with exactly one flush
  // per message.
  ASSERT_TRUE(lm::StreamMsg(lm::createMsg("a", 0), sink, enc));
  EXPECT_EQ(sink.sent, "data: {\"content\":\"a\",\"num\":0,\"msg_type\":\"token\"}\n\n");
  EXPECT_EQ(sink.flushes, 1);

  sink.sent.clear();
  lm::StreamMsg(lm::StreamedMessage{"start_emitting", 0, "system",
                                    {{"thinking_time_format", "1.5s"}, {"thinking_time", 1500000000}}},
                sink, enc);
  // Keys inside data come out sorted, so thinking_time comes before thinking_time_format even
  // though they were given in the other order.
  EXPECT_EQ(sink.sent,
            "data: {\"content\":\"start_emitting\",\"num\":0,\"msg_type\":\"system\",\"data\":{\"thinking_time\":"
            "1500000000,\"thinking_time_format\":\"1.5s\"}}\n\n");

  sink.sent.clear();
  // ComputeStats takes thinking time, emit time and token count. Total time is 1.5 + 0.5 = 2 s,
  // and tokens per second is 3 / 0.5 = 6, so the rate uses emit time only.
  const types::InferenceStats stats = lm::ComputeStats(1500ms, 500ms, 3);
  lm::StreamMsg(lm::ResultMsg({"abc", stats}, 4), sink, enc);
  EXPECT_EQ(sink.sent,
            "data: {\"content\":\"result\",\"num\":4,\"msg_type\":\"system\",\"data\":{\"stats\":{\"emitTime\":0.5,"
            "\"emitTimeFormat\":\"500ms\",\"thinkingTime\":1.5,\"thinkingTimeFormat\":\"1.5s\",\"tokensPerSecond\":6,"
            "\"totalTime\":2,\"totalTimeFormat\":\"2s\",\"totalTokens\":3},\"text\":\"abc\"}}\n\n");

  sink.sent.clear();
  // An empty data object is left out of the line entirely, as the expected text has no data key.
  lm::StreamMsg(lm::StreamedMessage{"inference error", 4, "error", Value::object()}, sink, enc);
  EXPECT_EQ(sink.sent, "data: {\"content\":\"inference error\",\"num\":4,\"msg_type\":\"error\"}\n\n");

  // With the flag false, <, & and > pass through unescaped, while the newline is still written as
  // \n, as JSON requires.
  lm::Encoder plain(false);
  sink.sent.clear();
  lm::StreamMsg(lm::createMsg("<&>\n", 1), sink, plain);
  EXPECT_EQ(sink.sent, "data: {\"content\":\"<&>\\n\",\"num\":1,\"msg_type\":\"token\"}\n\n");
}

TEST(Stats, TokensPerSecond) {
  // The rate is tokens divided by seconds, rounded to two decimals: 3 / 0.5 = 6, 10 / 0.8 = 12.5,
  // and 1 / 3 = 0.333… becomes 0.33.
  EXPECT_EQ(lm::TokensPerSecond(0, 1s), 0);
  EXPECT_EQ(lm::TokensPerSecond(3, 500ms), 6);
  EXPECT_EQ(lm::TokensPerSecond(10, 800ms), 12.5);
  EXPECT_EQ(lm::TokensPerSecond(1, 3s), 0.33);
  EXPECT_EQ(lm::TokensPerSecond(0, 0s), 0);  // 0/0 is not a number: 0
  // With zero thinking time the format is 0s, and 1500 ns is shown as 1.5µs rather than as a
  // fraction of a second.
  const auto s = lm::ComputeStats(0ns, 1500ns, 0);
  EXPECT_EQ(s.ThinkingTimeFormat, "0s");
  EXPECT_EQ(s.EmitTimeFormat, "1.5µs");
  EXPECT_EQ(s.TotalTokens, 0);
}

// Timing with a scripted clock: thinking 1.5 s, emission 0.5 s.
TEST(TokenStream, TimingAndNumbering) {
  // Verbose output is switched off so that only stream lines reach the sink; it is set back to
  // true at the end of the test.
  state::IsVerbose = false;
  MemorySink sink;
  std::vector<std::chrono::steady_clock::time_point> ticks;
  const auto t0 = std::chrono::steady_clock::time_point{} + 10s;
  // Clock readings at 0, 0, 1.5 and 2 s after t0. The expected stats, 1.5 s of thinking and 3
  // tokens / 0.5 s = 6 per second, follow from these gaps.
  for (auto d : {0ms, 0ms, 1500ms, 2000ms}) ticks.push_back(t0 + d);
  std::size_t next = 0;
  // The lambda returns the readings in order and repeats the last one once they run out, so extra
  // clock reads never index past the vector.
  lm::TokenStream tokens(sink, [&] { return ticks[std::min(next++, ticks.size() - 1)]; }, [] {});
  tokens.Begin();
  for (const char* t : {"a", "b", "c"}) tokens.Chunk(t);
  const auto result = tokens.Finish();
  // The result's num is one more than the number of chunks: three chunks give 4, and no chunks
  // give 1 below.
  EXPECT_EQ(result.Num, 4);
  EXPECT_EQ(result.Data["text"], "abc");
  EXPECT_EQ(result.Data["stats"]["tokensPerSecond"], 6);
  EXPECT_EQ(result.Data["stats"]["thinkingTimeFormat"], "1.5s");
  // Five flushes: the start_emitting line, one per chunk, and the result line.
  EXPECT_EQ(sink.flushes, 5);
  // start_emitting and the first token both carry num 0.
  EXPECT_TRUE(sink.sent.starts_with(
      "data: {\"content\":\"start_emitting\",\"num\":0,\"msg_type\":\"system\",\"data\":{\"thinking_time\":1500000000,"
      "\"thinking_time_format\":\"1.5s\"}}\n\ndata: {\"content\":\"a\",\"num\":0,"));

  MemorySink empty;
  // A constant clock makes every duration zero, so thinking time and rate both come out as 0.
  lm::TokenStream none(empty, [&] { return t0; }, [] {});
  none.Begin();
  const auto r = none.Finish();
  EXPECT_EQ(r.Num, 1);
  EXPECT_EQ(r.Data["text"], "");
  EXPECT_EQ(r.Data["stats"]["thinkingTime"], 0);
  EXPECT_EQ(r.Data["stats"]["tokensPerSecond"], 0);
  EXPECT_EQ(empty.flushes, 1);  // the result line only
  state::IsVerbose = true;
}

// Builds a task that sets only the prompt text, the required and optional variable names and the
// template id, with chatml as the default template.
types::LmTask Task(const std::string& prompt, std::vector<std::string> required = {},
                   std::vector<std::string> optional = {}, const std::string& tmpl = "chatml") {
  types::LmTask t;
  t.Prompt = prompt;
  t.Variables.Required = std::move(required);
  t.Variables.Optional = std::move(optional);
  t.Model.Template = tmpl;
  return t;
}

TEST(Prompt, WorkedExample) {
  types::LmTask t = Task("Translate to {lang}: {prompt}", {"lang"});
  t.Template["system"] = "You translate.";
  const Value vars = {{"lang", "French"}};
  // The OpenAI-style backend only fills in the text: it adds no chat markup and no stop words.
  auto oai = lm::oaiFormatPrompt(t, "Hello", vars);
  ASSERT_TRUE(oai);
  EXPECT_EQ(oai->prompt, "Translate to French: Hello");
  EXPECT_TRUE(oai->stop.empty());
  // The local backend wraps the filled text in the chatml layout, using the task's system text,
  // and takes the template's stop word.
  auto local = lm::ollamaFormatPrompt(t, "Hello", vars);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->prompt,
            "<|im_start|>system\nYou translate.<|im_end|>\n<|im_start|>user\nTranslate to French: "
            "Hello<|im_end|>\n<|im_start|>assistant\n");
  EXPECT_EQ(local->stop, std::vector<std::string>{"<|im_end|>"});
}

TEST(Prompt, FillingRules) {
  struct Case {
    const char* name;
    types::LmTask task;
    std::string userPrompt;
    Value vars;
    std::string want;  // or the error text, prefixed with "!"
  };
  // Filling happens in two steps. First the user prompt replaces the first {prompt}; then each
  // listed variable replaces its own first occurrence. For example, "{prompt} / {a}" with prompt
  // "my {a}" becomes "my {a} / {a}", and filling a=x then gives "my x / {a}". Unlisted names stay
  // as text, and a missing optional variable becomes empty. A missing required variable or a
  // non-string value is an error.
  const Case cases[] = {
      {"no {prompt} drops the prompt", Task("Fixed {a}", {"a"}), "P", {{"a", "x"}}, "Fixed x"},
      {"first occurrence only", Task("{prompt} {prompt} {a} {a}", {"a"}), "P", {{"a", "x"}}, "P {prompt} x {a}"},
      {"prompt inserted before variables", Task("{prompt} / {a}", {"a"}), "my {a}", {{"a", "x"}}, "my x / {a}"},
      {"optional missing or empty", Task("[{o}][{p}]", {}, {"o", "p"}), "", {{"p", ""}}, "[][]"},
      {"required given empty", Task("[{r}]", {"r"}), "", {{"r", ""}}, "[]"},
      {"unlisted variable stays", Task("{x}", {}), "", {{"x", "1"}}, "{x}"},
      {"required missing", Task("{r}", {"r"}), "", Value::object(), "!Missing required variable r"},
      {"required not a text", Task("{r}", {"r"}), "", {{"r", 3}}, "!Variable r must be a string, got a number"},
      {"optional null", Task("{o}", {}, {"o"}), "", {{"o", nullptr}}, "!Variable o must be a string, got null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = lm::oaiFormatPrompt(c.task, c.userPrompt, c.vars);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.want.substr(1));
    } else {
      // Streams the error message so that a case which fails unexpectedly shows why.
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->prompt, c.want);
    }
  }
}

TEST(Prompt, LocalBackendSpecifics) {
  // An unknown template id makes the local path fail, while the OpenAI-style path below still
  // succeeds with the same id.
  auto missing = lm::ollamaFormatPrompt(Task("{r}", {"r"}, {}, "nosuch"), "", Value::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Error initializing template: No template named nosuch");
  EXPECT_TRUE(lm::oaiFormatPrompt(Task("x", {}, {}, "nosuch"), "", Value::object()));

  // With the none template, shots and prompt are joined with no separators and the assistant text
  // "!" comes last. A {prompt} inside the user text is not filled again.
  types::LmTask none = Task("{prompt}", {}, {}, "none");
  none.Template["assistant"] = "!";
  none.Template["system"] = "";
  none.Shots = {{"U1", "A1"}};
  EXPECT_EQ(lm::ollamaFormatPrompt(none, "P {prompt}", Value::object())->prompt, "U1A1P {prompt}!");
  // Stop words come from the template: alpaca has none and llama3 has two.
  EXPECT_TRUE(lm::ollamaFormatPrompt(Task("x", {}, {}, "alpaca"), "", Value::object())->stop.empty());
  EXPECT_EQ(lm::ollamaFormatPrompt(Task("x", {}, {}, "llama3"), "", Value::object())->stop.size(), 2u);
}

TEST(InferParams, StopMergeAndLocalNames) {
  struct Case {
    Value params;
    std::vector<std::string> stops;
    Value want;
  };
  // Task stop words are appended after any given in the request. Non-string entries are dropped,
  // null counts as an empty list, and a lone string becomes a one-item list. When the task gives
  // no stop words, the request's stop value is left as it is, even a non-string one.
  const Case cases[] = {
      {Value::object(), {"A", "B"}, {{"stop", {"A", "B"}}}},
      {{{"stop", {"X"}}}, {"A", "B"}, {{"stop", {"X", "A", "B"}}}},
      {{{"stop", {"X", 1, nullptr}}}, {"A"}, {{"stop", {"X", "A"}}}},
      {{{"stop", nullptr}}, {"A"}, {{"stop", {"A"}}}},
      {{{"stop", "X"}}, {"A"}, {{"stop", {"X", "A"}}}},
      {{{"stop", {1}}}, {}, {{"stop", {1}}}},
  };
  for (auto c : cases) {
    lm::MergeStopWords(c.params, c.stops);
    EXPECT_EQ(c.params, c.want);
  }
  // max_tokens is renamed num_predict and tfs becomes tfs_z, while other keys pass through
  // unchanged. An explicit num_predict wins over max_tokens.
  EXPECT_EQ(lm::ollamaConvertInferParams({{"max_tokens", 256}, {"tfs", 0.9}, {"top_k", 3}}),
            (Value{{"num_predict", 256}, {"tfs_z", 0.9}, {"top_k", 3}}));
  EXPECT_EQ(lm::ollamaConvertInferParams({{"max_tokens", 1}, {"num_predict", 2}}), (Value{{"num_predict", 2}}));
}

TEST(Ollama, HostForms) {
  struct Case {
    const char* env;
    std::string base;
    bool warns;
  };
  const Case cases[] = {
      {nullptr, "http://127.0.0.1:11434", false},
      {"", "http://127.0.0.1:11434", false},
      {"example.com", "http://example.com:11434", false},
      {"example.com:8080", "http://example.com:8080", false},
      {"http://example.com", "http://example.com:80", false},
      {"https://example.com", "https://example.com:443", false},
      {"ftp://example.com", "ftp://example.com:11434", false},
      {" \"http://h:1/prefix/\" ", "http://h:1/prefix", false},
      {":9000", "http://127.0.0.1:9000", false},
      {"[::1]:5000", "http://[::1]:5000", false},
      {"::1", "http://[::1]:11434", false},
      {"h:99999", "http://h:11434", true},
      {"h:abc", "http://h:11434", true},
  };
  for (const auto& c : cases) {
    const auto h = lm::ParseOllamaHost(c.env);
    EXPECT_EQ(h.base, c.base) << (c.env ? c.env : "(unset)");
    EXPECT_EQ(!h.warning.empty(), c.warns) << (c.env ? c.env : "(unset)");
  }
}

TEST(Ollama, RequestBody) {
  auto body = lm::OllamaRequestBody("<p>", {"m", 10, "chatml"}, {{"num_predict", 5}, {"stop", {"x"}}});
  ASSERT_TRUE(body);
  EXPECT_EQ(*body,
            R"({"model":"m","prompt":"\u003cp\u003e","suffix":"","system":"","template":"","raw":true,)"
            R"("options":{"num_predict":5,"stop":["x"]}})");
  // Infinity cannot be written as JSON, so building the body fails.
  EXPECT_FALSE(lm::OllamaRequestBody("p", {}, {{"temperature", std::numeric_limits<double>::infinity()}}));
}

TEST(Oai, ClientAndRequestBody) {
  // An api_key alone fails and sets no token. A base_url is accepted, with its trailing slashes
  // removed.
  EXPECT_FALSE(lm::InitOaiCli({{"api_key", "k"}}));
  EXPECT_EQ(lm::oaiCli.token, "");
  EXPECT_TRUE(lm::InitOaiCli({{"base_url", "http://h/v1//"}}));
  EXPECT_EQ(lm::oaiCli.baseUrl, "http://h/v1");
  EXPECT_EQ(lm::oaiCli.token, "");

  // An empty system text adds no system message. Each shot becomes a user message and an assistant
  // message placed before the prompt, and stream is set to true.
  const std::string noSystem = lm::OaiRequestBody("P", {"m", 0, ""}, Value::object(), {{"U1", "A1"}}, "");
  EXPECT_EQ(noSystem,
            R"({"model":"m","messages":[{"role":"user","content":"U1"},{"role":"assistant","content":"A1"},)"
            R"({"role":"user","content":"P"}],"stream":true})");
  const Value params = {{"max_tokens", 512}, {"temperature", 0},   {"top_p", 0.9},
                        {"stop", Value::array()}, {"frequency_penalty", 1}, {"seed", 3},
                        {"presence_penalty", "high"}};
  // Of these parameters, only max_tokens (renamed max_completion_tokens), top_p and
  // frequency_penalty reach the body. The zero temperature, the empty stop list, seed and the
  // string presence_penalty are left out.
  EXPECT_EQ(lm::OaiRequestBody("P", {"m", 0, ""}, params, {}, "S"),
            R"({"model":"m","messages":[{"role":"system","content":"S"},{"role":"user","content":"P"}],)"
            R"("max_completion_tokens":512,"top_p":0.9,"frequency_penalty":1,"stream":true})");
}

TEST(Cmd, Utf8Splitting) {
  // Feeds the pieces in order and collects every emitted chunk, including any released by Finish.
  auto split = [](const std::vector<std::string>& pieces) {
    std::vector<std::string> out;
    lm::Utf8Splitter s;
    auto emit = [&](std::string_view c) { out.emplace_back(c); };
    for (const auto& p : pieces) s.Feed(p, emit);
    s.Finish(emit);
    return out;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // Each complete code point is emitted on its own. Bytes of one character split across Feed calls
  // are held back until the character is complete.
  EXPECT_EQ(split({"a\xC3\xA9"}), (std::vector<std::string>{"a", "\xC3\xA9"}));
  EXPECT_EQ(split({"\xC3", "\xA9!"}), (std::vector<std::string>{"\xC3\xA9", "!"}));  // across reads
  EXPECT_EQ(split({"\xF0\x9F", "\x98", "\x80"}), (std::vector<std::string>{"\xF0\x9F\x98\x80"}));
  // An invalid byte becomes U+FFFD. A sequence cut short, whether by the end of input or by an
  // ASCII byte, becomes one U+FFFD per byte it had.
  EXPECT_EQ(split({"a\xFF" "b"}), (std::vector<std::string>{"a", fffd, "b"}));
  EXPECT_EQ(split({"\xE2\x82"}), (std::vector<std::string>{fffd, fffd}));  // cut short at the end
  EXPECT_EQ(split({"\xE2" "a"}), (std::vector<std::string>{fffd, "a"}));
}

TEST(Cmd, ExitTextsAndArguments) {
  // The arguments follow the POSIX wait status layout: 2 << 8 puts exit code 2 in the high byte,
  // while a low value of 9 means the process was ended by signal 9.
  EXPECT_EQ(lm::ExitText(2 << 8), "exit status 2");
  EXPECT_EQ(lm::ExitText(9), "signal: killed");
  EXPECT_FALSE(lm::LookPath("surely-no-such-program-here"));
  EXPECT_EQ(lm::LookPath("surely-no-such-program-here").error().message,
            "exec: \"surely-no-such-program-here\": executable file not found in $PATH");
  // Skipped elements are reported on standard output, so the output is captured and compared.
  testing::internal::CaptureStdout();
  const auto texts = lm::InterfaceToStringArray(Value::array({"a", 3, 2.5, nullptr, true, {{"k", "v"}}, {1}, "b"}));
  // Only strings are kept, in their order. Each other element is printed in a text form such as
  // <nil> or map[k:v].
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b"}));
  const std::string prefix = "Skipping non-string element in interfaceToStringArray: ";
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            prefix + "3\n" + prefix + "2.5\n" + prefix + "<nil>\n" + prefix + "true\n" + prefix + "map[k:v]\n" +
                prefix + "[1]\n");
}

}  // namespace
