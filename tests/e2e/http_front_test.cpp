// The HTTP front against the running binary: routes, key checks, cross-origin
// answers, error answers and the request log.
#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

using testhttp::Exchange;
using testhttp::Request;

// Each test gets a fresh service on port 5042 with key tk, command key ck and two allowed origins,
// one exact and one matching any subdomain of example.com.
class HttpFront : public testing::Test {
 protected:
  void SetUp() override {
    s_.Write("work/server.config.yaml",
             "api_key: tk\ncmd_api_key: ck\norigins: [http://ok.test, 'https://*.example.com']\n");
    ASSERT_TRUE(s_.Start());
  }
  Service s_;
};

TEST_F(HttpFront, RoutesAndKeyChecks) {
  struct Case {
    std::string method, path, auth;
    int status;
    std::string body;
    std::string logError;
  };
  // The table pins the key rules. A missing key or a non-Bearer scheme answers 400. Bearer ck
  // passes on /task/execute, where the answer is the missing-task 400, while Bearer tk is refused
  // on /cmd/execute. On /task/execute the key is checked before the method: GET without a key
  // gives 400 and with one gives 404. A trailing slash is a different route.
  const Case cases[] = {
      {"POST", "/nothing", "", 404, "{\"message\":\"Not Found\"}\n", "code=404, message=Not Found"},
      {"POST", "/task/execute", "", 400, "{\"message\":\"missing key in request header\"}\n",
       "code=400, message=missing key in request header"},
      {"POST", "/task/execute", "Basic abc", 400, "{\"message\":\"invalid key in the request header\"}\n", ""},
      {"POST", "/task/execute", "Bearer wrong", 401, "{\"message\":\"Unauthorized\"}\n",
       "code=401, message=Unauthorized, internal=invalid key"},
      {"POST", "/cmd/execute", "Bearer tk", 401, "{\"message\":\"Unauthorized\"}\n", ""},
      {"GET", "/task/execute", "Bearer tk", 404, "{\"message\":\"Not Found\"}\n", ""},
      {"GET", "/task/execute", "", 400, "{\"message\":\"missing key in request header\"}\n", ""},
      {"DELETE", "/cmd/other", "bearer ck", 404, "{\"message\":\"Not Found\"}\n", ""},
      {"POST", "/task/execute", "Bearer ck", 400, "{\"message\":\"Provide a 'task' string parameter\"}\n", ""},
      {"POST", "/task/execute/", "Bearer tk", 404, "{\"message\":\"Not Found\"}\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.auth);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.auth.empty()) headers.emplace_back("Authorization", c.auth);
    const auto r = Exchange(kPort, Request(c.method, c.path, headers));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("content-type"), "application/json");
    // Each request is logged as method, status and path, followed by a space.
    const std::string logLine = c.method + " " + std::to_string(c.status) + " " + c.path + " ";
    ASSERT_TRUE(s_.WaitForOut(logLine)) << s_.Out();
    // Errors add a line with the client address, the code, the message and any internal cause.
    if (!c.logError.empty()) {
      EXPECT_TRUE(s_.WaitForOut(" 127.0.0.1 " + c.logError + "\n")) << s_.Out();
    }
  }
}

TEST_F(HttpFront, PreflightPrettyAndHead) {
  // A wildcard origin matches the subdomain and is echoed back with credentials allowed. Vary
  // arrives as three separate header lines.
  auto allowed = Exchange(kPort, Request("OPTIONS", "/task/execute", {{"Origin", "https://a.example.com"}}));
  EXPECT_EQ(allowed.status, 204);
  EXPECT_EQ(allowed.Header("access-control-allow-origin"), "https://a.example.com");
  EXPECT_EQ(allowed.Header("access-control-allow-credentials"), "true");
  EXPECT_EQ(allowed.Header("access-control-allow-methods"), "GET,OPTIONS,POST");
  EXPECT_EQ(allowed.Header("access-control-allow-headers"), "Origin,Content-Type,Authorization");
  EXPECT_EQ(allowed.Headers("vary"),
            (std::vector<std::string>{"Origin", "Access-Control-Request-Method", "Access-Control-Request-Headers"}));

  // A refused preflight still answers 204, only without the allow-origin header.
  auto denied = Exchange(kPort, Request("OPTIONS", "/task/execute", {{"Origin", "http://evil.test"}}));
  EXPECT_EQ(denied.status, 204);
  EXPECT_EQ(denied.Header("access-control-allow-origin"), "");

  // A request from a refused origin is still served, here with the 400 for a missing task, but
  // carries no allow-origin header.
  auto served = Exchange(kPort, Request("POST", "/task/execute",
                                        {{"Origin", "http://evil.test"}, {"Authorization", "Bearer tk"}, {"Content-Type", "application/json"}},
                                        "{}"));
  EXPECT_EQ(served.status, 400);
  EXPECT_EQ(served.Header("access-control-allow-origin"), "");

  // The pretty query parameter switches the JSON answer to two-space indentation.
  auto pretty = Exchange(kPort, Request("GET", "/missing?pretty"));
  EXPECT_EQ(pretty.status, 404);
  EXPECT_EQ(pretty.body, "{\n  \"message\": \"Not Found\"\n}\n");

  // The third argument tells Exchange that a HEAD answer has no body to read.
  auto head = Exchange(kPort, Request("HEAD", "/missing"), /*head=*/true);
  EXPECT_EQ(head.status, 404);
  EXPECT_TRUE(s_.WaitForOut("HEAD 404 /missing ")) << s_.Out();
  EXPECT_TRUE(s_.WaitForOut("OPTIONS 204 /task/execute ")) << s_.Out();
}

TEST_F(HttpFront, GarbageNeverStopsTheServer) {
  // Three inputs: bytes that are not HTTP, a non-numeric Content-Length, and a body cut short of
  // its Content-Length. Each connection is closed right after sending.
  for (const std::string& bytes : {std::string("\x16\x03\x01\x02\x00garbage\r\n\r\n"),
                                   std::string("GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n"),
                                   std::string("POST /task/execute HTTP/1.1\r\nContent-Length: 99\r\n\r\n{\"ta")}) {
    testhttp::Connection c(kPort);
    c.Send(bytes);
    c.Close();
  }
  // The server must still route a normal request, and its process must still be running.
  const auto r = Exchange(kPort, Request("GET", "/still-here"));
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(s_.Running());
}

}  // namespace
}  // namespace e2e
