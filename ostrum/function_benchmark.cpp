// Costs of one application of a user function: its call environment, the
// binding of its parameters, and the run of a trivial body.
#include <benchmark/benchmark.h>

#include <string>

#include "ostrum/environment.h"
#include "ostrum/eval.h"
#include "ostrum/function.h"
#include "ostrum/interpreter.h"
#include "ostrum/parser.h"
#include "ostrum/symbols.h"

namespace ostrum {
namespace {

Function* DefinedFunction(std::string_view source, SymbolTableFrame* env) {
  base::Result<Data*> made = Eval(Parse(source).value, env);
  return made.ok() && made.value->type == FunctionType ? made.value->function : nullptr;
}

// (bench-pair a b) applied to two constants: 0, defined in the global
// environment, its arguments evaluated (the environment is listed at the
// top level first, so each parameter takes its lock); 1, the same function
// applied to values (map, apply: bound before listing); 2, defined in
// another function's environment (never listed).
void BM_ApplyFunction(benchmark::State& state) {
  Initialize();
  SymbolTableFrame* env = Global;
  if (state.range(0) == 2) {
    Function* maker = DefinedFunction("(define (bench-maker) (lambda (a b) b))", Global);
    env = NewCallEnvironment(Global, nullptr, maker->Name, &maker->TopLevelEntry, Global);
  }
  Function* function = DefinedFunction("(lambda (a b) b)", env);
  if (function == nullptr) {
    state.SkipWithError("no function");
    return;
  }
  Data* args = Parse("(1 2)").value;
  bool evaluate = state.range(0) != 1;
  for (auto _ : state) {
    base::Result<Data*> result = evaluate ? function->Apply(args, Global) : function->ApplyWithoutEval(args, Global);
    benchmark::DoNotOptimize(result.value);
  }
}
BENCHMARK(BM_ApplyFunction)->Arg(0)->Arg(1)->Arg(2);

// A call environment and two parameters, without the body: shared (listed
// at the top level, under the lock) or the maker's own. BM_BindLocally
// (data_benchmark.cpp) is the same through the general definition.
void BM_CallEnvironmentWithParameters(benchmark::State& state) {
  Initialize();
  Data* a = Intern("a");
  Data* b = Intern("b");
  Data* one = MakeIntegerCell(1);
  const Text* name = Text::Make("bench-call");
  std::atomic<TopLevelSlot*> entry{nullptr};
  bool shared = state.range(0) == 0;
  for (auto _ : state) {
    SymbolTableFrame* local = NewUnlistedCallEnvironment(Global, nullptr, name, Global);
    if (shared) ListCallEnvironment(local, &entry);
    local->BindParameter(a, one, shared);
    local->BindParameter(b, one, shared);
    if (!shared) ListCallEnvironment(local, &entry);
    benchmark::DoNotOptimize(local);
  }
}
BENCHMARK(BM_CallEnvironmentWithParameters)->Arg(0)->Arg(1);

}  // namespace
}  // namespace ostrum
