/*
 * Tests the HTTP layer: CORS matching and preflight answers, bearer key checks, JSON error
 * answers, request log lines and client IP, body binding, and a live server. Harness gives a
 * Context one end of a Unix socketpair as its connection. Wire finishes the response and reads the
 * other end, capturing the exact bytes a client would get. LiveServer serves a test handler on a
 * thread and stops it on destruction. The live tests cover chunked streaming, keep-alive,
 * malformed requests and cancellation when the client hangs up.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include "server/httpserver/answer.h"
#include "server/httpserver/context.h"
#include "server/httpserver/cors.h"
#include "server/httpserver/keyauth.h"
#include "server/httpserver/router.h"
#include "server/httpserver/server.h"
#include "tests/common/raw_http.h"

namespace {

using httpserver::Context;
using httpserver::Request;
using support::Value;

// A Context whose response goes into a socketpair we can read back.
struct Harness {
  // fds[0] is the Context's connection and fds[1] is where Wire reads the output back.
  int fds[2];
  std::unique_ptr<Context> ctx;
  explicit Harness(Request req) {
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    ctx = std::make_unique<Context>(std::move(req), fds[0]);
  }
  ~Harness() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  std::string Wire() {
    ctx->Finish();
    ::shutdown(fds[0], SHUT_WR);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[1], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

// Builds a request with the fields a parser would fill in. has_body follows a non-empty body, head
// follows the method, and a fixed remote host gives RemoteIp its fallback.
Request Req(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
            std::string body = "") {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  for (auto& [k, v] : headers) r.headers.insert(k, v);
  r.has_body = !body.empty();
  r.body = std::move(body);
  r.head = r.method == "HEAD";
  r.remote_host = "10.1.2.3";
  return r;
}

TEST(Cors, AllowedOrigin) {
  const httpserver::CorsPolicy policy({"http://localhost:5173", "https://*.example.com", "http://*.dev:*",
                                       "http://app?.test"});
  struct Case {
    std::string origin;
    std::optional<std::string> want;
  };
  // The scheme must match exactly. "*" matches across dots, as in a.b.example.com, but the "."
  // before example in the pattern still has to be present, so the bare example.com fails. "?"
  // matches exactly one character, so app12 fails. A host longer than 253 characters is refused
  // even though the pattern would match.
  const Case cases[] = {
      {"http://localhost:5173", "http://localhost:5173"},
      {"http://localhost:5174", std::nullopt},
      {"https://a.example.com", "https://a.example.com"},
      {"https://a.b.example.com", "https://a.b.example.com"},
      {"https://example.com", std::nullopt},
      {"http://a.example.com", std::nullopt},  // other scheme
      {"http://my.dev:8080", "http://my.dev:8080"},  // wildcard pattern
      {"http://app1.test", "http://app1.test"},
      {"http://app12.test", std::nullopt},
      {"https://" + std::string(250, 'a') + ".example.com", std::nullopt},  // beyond 253
  };
  for (const auto& c : cases) EXPECT_EQ(policy.AllowedOrigin(c.origin), c.want) << c.origin;
  // With no origins configured, any origin is answered with "*".
  EXPECT_EQ(httpserver::CorsPolicy({}).AllowedOrigin("http://any"), "*");
  EXPECT_TRUE(httpserver::MatchWildcard("abc", "a*c"));
  // The two-byte é matches a single "?", so matching counts UTF-8 characters, not bytes.
  EXPECT_TRUE(httpserver::MatchWildcard("a\xC3\xA9" "c", "a?c"));
  EXPECT_FALSE(httpserver::MatchWildcard("abcd", "a*c"));
}

TEST(Cors, PreflightAnswers) {
  const httpserver::CorsPolicy policy({"http://ok"});
  Harness allowed(Req("OPTIONS", "/task/execute", {{"Origin", "http://ok"}}));
  // Apply returns true when it has answered the request itself, which it does for every OPTIONS
  // request. The status is 204 either way, but CORS headers are sent only for an allowed origin.
  EXPECT_TRUE(policy.Apply(*allowed.ctx));
  const std::string wire = allowed.Wire();
  EXPECT_TRUE(wire.starts_with("HTTP/1.1 204 No Content\r\n"));
  for (const char* h : {"Vary: Origin\r\n", "Vary: Access-Control-Request-Method\r\n",
                        "Vary: Access-Control-Request-Headers\r\n", "Access-Control-Allow-Origin: http://ok\r\n",
                        "Access-Control-Allow-Credentials: true\r\n",
                        "Access-Control-Allow-Methods: GET,OPTIONS,POST\r\n",
                        "Access-Control-Allow-Headers: Origin,Content-Type,Authorization\r\n"})
    EXPECT_NE(wire.find(h), std::string::npos) << h;

  Harness denied(Req("OPTIONS", "/x", {{"Origin", "http://evil"}}));
  EXPECT_TRUE(policy.Apply(*denied.ctx));
  const std::string deniedWire = denied.Wire();
  EXPECT_TRUE(deniedWire.starts_with("HTTP/1.1 204"));
  EXPECT_EQ(deniedWire.find("Access-Control"), std::string::npos);

  Harness simple(Req("POST", "/x", {{"Origin", "http://ok"}}));
  // For a non-preflight request Apply returns false so handling continues, and only sets
  // Allow-Origin on the response headers.
  EXPECT_FALSE(policy.Apply(*simple.ctx));
  EXPECT_EQ(simple.ctx->response_headers()["Access-Control-Allow-Origin"], "http://ok");
}

TEST(KeyCheck, Rules) {
  const httpserver::KeyRule task{{"tk", "ck"}};
  // A rule whose only key is empty accepts no bearer token.
  const httpserver::KeyRule emptyCmd{{""}};
  struct Case {
    std::vector<std::string> auth;
    const httpserver::KeyRule* rule;
    int status;  // 0: passes
    std::string message;
  };
  // The scheme is matched case-insensitively, and an empty token is malformed (400). The extra
  // space in "Bearer  tk" makes the token wrong (401). Among several Authorization headers, one
  // valid one suffices. Only 401 errors carry "invalid key" as internal text.
  const Case cases[] = {
      {{}, &task, 400, "missing key in request header"},
      {{"Basic abc"}, &task, 400, "invalid key in the request header"},
      {{"Bearer "}, &task, 400, "invalid key in the request header"},
      {{"Bearer tk"}, &task, 0, ""},
      {{"bearer ck"}, &task, 0, ""},
      {{"BEARER wrong", "Bearer tk"}, &task, 0, ""},
      {{"Bearer  tk"}, &task, 401, "Unauthorized"},
      {{"Bearer wrong"}, &task, 401, "Unauthorized"},
      {{"Bearer x"}, &emptyCmd, 401, "Unauthorized"},
  };
  for (const auto& c : cases) {
    Request r = Req("POST", "/task/execute");
    for (const auto& a : c.auth) r.headers.insert("Authorization", a);
    Harness h(std::move(r));
    const auto st = httpserver::CheckKey(*h.ctx, *c.rule);
    EXPECT_EQ(st ? 0 : st.error().status, c.status) << (c.auth.empty() ? "" : c.auth[0]);
    if (!st) {
      EXPECT_EQ(st.error().message, c.message);
      EXPECT_EQ(st.error().internal, c.status == 401 ? "invalid key" : "");
    }
  }
}

TEST(ErrorAnswer, BodiesStatusesAndHead) {
  struct Case {
    Request req;
    support::Error err;
    std::string wantHead;
    std::string wantBody;
  };
  std::vector<Case> cases;
  cases.push_back({Req("GET", "/nothing"), support::Error::Http(404, "Not Found"), "HTTP/1.1 404 Not Found\r\n",
                   "{\"message\":\"Not Found\"}\n"});
  cases.push_back({Req("GET", "/x?a=1&pretty"), support::Error::Http(404, "Not Found"), "HTTP/1.1 404",
                   "{\n  \"message\": \"Not Found\"\n}\n"});
  cases.push_back({Req("POST", "/x"), support::Error::Plain("disk on fire"), "HTTP/1.1 500 Internal Server Error",
                   "{\"message\":\"Internal Server Error\"}\n"});
  cases.push_back({Req("POST", "/x"), support::Error::Http(400, "<b>&"), "HTTP/1.1 400",
                   "{\"message\":\"\\u003cb\\u003e\\u0026\"}\n"});
  cases.push_back({Req("HEAD", "/x"), support::Error::Http(404, "Not Found"), "HTTP/1.1 404", ""});
  for (auto& c : cases) {
    Harness h(c.req);
    httpserver::ErrorAnswer(*h.ctx, c.err);
    const std::string wire = h.Wire();
    EXPECT_TRUE(wire.starts_with(c.wantHead)) << wire;
    EXPECT_EQ(wire.find("Content-Type: application/json\r\n") != std::string::npos, c.req.method != "HEAD") << wire;
    EXPECT_EQ(wire.substr(wire.find("\r\n\r\n") + 4), c.wantBody) << wire;
  }
  // The Write commits status 200, after which ErrorAnswer changes neither the status nor the body.
  Harness committed(Req("POST", "/x"));
  committed.ctx->Write("data: x\n\n");
  httpserver::ErrorAnswer(*committed.ctx, support::Error::Http(400, "late"));
  EXPECT_EQ(committed.ctx->status(), 200);
  EXPECT_EQ(committed.Wire().find("late"), std::string::npos);
}

TEST(RequestLog, LineFieldsAndRemoteIp) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string ip;
  };
  // The first X-Forwarded-For entry is used, trimmed and with its brackets removed. An empty first
  // entry leaves the whole value ",x" as it is. X-Real-Ip is unbracketed too. With neither header,
  // remote_host is used.
  const Case cases[] = {
      {{}, "10.1.2.3"},
      {{{"X-Forwarded-For", " [::1] , 10.0.0.1"}}, "::1"},
      {{{"X-Forwarded-For", "203.0.113.9"}}, "203.0.113.9"},
      {{{"X-Forwarded-For", ",x"}}, ",x"},
      {{{"X-Real-Ip", "[2001:db8::1]"}}, "2001:db8::1"},
  };
  for (const auto& c : cases) {
    Harness h(Req("GET", "/a%20b?q=1", c.headers));
    EXPECT_EQ(httpserver::RemoteIp(*h.ctx), c.ip);
  }
  Harness h(Req("POST", "/task/execute?x=%41"));
  h.ctx->SetStatus(401);
  const auto err = support::Error::Http(401, "Unauthorized", "invalid key");
  // The line holds the method, status, target as sent, duration with its unit and the client IP.
  // An HTTP error adds code, message and internal fields.
  EXPECT_EQ(httpserver::RequestLogLine(*h.ctx, std::chrono::microseconds(850), &err),
            "POST 401 /task/execute?x=%41 850µs 10.1.2.3 code=401, message=Unauthorized, internal=invalid key\n");
  const auto quoted = support::Error::Plain("a \"b\"\n<c>");
  // A plain error is printed JSON-escaped. Without an error the line ends in a space before the
  // newline.
  EXPECT_EQ(httpserver::RequestLogLine(*h.ctx, std::chrono::milliseconds(12), &quoted),
            "POST 401 /task/execute?x=%41 12ms 10.1.2.3 a \\\"b\\\"\\n\\u003cc\\u003e\n");
  EXPECT_EQ(httpserver::RequestLogLine(*h.ctx, std::chrono::seconds(0), nullptr),
            "POST 401 /task/execute?x=%41 0s 10.1.2.3 \n");
}

TEST(Binding, Table) {
  struct Case {
    std::string contentType;
    std::string body;
    std::string target;
    int status;       // 0: bound
    std::string msg;  // prefix of the error message, or the bound map as JSON
  };
  // JSON reads only the first value, so trailing text is ignored, and null binds to an empty map.
  // A non-object value reports its type and offset. Form data joins body and query, with the
  // body's first task value winning. Multipart keeps fields and skips files. Both XML types fail
  // for these bodies. Any other type gets 415.
  const Case cases[] = {
      {"application/json", R"({"task":"t","n":3,"v":{"a":[1]}} trailing)", "/", 0,
       R"({"n":3.0,"task":"t","v":{"a":[1.0]}})"},
      {"application/json; charset=utf-8", "null", "/", 0, "{}"},
      {"application/json", "[1,2]", "/", 400, "Unmarshal type error: expected=map[string]interface {}, got=array, field=, offset=1"},
      {"application/json", "\"s\"", "/", 400, "Unmarshal type error: expected=map[string]interface {}, got=string, field=, offset=3"},
      {"application/json", "{\"a\" 1}", "/", 400, "Syntax error: offset="},
      {"application/json", "{\"a\":", "/", 400, "unexpected EOF"},
      {"application/x-www-form-urlencoded", "task=t%20x&prompt=p+q&task=second", "/?task=query&extra=e", 0,
       R"({"extra":"e","prompt":"p q","task":"t x"})"},
      {"multipart/form-data; boundary=XX",
       "--XX\r\nContent-Disposition: form-data; name=\"task\"\r\n\r\nt\r\n--XX\r\nContent-Disposition: form-data; "
       "name=\"f\"; filename=\"a.txt\"\r\n\r\nfile\r\n--XX--\r\n",
       "/", 0, R"({"task":"t"})"},
      {"multipart/form-data; boundary=XX", "garbage", "/", 400, "multipart"},
      {"application/xml", "<a>1</a>", "/", 400, "Unsupported type error"},
      {"text/xml", "not xml", "/", 400, "Syntax error: line=1"},
      {"text/plain", "x", "/", 415, "Unsupported Media Type"},
      {"", "x", "/", 415, "Unsupported Media Type"},
  };
  for (const auto& c : cases) {
    Harness h(Req("POST", c.target, {{"Content-Type", c.contentType}}, c.body));
    Value m = Value::object();
    const auto st = h.ctx->Bind(m);
    SCOPED_TRACE(c.contentType + " " + c.body);
    EXPECT_EQ(st ? 0 : st.error().status, c.status);
    if (st) {
      EXPECT_EQ(m, Value::parse(c.msg));
    } else {
      EXPECT_TRUE(st.error().message.starts_with(c.msg)) << st.error().message;
    }
  }
  // With no body the content type is not checked, so text/plain binds nothing and succeeds.
  Harness noBody(Req("POST", "/", {{"Content-Type", "text/plain"}}));
  Value m = Value::object();
  EXPECT_TRUE(noBody.ctx->Bind(m));
  EXPECT_TRUE(m.empty());
}

// A live server with a test-only handler.
class LiveServer {
 public:
  explicit LiveServer(httpserver::Server::Handler h) {
    // Port 0 requests a free port, which port() then reports.
    auto s = httpserver::Server::Listen(0);
    EXPECT_TRUE(s.has_value());
    server_ = std::move(*s);
    thread_ = std::thread([this, h] { server_->Serve(h); });
  }
  ~LiveServer() {
    // Stop ends Serve so that join can return.
    server_->Stop();
    thread_.join();
  }
  int port() const { return server_->port(); }

 private:
  std::unique_ptr<httpserver::Server> server_;
  std::thread thread_;
};

TEST(Server, ChunkedStreamKeepAliveAndBadInput) {
  LiveServer live([](Context& c) {
    if (c.path() == "/stream") {
      c.response_headers().set("Content-Type", "application/json");
      for (int i = 0; i < 3; ++i) {
        c.Write("line " + std::to_string(i) + "\n");
        c.Flush();
      }
      return;
    }
    httpserver::JsonAnswer(c, 200, Value{{"body", c.request().body}});
  });
  // Each Write followed by Flush arrives as its own chunk.
  testhttp::Connection conn(live.port());
  conn.Send(testhttp::Request("GET", "/stream"));
  auto r = conn.ReadResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.chunked);
  EXPECT_EQ(r.chunks, (std::vector<std::string>{"line 0\n", "line 1\n", "line 2\n"}));
  // Same connection, a chunked request body.
  conn.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  r = conn.ReadResponse();
  EXPECT_EQ(r.body, "{\"body\":\"abc\"}\n");

  // The bad inputs are a garbled request line, a header without a colon, a header of 2 << 20 =
  // 2097152 bytes, and a body shorter than its Content-Length. All but the last must get a status
  // of at least 400.
  for (const std::string& garbage : std::vector<std::string>{"\x01\x02 nonsense\r\n\r\n",
                                    "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
                                    "GET / HTTP/1.1\r\nX: " + std::string(2 << 20, 'a') + "\r\n\r\n",
                                    "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"}) {
    testhttp::Connection bad(live.port());
    bad.Send(garbage);
    if (garbage.find("Content-Length: 10") != std::string::npos) {
      bad.Close();  // a truncated body, then gone
    } else {
      EXPECT_GE(bad.ReadResponse().status, 400);
    }
  }
  // A fresh request still succeeds afterwards, so bad connections leave the server serving.
  EXPECT_EQ(testhttp::Exchange(live.port(), testhttp::Request("GET", "/after")).status, 200);
}

TEST(Server, ClientHangUpRaisesCancellationWhileIdle) {
  std::promise<void> cancelled;
  std::atomic<bool> entered{false};
  LiveServer live([&](Context& c) {
    entered = true;
    // Await with no descriptors returns -1 once the request's cancellation is raised, here by the
    // client closing its socket.
    EXPECT_EQ(c.Await(nullptr, 0), -1);
    EXPECT_TRUE(c.cancel().IsCancelled());
    cancelled.set_value();
  });
  {
    testhttp::Connection conn(live.port());
    conn.Send(testhttp::Request("POST", "/wait", {}, "{}"));
    while (!entered) std::this_thread::yield();
  }  // the client goes away without reading anything
  EXPECT_EQ(cancelled.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
