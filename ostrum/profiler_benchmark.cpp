// The profiler's cost per call: with profiling off (the counter only, paid by
// every application) and with records written to a file.
#include <benchmark/benchmark.h>

#include "ostrum/profiler.h"

namespace ostrum {
namespace {

void BM_CallBracketProfilingOff(benchmark::State& state) {
  EndProfiling();
  for (auto _ : state) {
    std::int64_t guid = NextProfileGUID();
    ProfileEnter("prim", "car", guid);
    ProfileExit("prim", "car", guid);
    benchmark::DoNotOptimize(guid);
  }
}
BENCHMARK(BM_CallBracketProfilingOff);

void BM_CallBracketProfilingToFile(benchmark::State& state) {
  StartProfiling("/dev/null");
  for (auto _ : state) {
    std::int64_t guid = NextProfileGUID();
    ProfileEnter("func", "some-function", guid);
    ProfileExit("func", "some-function", guid);
  }
  EndProfiling();
}
BENCHMARK(BM_CallBracketProfilingToFile);

}  // namespace
}  // namespace ostrum
