// End-to-end harness: runs the built binary in a temporary working directory
// with its own configuration, task files and a fake `lm` on PATH, and talks
// to it over real HTTP on port 5042.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/common/raw_http.h"
#include "tests/unit/test_dir.h"

namespace e2e {

inline constexpr int kPort = 5042;

struct RunResult {
  int exitCode = -1;
  std::string out, err;
};

class Service {
 public:
  Service();
  ~Service();

  TempDir& dir() { return dir_; }
  // Files relative to the working directory.
  void Write(const std::string& rel, const std::string& text) { dir_.Write(rel, text); }
  // Installs an executable script as `lm` in the fake bin directory.
  void FakeLm(const std::string& script);
  void SetEnv(const std::string& name, const std::string& value) { env_[name] = value; }

  // Runs the binary to its end (start-up failures, -h, -conf).
  RunResult RunToEnd(const std::vector<std::string>& args, std::chrono::seconds timeout = std::chrono::seconds(20));
  // Starts the service and waits for its "http server started" line.
  bool Start(const std::vector<std::string>& args = {});
  void Stop();
  bool Running();
  pid_t pid() const { return pid_; }

  // Everything the service printed so far.
  std::string Out() const;
  std::string Err() const;
  // Waits until standard output contains `text`.
  bool WaitForOut(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  testhttp::Response Post(const std::string& path, const std::string& body,
                          std::vector<std::pair<std::string, std::string>> headers = {});

 private:
  pid_t Spawn(const std::vector<std::string>& args);

  TempDir dir_;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
};

// Splits a streamed body into its "data: " payloads, checking the framing.
std::vector<std::string> DataLines(const std::string& body);

// Replaces every run of digits after "time\":" etc. so timings compare by shape.
std::string MaskTimings(std::string line);

}  // namespace e2e
