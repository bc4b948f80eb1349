// Speed of the numeric and string primitives on the evaluator's hot path.
#include <benchmark/benchmark.h>

#include <string>

#include "base/gc.h"
#include "ostrum/builtins.h"
#include "ostrum/environment.h"
#include "ostrum/eval.h"
#include "ostrum/interpreter.h"
#include "ostrum/parser.h"
#include "ostrum/primitive.h"
#include "ostrum/symbols.h"

namespace ostrum {
namespace prims_math_benchmark {

// Each benchmark calls this before its timing loop, so parsing, binding and lookup find the
// primitives registered. The library may run a benchmark function several times while it settles
// the iteration count, so this set-up is repeated within one process.
void Setup() {
  Initialize();
  RegisterMathPrimitives();
  RegisterBinaryPrimitives();
  RegisterBytearrayPrimitives();
  RegisterStringPrimitives();
}

// Evaluates one expression of the text again and again.
void EvalLoop(benchmark::State& state, const char* text) {
  Setup();
  Global->BindTo(Intern("x"), MakeIntegerCell(41));
  Global->BindTo(Intern("f"), MakeFloatCell(2.5f));
  // Parsed once, outside the loop, so only evaluation is timed.
  Data* expression = Parse(text).value;
  for (auto _ : state) {
    base::Result<Data*> r = Eval(expression, Global);
    benchmark::DoNotOptimize(r.value);
    if (!r.ok()) state.SkipWithError(r.error.message().c_str());
  }
}

void BM_EvalAddIntegers(benchmark::State& state) { EvalLoop(state, "(+ x 1)"); }
// With x at 41 and f at 2.5 the sum is 44.5. The float and the third argument both rule out the
// two-integer shortcut, so this times the general body.
void BM_EvalAddMixed(benchmark::State& state) { EvalLoop(state, "(+ x f 1)"); }
void BM_EvalQuotient(benchmark::State& state) { EvalLoop(state, "(/ x 3)"); }
void BM_EvalModulo(benchmark::State& state) { EvalLoop(state, "(modulo x 1000)"); }
void BM_EvalBinaryAnd(benchmark::State& state) { EvalLoop(state, "(binary-and x 255)"); }
void BM_EvalStringCompare(benchmark::State& state) { EvalLoop(state, "(string-ci<? \"Alpha\" \"beta\")"); }
void BM_EvalUpcase(benchmark::State& state) { EvalLoop(state, "(string-upcase \"été à la plage\")"); }

// The body alone, without the evaluator around it.
void BM_AddBody(benchmark::State& state) {
  Setup();
  PrimitiveFunction* add = PrimitiveOf(Global->ValueOf(Intern("+")));
  // One argument list serves all iterations, which keeps its allocation out of the timing.
  Data* args = InternalMakeList({MakeIntegerCell(1), MakeIntegerCell(2)});
  for (auto _ : state) {
    // Calling Body directly skips the argument count check and the two-integer shortcut as well as
    // the evaluator.
    base::Result<Data*> r = add->Body(args, Global);
    benchmark::DoNotOptimize(r.value);
  }
}

void BM_Interval(benchmark::State& state) {
  Setup();
  std::string text = "(interval " + std::to_string(state.range(0)) + ")";
  Data* expression = Parse(text).value;
  for (auto _ : state) {
    base::Result<Data*> r = Eval(expression, Global);
    benchmark::DoNotOptimize(r.value);
  }
  // Counts list elements, not calls, so the rates for 100 and 100000 can be compared.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_EvalAddIntegers);
BENCHMARK(BM_EvalAddMixed);
BENCHMARK(BM_EvalQuotient);
BENCHMARK(BM_EvalModulo);
BENCHMARK(BM_EvalBinaryAnd);
BENCHMARK(BM_EvalStringCompare);
BENCHMARK(BM_EvalUpcase);
BENCHMARK(BM_AddBody);
BENCHMARK(BM_Interval)->Arg(100)->Arg(100000);

}  // namespace prims_math_benchmark
}  // namespace ostrum
