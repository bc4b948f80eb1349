// Declaring device descriptions: the small mouse of the tests, and a
// keyboard of the size real descriptions reach (a per-key lighting table,
// profiles derived from one another, macro and key-assignment tables), both
// read and evaluated, and evaluated alone from expressions read once.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "base/gc.h"
#include "device/support/declarations.h"
#include "device/support/description_samples.h"
#include "device/support/registration.h"
#include "ostrum/environment.h"
#include "ostrum/eval.h"
#include "ostrum/interpreter.h"
#include "ostrum/parser.h"
#include "ostrum/reader.h"

namespace device::support {
namespace declare_benchmark {

// The collected heap grows to its working size before anything is timed;
// otherwise the first benchmark pays for the collections of a small heap.
void Setup() {
  static bool done = [] {
    base::gc::Initialize();
    ostrum::Initialize();
    RegisterLanguage({"/opt/zel3/install", "/nonexistent"});
    const std::string warm_up = SampleKeyboardDescription();
    for (int i = 0; i < 200; ++i) (void)ostrum::ParseAndEvalAll(warm_up);
    return true;
  }();
  (void)done;
}

std::string MouseText() {
  std::filesystem::path path = std::filesystem::path(ZEL_PACKAGE_DIR) / "testdata" / "kestrel.device";
  return ostrum::ReadFile(path.string()).value;
}

void DeclareText(benchmark::State& state, const std::string& text) {
  Setup();
  for (auto _ : state) {
    base::Result<ostrum::Data*> result = ostrum::ParseAndEvalAll(text);
    if (result.error.failed()) {
      state.SkipWithError(result.error.message().c_str());
      return;
    }
    benchmark::DoNotOptimize(result.value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void EvaluateOnly(benchmark::State& state, const std::string& text) {
  Setup();
  base::Result<ostrum::CellVector> expressions = ostrum::ParseAll(text);
  if (expressions.error.failed()) {
    state.SkipWithError(expressions.error.message().c_str());
    return;
  }
  for (auto _ : state) {
    for (ostrum::Data* expression : expressions.value) {
      base::Result<ostrum::Data*> result = ostrum::Eval(expression, ostrum::Global);
      if (result.error.failed()) {
        state.SkipWithError(result.error.message().c_str());
        return;
      }
      benchmark::DoNotOptimize(result.value);
    }
  }
}

void BM_DeclareMouse(benchmark::State& state) { DeclareText(state, MouseText()); }
void BM_DeclareKeyboard(benchmark::State& state) { DeclareText(state, SampleKeyboardDescription()); }
void BM_EvaluateKeyboardOnly(benchmark::State& state) { EvaluateOnly(state, SampleKeyboardDescription()); }

BENCHMARK(BM_DeclareMouse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeclareKeyboard)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EvaluateKeyboardOnly)->Unit(benchmark::kMicrosecond);

}  // namespace declare_benchmark
}  // namespace device::support
