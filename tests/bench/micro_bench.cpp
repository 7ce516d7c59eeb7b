// Micro-benchmarks of the per-request and per-line hot paths.
#include <benchmark/benchmark.h>

#include "lmtemplate/lmtemplate.h"
#include "server/lm/utils.h"
#include "tests/unit/memory_sink.h"

namespace {

void BM_PromptWithShots(benchmark::State& state) {
  lmtemplate::PromptTemplate t(*lmtemplate::InitTemplate("chatml"));
  t.ReplaceSystem("You are a careful assistant that answers briefly.");
  for (int i = 0; i < 3; ++i) t.AddShot("An example question number " + std::to_string(i), "An example answer.");
  t.AfterAssistant("Sure:");
  const std::string msg(400, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(t.Prompt(msg));
}
BENCHMARK(BM_PromptWithShots);

// One token line: build the message, encode it, write and flush into memory.
void BM_TokenLine(benchmark::State& state) {
  MemorySink sink;
  lm::Encoder enc(true);
  std::int64_t n = 0;
  for (auto _ : state) {
    lm::StreamMsg(lm::createMsg(" token", n++), sink, enc);
    if (sink.sent.size() > (1 << 20)) sink.sent.clear();
  }
}
BENCHMARK(BM_TokenLine);

}  // namespace

BENCHMARK_MAIN();
