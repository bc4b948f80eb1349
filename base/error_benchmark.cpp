// The cost of a Result returned through a chain of calls that cannot be
// inlined, as the interpreter returns one from every evaluation: on the
// success path (no error) and on a failure that each level passes on.
#include <benchmark/benchmark.h>

#include "base/error.h"

namespace base {
namespace {

[[gnu::noinline]] Result<int*> Leaf(int* p, bool fail) {
  if (fail) return Error("failed");
  return p;
}

[[gnu::noinline]] Result<int*> Middle(int* p, bool fail) {
  Result<int*> result = Leaf(p, fail);
  if (result.error.failed()) return result;
  return result.value + 1;
}

[[gnu::noinline]] Result<int*> Top(int* p, bool fail) {
  Result<int*> result = Middle(p, fail);
  if (result.error.failed()) return {nullptr, result.error};
  return result;
}

void BM_ResultThroughCalls(benchmark::State& state) {
  int values[2] = {};
  for (auto _ : state) {
    Result<int*> result = Top(values, false);
    benchmark::DoNotOptimize(result.value);
  }
}
BENCHMARK(BM_ResultThroughCalls);

void BM_FailureThroughCalls(benchmark::State& state) {
  int values[2] = {};
  for (auto _ : state) {
    Result<int*> result = Top(values, true);
    benchmark::DoNotOptimize(result.error);
  }
}
BENCHMARK(BM_FailureThroughCalls);

void BM_ErrorCopy(benchmark::State& state) {
  Error error("shared");
  for (auto _ : state) {
    Error copy = error;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_ErrorCopy);

}  // namespace
}  // namespace base
