// Costs of the list primitives on long lists, evaluated from Lisp: map,
// filter, sort and association-list lookup at 1,000 and 10,000 elements.
// The per-element cost should stay flat (sort: grow with log n).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "ostrum/builtins.h"
#include "ostrum/environment.h"
#include "ostrum/eval.h"
#include "ostrum/interpreter.h"
#include "ostrum/lists.h"
#include "ostrum/parser.h"
#include "ostrum/symbols.h"

namespace ostrum {
namespace prims_lists_benchmark {

void Setup() {
  static bool done = [] {
    Initialize();
    RegisterTypePredicatePrimitives();
    RegisterRelativePrimitives();
    RegisterListManipulationPrimitives();
    RegisterListFunctionsPrimitives();
    RegisterAListPrimitives();
    RegisterListSetPrimitives();
    return true;
  }();
  (void)done;
}

// Integers in a scrambled order (a fixed permutation), so sort has work.
Data* Numbers(std::int64_t n) {
  CellVector cells;
  for (std::int64_t i = 0; i < n; ++i) cells.push_back(MakeIntegerCell((i * 7919) % n));
  return ArrayToList(cells);
}

// An association list of keys 0..n-1 built without the duplicate check.
Data* Alist(std::int64_t n) {
  Data* alist = nullptr;
  for (std::int64_t i = n - 1; i >= 0; --i) {
    alist = NewAlistCell(NewAlistPairCell(MakeIntegerCell(i), MakeIntegerCell(i * 2)), alist);
  }
  return alist;
}

void RunForm(benchmark::State& state, const char* text, Data* data) {
  Setup();
  Global->BindTo(Intern("bench-data"), data);
  Data* form = Parse(text).value;
  // Let the collected heap grow to its working size before timing, or the
  // first benchmark of a run pays for it.
  static bool warmed = [form] {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until) benchmark::DoNotOptimize(Eval(form, Global).value);
    return true;
  }();
  (void)warmed;
  for (auto _ : state) {
    base::Result<Data*> result = Eval(form, Global);
    if (!result.ok()) state.SkipWithError(result.error.message().c_str());
    benchmark::DoNotOptimize(result.value);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Map(benchmark::State& state) { RunForm(state, "(map integer? bench-data)", Numbers(state.range(0))); }
BENCHMARK(BM_Map)->Arg(1000)->Arg(10000);

void BM_Reverse(benchmark::State& state) { RunForm(state, "(reverse bench-data)", Numbers(state.range(0))); }
BENCHMARK(BM_Reverse)->Arg(1000)->Arg(100000);

void BM_Length(benchmark::State& state) { RunForm(state, "(length bench-data)", Numbers(state.range(0))); }
BENCHMARK(BM_Length)->Arg(1000)->Arg(100000);

void BM_MapTwoLists(benchmark::State& state) {
  RunForm(state, "(map cons bench-data bench-data)", Numbers(state.range(0)));
}
BENCHMARK(BM_MapTwoLists)->Arg(1000)->Arg(10000);

void BM_Filter(benchmark::State& state) {
  RunForm(state, "(filter integer? bench-data)", Numbers(state.range(0)));
}
BENCHMARK(BM_Filter)->Arg(1000)->Arg(10000);

void BM_Sort(benchmark::State& state) { RunForm(state, "(sort bench-data <)", Numbers(state.range(0))); }
BENCHMARK(BM_Sort)->Arg(1000)->Arg(10000);

void BM_Reduce(benchmark::State& state) { RunForm(state, "(reduce cons 0 bench-data)", Numbers(state.range(0))); }
BENCHMARK(BM_Reduce)->Arg(1000)->Arg(10000);

// The key looked up is the last one: a full walk per lookup.
void BM_AssocLastKey(benchmark::State& state) {
  std::string text = "(assoc " + std::to_string(state.range(0) - 1) + " bench-data)";
  RunForm(state, text.c_str(), Alist(state.range(0)));
}
BENCHMARK(BM_AssocLastKey)->Arg(1000)->Arg(10000);

// A table as a program makes it with cons: list cells for the spine and for
// the pairs, the key and the value allocated before each pair.
Data* ConsTable(std::int64_t n) {
  Data* table = nullptr;
  for (std::int64_t i = 0; i < n; ++i) {
    table = NewListCell(NewListCell(MakeIntegerCell(i), MakeIntegerCell(i * i)), table);
  }
  return table;
}

// The key looked up is the first one consed: a full walk per lookup.
void BM_AssocLastKeyConsTable(benchmark::State& state) {
  RunForm(state, "(assoc 0 bench-data)", ConsTable(state.range(0)));
}
BENCHMARK(BM_AssocLastKeyConsTable)->Arg(1000);

// The same with symbols for keys, which take the general comparison.
Data* SymbolAlist(std::int64_t n) {
  Data* alist = nullptr;
  for (std::int64_t i = n - 1; i >= 0; --i) {
    alist = NewAlistCell(NewAlistPairCell(Intern("key-" + std::to_string(i)), MakeIntegerCell(i)), alist);
  }
  return alist;
}

void BM_AssocLastSymbolKey(benchmark::State& state) {
  std::string text = "(assoc 'key-" + std::to_string(state.range(0) - 1) + " bench-data)";
  RunForm(state, text.c_str(), SymbolAlist(state.range(0)));
}
BENCHMARK(BM_AssocLastSymbolKey)->Arg(1000);

void BM_Union(benchmark::State& state) {
  RunForm(state, "(union bench-data bench-data)", Numbers(state.range(0)));
}
BENCHMARK(BM_Union)->Arg(1000)->Arg(10000);

void BM_Intersection(benchmark::State& state) {
  RunForm(state, "(intersection bench-data bench-data)", Numbers(state.range(0)));
}
BENCHMARK(BM_Intersection)->Arg(1000)->Arg(10000);

}  // namespace prims_lists_benchmark
}  // namespace ostrum
