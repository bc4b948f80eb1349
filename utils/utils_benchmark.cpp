/*
 * Measures the cost of throwing, of protected calls that return or throw, and of making UUIDs and
 * parsing durations. Each function is registered on its own and repeats its work over `state`.
 */
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "logger/logger.h"
#include "utils/duration.h"
#include "utils/panic.h"
#include "utils/uuid.h"

namespace utils {
namespace {

// What a throw costs with its stack captured at the throwing place.
void BM_ThrowAndCatch(benchmark::State& state) {
  for (auto _ : state) {
    try {
      throw std::runtime_error("x");
    } catch (const std::exception& e) {
      benchmark::DoNotOptimize(e.what());
    }
  }
}
BENCHMARK(BM_ThrowAndCatch);

void BM_ProtectedCallThatReturns(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) CallWithPanicProtection([&] { ++n; }, "bench", false);
  // Makes the counter's final value observable, so the optimizer cannot discard the increments.
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_ProtectedCallThatReturns);

// Drops every record, so the benchmark that logs does not measure output to a real target.
class NullWriter : public logger::Writer {
 public:
  void LogWrite(const std::shared_ptr<const logger::Record>&) override {}
  void Close() override {}
  bool Flush(std::chrono::milliseconds) override { return true; }
};

// A failure caught and logged with its symbolised stack.
void BM_ProtectedCallThatThrows(benchmark::State& state) {
  // Other filters would add their own cost, so only the null one is active; the closing call
  // removes it again.
  logger::CloseAllFilters();
  logger::AddFilter("null", logger::Level::kDebug, std::make_shared<NullWriter>());
  for (auto _ : state) CallWithPanicProtection([] { throw std::runtime_error("x"); }, "bench", false);
  logger::CloseAllFilters();
}
BENCHMARK(BM_ProtectedCallThatThrows);

void BM_NewUUID(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(NewUUID());
}
BENCHMARK(BM_NewUUID);

void BM_ParseDuration(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ParseDuration("1h2m3.5s"));
}
BENCHMARK(BM_ParseDuration);

}  // namespace
}  // namespace utils
