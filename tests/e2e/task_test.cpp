// POST /task/execute end to end, against fake model servers.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/e2e/fake_server.h"
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A local-backend task: {prompt} comes from the request and {lang} from its vars, which must
// supply lang. The chatml template, system text and inferParams shape the wire body that
// LocalBackendWireAndLines checks.
const std::string kLocalTask =
    "prompt: 'Say {prompt} in {lang}'\n"
    "template: {system: 'Be brief.'}\n"
    "model: {name: tiny, ctx: 2048, template: chatml}\n"
    "inferParams: {max_tokens: 5, tfs: 0.5, temperature: 0.7, stop: [X]}\n"
    "variables: {required: [lang]}\n";

// A task with a named API model and one example exchange. The wire body in ApiBackendWireAndLines
// shows max_tokens sent as max_completion_tokens, only the string stop words kept, and top_p of 0
// left out.
const std::string kApiTask =
    "prompt: 'Say {prompt}'\n"
    "template: {system: S}\n"
    "model: {name: local, template: chatml}\n"
    "models: {api: {name: remote-model}}\n"
    "shots: [{user: U1, assistant: A1}]\n"
    "inferParams: {max_tokens: 512, temperature: 0.7, top_p: 0, stop: [a, 1, b], presence_penalty: 1}\n";

class TaskEndpoint : public testing::Test {
 protected:
  // Starts the service with OLLAMA_HOST at `ollama` and the API at `oai`.
  void StartWith(FakeServer* ollama, FakeServer* oai, const std::vector<std::string>& args = {}) {
    // models routes the viaapi task to the API backend. base_url ends in /v1/, which gives the
    // request target /v1/chat/completions.
    std::string conf = "api_key: tk\nfeatures: [feat]\nmodels: {viaapi: api}\n";
    if (oai) conf += "oai_api: {base_url: '" + oai->url() + "/v1/', api_key: sk}\n";
    s_.Write("work/server.config.yaml", conf);
    s_.Write("work/feat/tasks/local.yml", kLocalTask);
    s_.Write("work/feat/tasks/viaapi.yml", kApiTask);
    // notemplate names a template that does not exist. broken and gone are rewritten or removed by
    // RequestFailureTable after the service has started.
    s_.Write("work/feat/tasks/notemplate.yml", "prompt: x\nmodel: {name: m, template: nosuch}\n");
    s_.Write("work/feat/tasks/broken.yml", "prompt: x\n");
    s_.Write("work/feat/tasks/gone.yml", "prompt: x\n");
    // Without a fake ollama server, OLLAMA_HOST keeps the constructor's default, a port with
    // nothing listening.
    if (ollama) s_.SetEnv("OLLAMA_HOST", "127.0.0.1:" + std::to_string(ollama->port()));
    ASSERT_TRUE(s_.Start(args));
  }

  testhttp::Response Run(const std::string& body) {
    return s_.Post("/task/execute", body, {{"Authorization", "Bearer tk"}});
  }

  Service s_;
};

// Builds the expected text of a token or error line, with keys in the service's order. Line("a",
// 0, "token") is {"content":"a","num":0,"msg_type":"token"}, with content escaped by the JSON
// library.
std::string Line(const std::string& content, int num, const std::string& type) {
  return "{\"content\":" + Json(content).dump() + ",\"num\":" + std::to_string(num) + ",\"msg_type\":\"" +
         type + "\"}";
}

TEST_F(TaskEndpoint, LocalBackendWireAndLines) {
  // The second and third chunks split one NDJSON line across a chunk boundary, so the service has
  // to join partial lines before parsing. The final line carries done and eval_count.
  FakeServer ollama([](const Recorded&, FakeConn& c) {
    c.StartChunked("application/x-ndjson");
    c.Chunk("{\"model\":\"tiny\",\"response\":\"Hel\",\"done\":false}\n");
    c.Chunk("{\"response\":\"lo <&>\",\"done\":false}\n{\"response\":\"\",");
    c.Chunk("\"done\":true,\"eval_count\":3}\n");
    c.EndChunked();
  });
  StartWith(&ollama, nullptr);
  const auto r = Run(R"({"task":"local","prompt":"hi","vars":{"lang":"French"}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "application/json");

  ASSERT_EQ(ollama.requests().size(), 1u);
  const auto reqs = ollama.requests();
  const Recorded& req = reqs[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/generate");
  EXPECT_EQ(req.Header("content-type"), "application/json");
  EXPECT_EQ(req.Header("accept"), "application/x-ndjson");
  const Json body = Json::parse(req.body);
  // Parameter names map to the local server's options (max_tokens to num_predict, tfs to tfs_z),
  // and the template's end marker is appended after the task's own stop word.
  EXPECT_EQ(body, (Json{{"model", "tiny"},
                        {"prompt",
                         "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nSay hi in "
                         "French<|im_end|>\n<|im_start|>assistant\n"},
                        {"suffix", ""},
                        {"system", ""},
                        {"template", ""},
                        {"raw", true},
                        {"options",
                         {{"num_predict", 5}, {"tfs_z", 0.5}, {"temperature", 0.7}, {"stop", {"X", "<|im_end|>"}}}}}));
  EXPECT_NE(req.body.find("\\u003c|im_start|\\u003e"), std::string::npos);  // HTML-escaped on the wire

  const auto lines = DataLines(r.body);
  // Five lines: the start line with the thinking time, three tokens including the empty one that
  // came with done, and the result with stats and the full text.
  ASSERT_EQ(lines.size(), 5u) << r.body;
  EXPECT_EQ(MaskTimings(lines[0]),
            R"({"content":"start_emitting","num":0,"msg_type":"system","data":{"thinking_time":N,"thinking_time_format":"D"}})");
  EXPECT_EQ(lines[1], Line("Hel", 0, "token"));
  EXPECT_EQ(lines[2], R"({"content":"lo \u003c\u0026\u003e","num":1,"msg_type":"token"})");
  EXPECT_EQ(lines[3], Line("", 2, "token"));
  EXPECT_EQ(MaskTimings(lines[4]),
            R"({"content":"result","num":4,"msg_type":"system","data":{"stats":{"emitTime":N,"emitTimeFormat":"D",)"
            R"("thinkingTime":N,"thinkingTimeFormat":"D","tokensPerSecond":N,"totalTime":N,"totalTimeFormat":"D",)"
            R"("totalTokens":3},"text":"Hello \u003c\u0026\u003e"}})");
  // One streamed line per chunk of the response.
  EXPECT_EQ(r.chunks.size(), 5u);
  EXPECT_TRUE(s_.WaitForOut("Tokens emitted 3\n"));
  const std::string out = s_.Out();
  // Standard output shows the progress steps and the generated text unescaped.
  EXPECT_NE(out.find("Ingesting prompt ..\nThinking time: "), std::string::npos) << out;
  EXPECT_NE(out.find("Emitting ..\n\nHello <&>\n\nEmitting time: "), std::string::npos) << out;
  EXPECT_TRUE(s_.WaitForOut("POST 200 /task/execute "));
}

TEST_F(TaskEndpoint, LocalBackendFailures) {
  struct Case {
    const char* name;
    std::function<void(FakeConn&)> answer;
    std::vector<std::string> want;  // lines with timings masked
  };
  const std::string start = R"({"content":"start_emitting","num":0,"msg_type":"system","data":{"thinking_time":N,"thinking_time_format":"D"}})";
  // A backend error status yields a lone error line with no start line. Errors inside a stream
  // follow the tokens already sent. A reset after two chunks still ends in a result holding the
  // text received, "ab".
  const Case cases[] = {
      {"error object after two chunks",
       [](FakeConn& c) {
         c.StartChunked("application/x-ndjson");
         c.Chunk("{\"response\":\"a\"}\n{\"response\":\"b\"}\n{\"error\":\"model exploded\"}\n");
         c.EndChunked();
       },
       {start, Line("a", 0, "token"), Line("b", 1, "token"), Line("inference error", 3, "error")}},
      {"error status", [](FakeConn& c) { c.Reply(404, "application/json", "{\"error\":\"model not found\"}"); },
       {Line("inference error", 1, "error")}},
      {"a line that is no chunk",
       [](FakeConn& c) {
         c.StartChunked("application/x-ndjson");
         c.Chunk("{\"response\":\"a\"}\nnot json\n");
         c.EndChunked();
       },
       {start, Line("a", 0, "token"), Line("inference error", 2, "error")}},
      {"connection dropped after two chunks",
       [](FakeConn& c) {
         c.StartChunked("application/x-ndjson");
         c.Chunk("{\"response\":\"a\"}\n{\"response\":\"b\"}\n");
         c.Reset();
       },
       {start, Line("a", 0, "token"), Line("b", 1, "token"),
        R"({"content":"result","num":3,"msg_type":"system","data":{"stats":{"emitTime":N,"emitTimeFormat":"D","thinkingTime":N,"thinkingTimeFormat":"D","tokensPerSecond":N,"totalTime":N,"totalTimeFormat":"D","totalTokens":2},"text":"ab"}})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake server is declared before the service, so the service, and with it the binary, is
    // destroyed first at the end of each iteration. c is captured by reference and lives in cases
    // for the whole loop.
    FakeServer ollama([&](const Recorded&, FakeConn& conn) { c.answer(conn); });
    Service s;  // each case on a service of its own
    s.Write("work/server.config.yaml", "api_key: tk\nfeatures: [feat]\n");
    s.Write("work/feat/tasks/local.yml", kLocalTask);
    // Here the host carries the http scheme, while StartWith sets it without one.
    s.SetEnv("OLLAMA_HOST", "http://127.0.0.1:" + std::to_string(ollama.port()));
    ASSERT_TRUE(s.Start({"-q"}));
    const auto r = s.Post("/task/execute", R"({"task":"local","prompt":"hi","vars":{"lang":"x"}})",
                          {{"Authorization", "Bearer tk"}});
    EXPECT_EQ(r.status, 200);
    std::vector<std::string> got;
    for (const auto& l : DataLines(r.body)) got.push_back(MaskTimings(l));
    EXPECT_EQ(got, c.want) << r.body;
  }
}

TEST_F(TaskEndpoint, LocalServerNotRunning) {
  StartWith(nullptr, nullptr);  // OLLAMA_HOST points at a closed port
  const auto r = Run(R"({"task":"local","prompt":"hi","vars":{"lang":"x"}})");
  EXPECT_EQ(r.status, 200);
  // An unreachable local server still answers 200, with one error line in the body.
  EXPECT_EQ(DataLines(r.body), std::vector<std::string>{Line("inference error", 1, "error")});
}

TEST_F(TaskEndpoint, ApiBackendWireAndLines) {
  // The stream mixes a keep-alive comment, a delta without content, an empty choices list and the
  // [DONE] marker. The expectations show that only deltas inside a choice become token lines, the
  // empty one as an empty token.
  FakeServer oai([](const Recorded&, FakeConn& c) {
    c.StartChunked("text/event-stream");
    c.Chunk("data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"A\"}}]}\n\n");
    c.Chunk(": keep-alive comment\n\ndata: {\"choices\":[{\"delta\":{}}]}\n\n");
    c.Chunk("data: {\"choices\":[]}\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"B\"}}]}\n\ndata: [DONE]\n\n");
    c.EndChunked();
  });
  StartWith(nullptr, &oai);
  const auto r = Run(R"({"task":"viaapi","prompt":"P"})");
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(oai.requests().size(), 1u);
  const auto reqs = oai.requests();
  const Recorded& req = reqs[0];
  EXPECT_EQ(req.target, "/v1/chat/completions");
  EXPECT_EQ(req.Header("authorization"), "Bearer sk");
  EXPECT_EQ(req.Header("accept"), "text/event-stream");
  EXPECT_EQ(req.Header("cache-control"), "no-cache");
  EXPECT_EQ(req.Header("content-type"), "application/json");
  // Compared as a string, so key order and exact numbers matter. The example turn sits between the
  // system and user messages, the stop list keeps "a" and "b", and top_p is absent.
  EXPECT_EQ(req.body,
            R"({"model":"remote-model","messages":[{"role":"system","content":"S"},{"role":"user","content":"U1"},)"
            R"({"role":"assistant","content":"A1"},{"role":"user","content":"Say P"}],"max_completion_tokens":512,)"
            R"("temperature":0.7,"stop":["a","b"],"presence_penalty":1,"stream":true})");
  const auto lines = DataLines(r.body);
  ASSERT_EQ(lines.size(), 5u) << r.body;
  EXPECT_TRUE(lines[0].starts_with(R"({"content":"start_emitting","num":0,)"));
  EXPECT_EQ(lines[1], Line("A", 0, "token"));
  EXPECT_EQ(lines[2], Line("", 1, "token"));
  EXPECT_EQ(lines[3], Line("B", 2, "token"));
  EXPECT_TRUE(lines[4].starts_with(R"({"content":"result","num":4,)")) << lines[4];
  EXPECT_NE(lines[4].find(R"("totalTokens":3},"text":"AB"})"), std::string::npos) << lines[4];
  // The end of the upstream stream is logged on its own line.
  EXPECT_TRUE(s_.WaitForOut("\nStream EOF\n"));
}

TEST_F(TaskEndpoint, ApiBackendFailures) {
  // mode is set by the test between requests and read on the fake server's connection threads. 0
  // refuses with 401, 1 sends invalid JSON after one token, 2 sends an error event after one
  // token, and 3 opens a stream and ends it at once.
  std::atomic<int> mode{0};
  FakeServer oai([&](const Recorded&, FakeConn& c) {
    if (mode == 0) return c.Reply(401, "application/json", R"({"error":{"message":"bad key"}})");
    c.StartChunked("text/event-stream");
    if (mode == 3) return c.EndChunked();  // ends right after it opened
    c.Chunk("data: {\"choices\":[{\"delta\":{\"content\":\"A\"}}]}\n\n");
    c.Chunk(mode == 1 ? "data: {not json\n\n" : "event: error\ndata: {\"error\":{\"message\":\"overloaded\"}}\n\n");
    c.EndChunked();
  });
  StartWith(nullptr, &oai, {"-q"});
  // A refused request yields one error line numbered 0, carrying the status code and the server's
  // message, which is also logged.
  auto refused = Run(R"({"task":"viaapi","prompt":"P"})");
  const auto lines = DataLines(refused.body);
  ASSERT_EQ(lines.size(), 1u);
  const Json err = Json::parse(lines[0]);
  EXPECT_EQ(err["num"], 0);
  EXPECT_EQ(err["msg_type"], "error");
  EXPECT_EQ(err["content"], "error, status code: 401, message: bad key");
  EXPECT_TRUE(s_.WaitForOut("ChatCompletionStream error: error, status code: 401, message: bad key\n"));

  for (int m : {1, 2}) {
    mode = m;
    auto broken = Run(R"({"task":"viaapi","prompt":"P"})");
    const auto got = DataLines(broken.body);
    // Each broken stream yields the start line, the token, then two identical error lines, both
    // numbered 0.
    ASSERT_EQ(got.size(), 4u) << broken.body;
    EXPECT_EQ(got[1], Line("A", 0, "token"));
    EXPECT_EQ(got[2], Line("Streaming error", 0, "error"));
    EXPECT_EQ(got[3], Line("Streaming error", 0, "error"));
  }
  EXPECT_TRUE(s_.WaitForOut("\nStream error: "));

  // A stream with no events yields only a result line with zero tokens and empty text, and no
  // start line.
  mode = 3;
  const auto empty = DataLines(Run(R"({"task":"viaapi","prompt":"P"})").body);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_TRUE(empty[0].starts_with(R"({"content":"result","num":1,)")) << empty[0];
  EXPECT_NE(empty[0].find(R"("totalTokens":0},"text":""})"), std::string::npos) << empty[0];
}

TEST_F(TaskEndpoint, RequestFailureTable) {
  StartWith(nullptr, nullptr);
  struct Case {
    std::string contentType, body;
    int status;
    std::string answer;
  };
  // Task names match case-sensitively. A non-object JSON body reports the decoding error,
  // text/plain is refused with 415, and an empty JSON body reads as a missing task.
  const Case cases[] = {
      {"application/json", R"({"prompt":"p"})", 400, "{\"message\":\"Provide a 'task' string parameter\"}\n"},
      {"application/json", R"({"task":3,"prompt":"p"})", 400, "{\"message\":\"Provide a 'task' string parameter\"}\n"},
      {"application/json", R"({"task":"local"})", 400, "{\"message\":\"Provide a 'prompt' string parameter\"}\n"},
      {"application/json", R"({"task":"local","prompt":"p","vars":[1]})", 400,
       "{\"message\":\"Provide a 'vars' object parameter\"}\n"},
      {"application/json", R"({"task":"LOCAL","prompt":"p"})", 400, "{\"message\":\"Task LOCAL not found\"}\n"},
      {"application/json", "[1]", 400,
       "{\"message\":\"Unmarshal type error: expected=map[string]interface {}, got=array, field=, offset=1\"}\n"},
      {"text/plain", "task=local", 415, "{\"message\":\"Unsupported Media Type\"}\n"},
      {"application/json", "", 400, "{\"message\":\"Provide a 'task' string parameter\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto r = testhttp::Exchange(
        kPort, testhttp::Request("POST", "/task/execute",
                                 {{"Authorization", "Bearer tk"}, {"Content-Type", c.contentType}}, c.body));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  // A form body runs the task (here: its template is missing, so one error line).
  const auto form = testhttp::Exchange(
      kPort, testhttp::Request("POST", "/task/execute",
                               {{"Authorization", "Bearer tk"}, {"Content-Type", "application/x-www-form-urlencoded"}},
                               "task=notemplate&prompt=p"));
  EXPECT_EQ(form.status, 200);
  // The template error comes as a single line numbered 0 inside a 200 answer.
  EXPECT_EQ(DataLines(form.body),
            std::vector<std::string>{Line("Error initializing template: No template named nosuch", 0, "error")});
  // A required variable missing: one error line, nothing sent anywhere.
  const auto novar = Run(R"({"task":"local","prompt":"p"})");
  EXPECT_EQ(DataLines(novar.body), std::vector<std::string>{Line("Missing required variable lang", 0, "error")});

  // A task whose file was removed after start-up answers 400 with an empty body. One whose file no
  // longer parses answers 500 with an empty body and output on standard error, and the service
  // keeps running.
  std::filesystem::remove(s_.dir() / "work/feat/tasks/gone.yml");
  const auto gone = Run(R"({"task":"gone","prompt":"p"})");
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.body, "");
  s_.Write("work/feat/tasks/broken.yml", "prompt: [unclosed\n");
  const auto broken = Run(R"({"task":"broken","prompt":"p"})");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, "");
  EXPECT_FALSE(s_.Err().empty());
  EXPECT_TRUE(s_.Running());
}

// The fake model server waits without answering until the client goes away.
TEST_F(TaskEndpoint, ClientDisconnectStopsTheUpstreamRequest) {
  // Set by the handler to whether the service closed its upstream connection within 10 s.
  std::promise<bool> upstreamClosed;
  std::atomic<bool> streaming{false};
  FakeServer ollama([&](const Recorded&, FakeConn& c) {
    if (streaming) {
      c.StartChunked("application/x-ndjson");
      c.Chunk("{\"response\":\"a\"}\n");
    }
    upstreamClosed.set_value(c.WaitPeerClosed(10s));
  });
  StartWith(&ollama, nullptr);
  for (bool duringStream : {false, true}) {
    SCOPED_TRACE(duringStream ? "while streaming" : "while thinking");
    streaming = duringStream;
    // A fresh promise for each pass; the handler refers to upstreamClosed by reference, so it
    // fills the current one.
    upstreamClosed = std::promise<bool>();
    auto closed = upstreamClosed.get_future();
    {
      // The client connection closes when this block ends, and that close is the disconnect under
      // test.
      testhttp::Connection c(kPort);
      c.Send(testhttp::Request("POST", "/task/execute", {{"Authorization", "Bearer tk"}, {"Content-Type", "application/json"}},
                               R"({"task":"local","prompt":"hi","vars":{"lang":"x"}})"));
      // Recorded requests accumulate over the server's life, so the second pass waits for two. The
      // first pass hangs up while the handler is still silent; the second hangs up after the token
      // "a" has reached the client.
      ASSERT_TRUE(ollama.WaitRequests(duringStream ? 2 : 1));
      if (duringStream) {
        ASSERT_TRUE(c.ReadUntil([](const std::string& b) { return b.find("\"a\"") != std::string::npos; }));
      }
    }
    // The service must close its upstream request within the 5 s wait and log the cancellation.
    ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(closed.get());
    EXPECT_TRUE(s_.WaitForOut("\nRequest canceled\n"));
  }
  // A canceled request is still logged with status 200.
  EXPECT_TRUE(s_.WaitForOut("POST 200 /task/execute"));
}

TEST_F(TaskEndpoint, TwentyConcurrentStreams) {
  // Each response has 30 token chunks with a 2 ms pause after chunks 0, 10 and 20, so the streams
  // overlap in time.
  FakeServer ollama([](const Recorded& req, FakeConn& c) {
    const std::string prompt = Json::parse(req.body)["prompt"];
    c.StartChunked("application/x-ndjson");
    for (int i = 0; i < 30; ++i) {
      c.Chunk("{\"response\":\"" + std::to_string(i) + ",\"}\n");
      if (i % 10 == 0) std::this_thread::sleep_for(2ms);
    }
    c.EndChunked();
  });
  StartWith(&ollama, nullptr, {"-q"});
  std::vector<std::future<testhttp::Response>> runs;
  // std::launch::async runs each of the 20 requests on its own thread, so they are in flight
  // together.
  for (int i = 0; i < 20; ++i)
    runs.push_back(std::async(std::launch::async, [this] {
      return Run(R"({"task":"local","prompt":"hi","vars":{"lang":"x"}})");
    }));
  for (auto& f : runs) {
    const auto r = f.get();
    const auto lines = DataLines(r.body);
    // 32 lines per response: the start line, 30 tokens numbered 0 to 29 in order, and the result
    // numbered 31. A token from another stream, or one out of order, fails the comparison.
    ASSERT_EQ(lines.size(), 32u);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(lines[static_cast<std::size_t>(i) + 1], Line(std::to_string(i) + ",", i, "token"));
    EXPECT_TRUE(lines[31].starts_with(R"({"content":"result","num":31,)"));
  }
}

}  // namespace
}  // namespace e2e
