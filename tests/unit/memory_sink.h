// A LineSink that keeps everything in memory, for tests and benchmarks.
#pragma once

#include <string>

#include "support/line_sink.h"

class MemorySink : public support::LineSink {
 public:
  void SetHeader(std::string_view, std::string_view) override {}
  support::Status Write(std::string_view data) override {
    pending.append(data);
    return {};
  }
  support::Status Flush() override {
    sent += pending;
    pending.clear();
    ++flushes;
    return {};
  }
  std::string pending, sent;
  int flushes = 0;
};
