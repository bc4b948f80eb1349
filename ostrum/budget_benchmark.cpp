// What a budget costs the evaluations under it: the evaluator's step count
// and deadline check (calls), the charge of every allocation (list
// building), each against the same work without a budget; and the marking
// of values bound in the global environment as trusted state.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "base/gc.h"
#include "ostrum/budget.h"
#include "ostrum/environment.h"
#include "ostrum/eval.h"
#include "ostrum/interpreter.h"
#include "ostrum/parser.h"

namespace ostrum {
namespace {

SymbolTableFrame* Setup() {
  static SymbolTableFrame* env = [] {
    base::gc::Initialize();
    Initialize();
    SymbolTableFrame* made = NewSymbolTableFrameBelow(Global, "budget-benchmark");
    for (const char* definition :
         {"(define (fib n) (if (< n 2) n (+ (fib (- n 1)) (fib (- n 2)))))",
          "(define (build n) (map (lambda (x) (list x x)) (make-list n 1)))"}) {
      (void)Eval(Parse(definition).value, made);
    }
    return made;
  }();
  return env;
}

// range(0): the work's size; range(1): 1 under a budget of 256 MiB and 60 s.
void Run(benchmark::State& state, const std::string& call) {
  SymbolTableFrame* env = Setup();
  Data* expression = Parse(call).value;
  BudgetLimits limits{};
  if (state.range(1) == 1) limits = {.memory_bytes = kDefaultSandboxMemoryBudget, .time = std::chrono::seconds(60)};
  for (auto _ : state) {
    EvaluationBudget budget(limits);
    base::Result<Data*> result = budget.Run([&] { return Eval(expression, env); });
    if (result.error.failed()) state.SkipWithError(result.error.message().c_str());
    benchmark::DoNotOptimize(result.value);
  }
}

void BM_FibBudget(benchmark::State& state) { Run(state, "(fib " + std::to_string(state.range(0)) + ")"); }
BENCHMARK(BM_FibBudget)->Args({25, 0})->Args({25, 1})->Unit(benchmark::kMillisecond);

void BM_ListBuildingBudget(benchmark::State& state) {
  Run(state, "(build " + std::to_string(state.range(0)) + ")");
}
BENCHMARK(BM_ListBuildingBudget)->Args({100000, 0})->Args({100000, 1})->Unit(benchmark::kMillisecond);

// A global bound over and over to a fresh short list (each bind marks the
// list's new cells), against the same in a non-global environment.
void BM_RebindGlobal(benchmark::State& state) {
  SymbolTableFrame* env = state.range(0) == 1 ? Global : Setup();
  Data* expression = Parse("(define budget-benchmark-value (list 1 2 3 4))").value;
  for (auto _ : state) {
    base::Result<Data*> result = Eval(expression, env);
    benchmark::DoNotOptimize(result.value);
  }
}
BENCHMARK(BM_RebindGlobal)->Arg(0)->Arg(1);

}  // namespace
}  // namespace ostrum
