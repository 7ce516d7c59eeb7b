// Throughput of the real binary over loopback:
//   relay: a fake Ollama streams 100,000 chunks as fast as it can;
//   cmd:   a fake `lm` writes 1 MiB of text.
// Prints lines (characters) per second received by the client and the
// service's CPU time per line. Run: build/release/tests/bench/stream_bench
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/e2e/fake_server.h"
#include "tests/e2e/harness.h"

namespace {

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // Parsing starts after the last ')' because the command name in parentheses may contain spaces.
  // The +2 skips ") ", so the first token read is field 3.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  // Counting starts at field 3. Fields 14 and 15 hold user and system time in clock ticks, and the
  // loop stops after 15.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  // Ticks are converted to seconds by dividing by the system's ticks per second.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Reads the streamed answer, counting "data: " lines as they arrive.
long CountLines(testhttp::Connection& c, std::size_t& bytes) {
  long lines = 0;
  char buf[1 << 16];
  std::string carry;
  for (;;) {
    // recv reads the socket directly, so the bytes include the chunked framing as well as the
    // streamed lines.
    const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    bytes += static_cast<std::size_t>(n);
    carry.append(buf, static_cast<std::size_t>(n));
    // Each "\n\n" ends one streamed line. Consumed text is erased, so a separator split across two
    // reads is still found once both halves arrive.
    for (std::size_t p; (p = carry.find("\n\n")) != std::string::npos;) {
      ++lines;
      carry.erase(0, p + 2);
    }
    // The final zero-size chunk ends the read. Without this check the loop would wait for the
    // service to close the connection.
    if (carry.find("0\r\n\r\n") != std::string::npos) break;
  }
  return lines;
}

void Report(const char* what, long lines, double seconds, double cpu) {
  // Microseconds per line are cpu * 1e6 / lines. With 100000 lines and 2 s of CPU, that is 20
  // us/line.
  std::printf("%s: %ld lines in %.3f s = %.0f lines/s; service CPU %.3f s = %.2f us/line\n", what, lines, seconds,
              static_cast<double>(lines) / seconds, cpu, cpu * 1e6 / static_cast<double>(lines));
}

void RelayBench() {
  constexpr int kChunks = 100000;
  // The fake backend answers any request with one chunked newline-delimited JSON stream of kChunks
  // token lines.
  e2e::FakeServer ollama([](const e2e::Recorded&, e2e::FakeConn& c) {
    c.StartChunked("application/x-ndjson");
    std::string batch;
    for (int i = 0; i < kChunks; ++i) {
      batch += "{\"response\":\" tok\",\"done\":false}\n";
      // Lines are batched into chunks of just over 60,000 bytes, so the stream goes out as a few
      // large chunks.
      if (batch.size() > 60000) {
        c.Chunk(batch);
        batch.clear();
      }
    }
    // The last chunk carries the remaining batch plus a done:true line that ends the stream.
    c.Chunk(batch + "{\"response\":\"\",\"done\":true}\n");
    c.EndChunked();
  });
  e2e::Service s;
  // The service's key is "k", and feature "f" holds task "t", which passes the prompt through with
  // template none.
  s.Write("work/server.config.yaml", "api_key: k\nfeatures: [f]\n");
  s.Write("work/f/tasks/t.yml", "prompt: '{prompt}'\nmodel: {name: m, template: none}\n");
  // Points the service at the fake backend's loopback port.
  s.SetEnv("OLLAMA_HOST", "127.0.0.1:" + std::to_string(ollama.port()));
  // If startup fails, a message is printed and this benchmark is skipped.
  if (!s.Start({"-q"})) return (void)std::puts("service did not start");
  testhttp::Connection c(e2e::kPort);
  // CPU time is sampled after startup, so the reported CPU covers only this request.
  const double cpu0 = CpuSeconds(s.pid());
  const auto t0 = std::chrono::steady_clock::now();
  c.Send(testhttp::Request("POST", "/task/execute", {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}},
                           R"({"task":"t","prompt":"p"})"));
  std::size_t bytes = 0;
  const long lines = CountLines(c, bytes);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Report("relay (local backend)", lines, secs, CpuSeconds(s.pid()) - cpu0);
}

void CmdBench() {
  e2e::Service s;
  s.Write("work/server.config.yaml", "cmd_api_key: k\n");
  s.Write("text.txt", std::string(1 << 20, 'a'));
  // The fake lm copies the 1 MiB file to its output, giving the service a stream of one-byte
  // characters to send.
  s.FakeLm("#!/bin/sh\nexec /bin/cat " + (s.dir() / "text.txt") + "\n");
  if (!s.Start({"-q"})) return (void)std::puts("service did not start");
  testhttp::Connection c(e2e::kPort);
  const double cpu0 = CpuSeconds(s.pid());
  const auto t0 = std::chrono::steady_clock::now();
  c.Send(testhttp::Request("POST", "/cmd/execute", {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}},
                           R"({"cmd":"x"})"));
  std::size_t bytes = 0;
  const long lines = CountLines(c, bytes);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Report("cmd (1 MiB of lm output)", lines, secs, CpuSeconds(s.pid()) - cpu0);
}

}  // namespace

int main() {
  RelayBench();
  CmdBench();
}
