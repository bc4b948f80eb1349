// Costs of the interpreter's most frequent operations on cells: interning,
// environment lookup along a parent chain, and building lists.
#include <benchmark/benchmark.h>

#include <gc/gc.h>

#include <string>
#include <vector>

#include "ostrum/environment.h"
#include "ostrum/frame.h"
#include "ostrum/interpreter.h"
#include "ostrum/lists.h"
#include "ostrum/symbols.h"

namespace ostrum {
namespace {

void BM_InternExisting(benchmark::State& state) {
  Initialize();
  Intern("device-description");
  for (auto _ : state) benchmark::DoNotOptimize(Intern("device-description"));
}
BENCHMARK(BM_InternExisting);

void BM_InternExistingFromThreads(benchmark::State& state) {
  Initialize();
  base::gc::ThreadRegistration registration;
  Intern("shared-name");
  for (auto _ : state) benchmark::DoNotOptimize(Intern("shared-name"));
}
BENCHMARK(BM_InternExistingFromThreads)->Threads(4);

void BM_InternNew(benchmark::State& state) {
  Initialize();
  long i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(Intern("fresh-" + std::to_string(i++)));
}
BENCHMARK(BM_InternNew);

// What a new symbol costs in collected memory (its cell, its name and its
// share of the table's growth), all of it kept for good: the collected bytes
// allocated per symbol, which (unlike the heap's use) no other object and no
// half-swept block can blur.
void BM_InternedSymbolFootprint(benchmark::State& state) {
  Initialize();
  static long next = 0;
  constexpr int kSymbols = 100000;
  double bytes = 0;
  for (auto _ : state) {
    std::size_t before = GC_get_total_bytes();
    for (int i = 0; i < kSymbols; ++i) benchmark::DoNotOptimize(Intern(std::to_string(next++)));
    bytes += static_cast<double>(GC_get_total_bytes() - before);
  }
  // Over all rounds: the table grows in steps, and a round may hold one.
  state.counters["bytes_per_symbol"] = bytes / static_cast<double>(state.iterations() * kSymbols);
  state.SetItemsProcessed(state.iterations() * kSymbols);
}
BENCHMARK(BM_InternedSymbolFootprint)->Iterations(3)->Unit(benchmark::kMillisecond);

// Integer cells as a long list holds them: the collected bytes one takes.
void BM_IntegerCellFootprint(benchmark::State& state) {
  Initialize();
  constexpr int kCells = 100000;
  double bytes = 0;
  for (auto _ : state) {
    CellVector cells;
    cells.reserve(kCells);
    std::size_t before = GC_get_total_bytes();
    for (int i = 0; i < kCells; ++i) cells.push_back(MakeIntegerCell(i));
    bytes = static_cast<double>(GC_get_total_bytes() - before) / kCells;
  }
  state.counters["bytes_per_cell"] = bytes;
  state.SetItemsProcessed(state.iterations() * kCells);
}
BENCHMARK(BM_IntegerCellFootprint)->Unit(benchmark::kMillisecond);

// A lookup that misses `depth - 1` environments and finds the name in the
// outermost one, as a call environment finds a global primitive.
void BM_LookupThroughParents(benchmark::State& state) {
  Initialize();
  Data* name = Intern("lookup-target");
  SymbolTableFrame* outer = NewSymbolTableFrameBelow(Global, "bench-outer");
  outer->BindLocallyTo(name, MakeIntegerCell(1));
  for (int i = 0; i < 20; ++i) outer->BindLocallyTo(Intern("filler-" + std::to_string(i)), nullptr);
  SymbolTableFrame* env = outer;
  for (int i = 1; i < state.range(0); ++i) {
    env = NewSymbolTableFrameBelow(env, "bench-inner");
    env->BindLocallyTo(Intern("param"), MakeIntegerCell(i));
  }
  for (auto _ : state) benchmark::DoNotOptimize(env->ValueOf(name));
}
BENCHMARK(BM_LookupThroughParents)->Arg(1)->Arg(3)->Arg(8);

// A name bound only in the global environment, read from a call
// environment `depth` levels below it (a primitive or a global function
// named in a body): the lookup goes to the binding by way of the symbol.
void BM_GlobalLookupFromCall(benchmark::State& state) {
  Initialize();
  Data* name = Intern("global-lookup-target");
  Global->BindLocallyTo(name, MakeIntegerCell(1));
  SymbolTableFrame* env = Global;
  for (int i = 0; i < state.range(0); ++i) {
    env = NewSymbolTableFrameBelow(env, "bench-call");
    env->BindLocallyTo(Intern("param"), MakeIntegerCell(i));
  }
  for (auto _ : state) benchmark::DoNotOptimize(env->ValueOf(name));
}
BENCHMARK(BM_GlobalLookupFromCall)->Arg(1)->Arg(3);

// A parameter read in its call's environment (the name is bound outside
// the global environment, so the global shortcut does not apply).
void BM_LookupOfAParameter(benchmark::State& state) {
  Initialize();
  Data* name = Intern("bench-parameter");
  SymbolTableFrame* env = NewSymbolTableFrameBelow(Global, "bench-call");
  env->BindLocallyTo(name, MakeIntegerCell(1));
  for (auto _ : state) benchmark::DoNotOptimize(env->ValueOf(name));
}
BENCHMARK(BM_LookupOfAParameter);

void BM_LookupInFrame(benchmark::State& state) {
  Initialize();
  FrameMap* frame = FrameMap::New();
  frame->Set("speed:", MakeIntegerCell(3));
  SymbolTableFrame* env = NewSymbolTableFrameBelowWithFrame(Global, frame, "bench-frame");
  Data* name = Intern("speed");
  for (auto _ : state) benchmark::DoNotOptimize(env->ValueOf(name));
}
BENCHMARK(BM_LookupInFrame);

void BM_BindLocally(benchmark::State& state) {
  Initialize();
  Data* a = Intern("a");
  Data* b = Intern("b");
  Data* one = MakeIntegerCell(1);
  for (auto _ : state) {
    SymbolTableFrame* env = NewSymbolTableFrameBelow(Global, "call");
    env->BindLocallyTo(a, one);
    env->BindLocallyTo(b, one);
    benchmark::DoNotOptimize(env);
  }
}
BENCHMARK(BM_BindLocally);

void BM_BuildList(benchmark::State& state) {
  Initialize();
  CellVector cells;
  for (int i = 0; i < state.range(0); ++i) cells.push_back(MakeIntegerCell(i));
  for (auto _ : state) benchmark::DoNotOptimize(ArrayToList(cells));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildList)->Arg(8)->Arg(1000);

void BM_CopyAndCompareList(benchmark::State& state) {
  Initialize();
  CellVector cells;
  for (int i = 0; i < state.range(0); ++i) cells.push_back(MakeIntegerCell(i));
  Data* list = ArrayToList(cells);
  for (auto _ : state) benchmark::DoNotOptimize(IsEqual(list, Copy(list)));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CopyAndCompareList)->Arg(1000);

// Builds and drops small cyclic structures (a two-cell ring and a frame that
// is its own parent); resident memory must stay flat however many are made.
void BM_DropCyclicStructures(benchmark::State& state) {
  Initialize();
  std::size_t before = base::gc::ResidentBytes();
  for (auto _ : state) {
    Data* ring = NewListCell(MakeIntegerCell(1), NewListCell(MakeIntegerCell(2), nullptr));
    SetCdr(Cdr(ring), ring);
    FrameMap* frame = FrameMap::New();
    frame->Set("self*:", MakeFrameCell(frame));
    benchmark::DoNotOptimize(ring);
  }
  state.counters["resident_growth_MB"] =
      static_cast<double>(base::gc::ResidentBytes() - before) / (1024.0 * 1024.0);
}
BENCHMARK(BM_DropCyclicStructures)->Iterations(1000000);

}  // namespace
}  // namespace ostrum
