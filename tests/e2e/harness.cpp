/*
 * Runs the binary under test as a child process in dir_/work. Its standard input comes from
 * /dev/null, and its standard output and error go to files in the temporary directory, which tests
 * reread to follow its progress. Spawn builds the argument list and an environment in which env_
 * entries replace inherited ones. RunToEnd waits for the process under a deadline, while Start and
 * Stop manage a long-running service whose readiness shows up through WaitForOut. DataLines and
 * MaskTimings turn a streamed body into payload strings that tests can compare.
 */
#include "tests/e2e/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

#ifndef TASKRELAY_BIN
#error "TASKRELAY_BIN must name the binary under test"
#endif

extern char** environ;

namespace e2e {

Service::Service() {
  std::filesystem::create_directories(dir_ / "bin");
  std::filesystem::create_directories(dir_ / "work");
  // PATH holds only the fake bin directory, so lm resolves to the script FakeLm installs.
  // OLLAMA_HOST defaults to port 1 on loopback, which the tests treat as a closed port.
  env_["PATH"] = dir_ / "bin";
  env_["OLLAMA_HOST"] = "127.0.0.1:1";
}

Service::~Service() { Stop(); }

void Service::FakeLm(const std::string& script) {
  const std::string path = dir_.Write("bin/lm", script);
  ::chmod(path.c_str(), 0755);
}

pid_t Service::Spawn(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {TASKRELAY_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    // An inherited variable is dropped when env_ sets the same name, e.g. the test program's PATH
    // gives way to dir_/bin, so each name appears once.
    if (!env_.contains(kv.substr(0, kv.find('=')))) envs.push_back(kv);
  }
  for (const auto& [k, v] : env_) envs.push_back(k + "=" + v);
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  // Both output files are truncated on each spawn, so Out and Err show only the latest run.
  const std::string out = dir_ / "stdout.txt", err = dir_ / "stderr.txt", work = dir_ / "work";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The service must not outlive a test program that dies.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int in = ::open("/dev/null", O_RDONLY);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Exit code 127 reports a failed open, chdir or execve.
    if (in < 0 || o < 0 || e < 0 || ::chdir(work.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execve(TASKRELAY_BIN, cargv.data(), cenv.data());
    ::_exit(127);
  }
  return pid;
}

RunResult Service::RunToEnd(const std::vector<std::string>& args, std::chrono::seconds timeout) {
  RunResult r;
  const pid_t pid = Spawn(args);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  // Polls every 5 ms. On timeout the child is killed and reaped, which leaves exitCode at -1
  // because a signalled process has no exit status.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  r.out = Out();
  r.err = Err();
  return r;
}

bool Service::Start(const std::vector<std::string>& args) {
  pid_ = Spawn(args);
  // On a timeout the child keeps running until Stop or the destructor kills it.
  return pid_ > 0 && WaitForOut("http server started on");
}

bool Service::Running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

void Service::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Resetting pid_ makes a second Stop, such as the destructor's after a test's own, return at
  // once.
  pid_ = -1;
}

std::string Service::Out() const { return ReadFile(dir_ / "stdout.txt"); }
std::string Service::Err() const { return ReadFile(dir_ / "stderr.txt"); }

bool Service::WaitForOut(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // The whole file is reread each time, so text printed at any earlier point also matches.
    if (Out().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

testhttp::Response Service::Post(const std::string& path, const std::string& body,
                                 std::vector<std::pair<std::string, std::string>> headers) {
  headers.emplace_back("Content-Type", "application/json");
  return testhttp::Exchange(kPort, testhttp::Request("POST", path, headers, body));
}

std::vector<std::string> DataLines(const std::string& body) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  // Each event must be exactly "data: <payload>\n\n" back to back: "data: a\n\ndata: b\n\n" gives
  // {"a", "b"}, and an empty body gives none. Any other framing ends the list with a marker line
  // that shows up in a failed comparison.
  while (pos < body.size()) {
    if (body.compare(pos, 6, "data: ") != 0) {
      lines.push_back("<bad framing at " + std::to_string(pos) + ">");
      break;
    }
    const std::size_t end = body.find("\n\n", pos);
    if (end == std::string::npos) {
      lines.push_back("<unterminated>");
      break;
    }
    lines.push_back(body.substr(pos + 6, end - pos - 6));
    pos = end + 2;
  }
  return lines;
}

std::string MaskTimings(std::string line) {
  static const std::regex kNumber(R"re(("(?:thinking_time|thinkingTime|emitTime|totalTime|tokensPerSecond)":)[0-9.e+-]+)re");
  static const std::regex kText(R"re(("(?:thinking_time_format|thinkingTimeFormat|emitTimeFormat|totalTimeFormat)":)"[0-9.hmsµn]+")re");
  // Numeric timing values become N and formatted durations become "D". For example,
  // "totalTime":12.5 gives "totalTime":N, and "totalTimeFormat":"1.2ms" gives
  // "totalTimeFormat":"D".
  line = std::regex_replace(line, kNumber, "$1N");
  return std::regex_replace(line, kText, "$1\"D\"");
}

}  // namespace e2e
