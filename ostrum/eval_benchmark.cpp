// The evaluator's hot paths: calls (naive fib), closure creation, list
// building with map and name lookup through nested environments.
#include <benchmark/benchmark.h>
#include <gc/gc.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/gc.h"
#include "ostrum/environment.h"
#include "ostrum/eval.h"
#include "ostrum/interpreter.h"
#include "ostrum/parser.h"
#include "ostrum/printer.h"
#include "ostrum/symbols.h"

namespace ostrum {
namespace eval_benchmark {

SymbolTableFrame* Setup() {
  static SymbolTableFrame* env = [] {
    base::gc::Initialize();
    Initialize();
    return NewSymbolTableFrameBelow(Global, "benchmark");
  }();
  return env;
}

// Evaluates every expression of the text; aborts the benchmark on an error.
Data* Evaluate(benchmark::State& state, std::string_view text, SymbolTableFrame* env) {
  base::Result<CellVector> expressions = ParseAll(text);
  if (expressions.error.failed()) {
    state.SkipWithError(expressions.error.message().c_str());
    return nullptr;
  }
  Data* value = nullptr;
  for (Data* expression : expressions.value) {
    base::Result<Data*> result = Eval(expression, env);
    if (result.error.failed()) {
      state.SkipWithError(result.error.message().c_str());
      return nullptr;
    }
    value = result.value;
  }
  return value;
}

void BM_Fib(benchmark::State& state) {
  SymbolTableFrame* env = Setup();
  Evaluate(state, "(define (fib n) (if (< n 2) n (+ (fib (- n 1)) (fib (- n 2)))))", env);
  std::string call = "(fib " + std::to_string(state.range(0)) + ")";
  Data* expression = Parse(call).value;
  for (auto _ : state) {
    base::Result<Data*> result = Eval(expression, env);
    benchmark::DoNotOptimize(result.value);
  }
}
BENCHMARK(BM_Fib)->Arg(20)->Arg(25)->Unit(benchmark::kMillisecond);

// Evaluates the definitions once, then the expression in every iteration.
void EvalRepeatedly(benchmark::State& state, std::string_view definitions, std::string_view expression) {
  SymbolTableFrame* env = Setup();
  Evaluate(state, definitions, env);
  Data* parsed = Parse(expression).value;
  for (auto _ : state) {
    base::Result<Data*> result = Eval(parsed, env);
    benchmark::DoNotOptimize(result.value);
  }
}

// One `if` of a comparison, then a branch of arithmetic: the form and both
// pair calls applied in the frames of the lists' evaluations.
void BM_EvalIf(benchmark::State& state) {
  EvalRepeatedly(state, "(define bm-if-x 5)", "(if (< bm-if-x 2) bm-if-x (- bm-if-x 1))");
}
BENCHMARK(BM_EvalIf);

// Non-tail recursion of a given depth on the benchmark's own thread (8 MiB of
// stack: past some 4,000 levels the rest continues on the thread's deep
// evaluation thread). The cost a level must not grow with the depth.
void BM_DeepRecursion(benchmark::State& state) {
  SymbolTableFrame* env = Setup();
  Evaluate(state, "(define (d n) (if (== n 0) 0 (+ 1 (d (- n 1)))))", env);
  Data* expression = Parse("(d " + std::to_string(state.range(0)) + ")").value;
  for (auto _ : state) {
    base::Result<Data*> result = Eval(expression, env);
    if (result.error.failed()) {
      state.SkipWithError(result.error.message().substr(0, 200).c_str());
      break;
    }
    benchmark::DoNotOptimize(result.value);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["ns_per_level"] = benchmark::Counter(
      static_cast<double>(state.iterations() * state.range(0)),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DeepRecursion)->Arg(1000)->Arg(10000)->Arg(30000)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Repeated descents 10,000 deep: the heap in use after each collection
// must stay near one descent's chain of calls (about 2 MB), not grow with
// what earlier descents left in the stack frames that the collector scans.
void BM_RepeatedDeepRecursionHeap(benchmark::State& state) {
  SymbolTableFrame* env = Setup();
  Evaluate(state, "(define (d n) (if (== n 0) 0 (+ 1 (d (- n 1)))))", env);
  Data* expression = Parse("(d 10000)").value;
  std::size_t peak_in_use = 0;
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      base::Result<Data*> result = Eval(expression, env);
      benchmark::DoNotOptimize(result.value);
      // What the last collection found in use (the heap less what was free
      // after it, less what was allocated since).
      std::size_t in_use = GC_get_heap_size() - GC_get_free_bytes() - GC_get_bytes_since_gc();
      peak_in_use = std::max(peak_in_use, in_use);
    }
  }
  state.SetItemsProcessed(state.iterations() * 100 * 10000);
  state.counters["peak_in_use_after_gc_MB"] = static_cast<double>(peak_in_use) / (1 << 20);
}
BENCHMARK(BM_RepeatedDeepRecursionHeap)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// A million closures made and dropped: the resident set must not grow with
// the number made.
void BM_ClosureLoop(benchmark::State& state) {
  SymbolTableFrame* env = Setup();
  Evaluate(state, "(define (make-adder n) (lambda (x) (+ x n)))", env);
  std::string loop = "(do ((i 0 (+ i 1)) (sum 0 (let ((add (make-adder i))) (add sum)))) ((== i " +
                     std::to_string(state.range(0)) + ") sum))";
  Data* expression = Parse(loop).value;
  base::gc::Collect();
  std::size_t before = base::gc::ResidentBytes();
  std::size_t peak = before;
  for (auto _ : state) {
    base::Result<Data*> result = Eval(expression, env);
    benchmark::DoNotOptimize(result.value);
    peak = std::max(peak, base::gc::ResidentBytes());
  }
  base::gc::Collect();
  state.counters["rss_before_MB"] = static_cast<double>(before) / (1 << 20);
  state.counters["rss_peak_MB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["rss_after_MB"] = static_cast<double>(base::gc::ResidentBytes()) / (1 << 20);
  state.counters["closures_per_s"] =
      benchmark::Counter(static_cast<double>(state.range(0)) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ClosureLoop)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MapListBuilding(benchmark::State& state) {
  SymbolTableFrame* env = Setup();
  Evaluate(state,
           "(define (iota-down n) (do ((i 0 (+ i 1)) (acc '() (cons i acc))) ((== i n) acc)))"
           "(define numbers (iota-down " +
               std::to_string(state.range(0)) + "))",
           env);
  Data* expression = Parse("(map (lambda (x) (* x 2)) numbers)").value;
  for (auto _ : state) {
    base::Result<Data*> result = Eval(expression, env);
    benchmark::DoNotOptimize(result.value);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MapListBuilding)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Evaluates expression once per iteration; reports how much the heap grew
// (from a collected start) and `items` per iteration.
void EvalReportingHeapGrowth(benchmark::State& state, Data* expression, SymbolTableFrame* env, std::int64_t items) {
  base::gc::Collect();
  std::size_t before = base::gc::HeapSize();
  for (auto _ : state) {
    base::Result<Data*> result = Eval(expression, env);
    benchmark::DoNotOptimize(result.value);
  }
  std::size_t after = base::gc::HeapSize();
  state.counters["heap_growth_bytes"] = static_cast<double>(after - before);
  state.SetItemsProcessed(state.iterations() * items);
}

// Rounds of building, mapping and reversing a long list, as a loop makes
// them: the time a round, and how far the rounds grew the collected heap
// (what a round keeps alive of the one before, through stale references on
// the stack, shows here; run it alone for a figure of its own).
void BM_ListRounds(benchmark::State& state) {
  SymbolTableFrame* env = Setup();
  Evaluate(state, "(define (build n) (do ((i 0 (+ i 1)) (acc '() (cons i acc))) ((>= i n) acc)))", env);
  Data* expression = Parse("(length (reverse (map (lambda (x) (* x 2)) (build " + std::to_string(state.range(0)) +
                           "))))")
                         .value;
  EvalReportingHeapGrowth(state, expression, env, state.range(0));
}
BENCHMARK(BM_ListRounds)->Arg(100000)->Iterations(5)->Unit(benchmark::kMillisecond);

// The same rounds as the iterations of one `do` loop, whose frames the
// next round reuses: the heap should hold about one round's lists, not two.
void BM_ListRoundsInALoop(benchmark::State& state) {
  SymbolTableFrame* env = Setup();
  Evaluate(state, "(define (build n) (do ((i 0 (+ i 1)) (acc '() (cons i acc))) ((>= i n) acc)))", env);
  Data* expression = Parse("(do ((k 0 (+ k 1)) (total 0 (+ total (length (reverse (map (lambda (x) (* x 2)) (build " +
                           std::to_string(state.range(0)) + "))))))) ((>= k 3) total))")
                         .value;
  EvalReportingHeapGrowth(state, expression, env, 3 * state.range(0));
}
BENCHMARK(BM_ListRoundsInALoop)->Arg(300000)->Iterations(1)->Unit(benchmark::kMillisecond);

// A loop's own cost an iteration: three variables stepped by cheap
// primitives, nothing kept (a step is an evaluation and a rebinding of
// each variable).
void BM_DoLoopSteps(benchmark::State& state) {
  SymbolTableFrame* env = Setup();
  Data* expression = Parse("(do ((i 0 (+ i 1)) (a 1 b) (b 2 a)) ((>= i " + std::to_string(state.range(0)) + ") a))")
                         .value;
  for (auto _ : state) {
    base::Result<Data*> result = Eval(expression, env);
    benchmark::DoNotOptimize(result.value);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DoLoopSteps)->Arg(100000)->Unit(benchmark::kMillisecond);

// A text grown one piece at a time: each call copies the text once, so
// the time grows with the square of the length, never worse.
void BM_StrAppendLoop(benchmark::State& state) {
  SymbolTableFrame* env = Setup();
  Data* expression = Parse("(string-length (do ((i 0 (+ i 1)) (s \"\" (str s \"x\"))) ((>= i " +
                           std::to_string(state.range(0)) + ") s)))")
                         .value;
  for (auto _ : state) {
    base::Result<Data*> result = Eval(expression, env);
    benchmark::DoNotOptimize(result.value);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StrAppendLoop)->Arg(10000)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Lookups by integer key in a 100-entry association list.
void BM_AssocLookup(benchmark::State& state) {
  EvalRepeatedly(state, "(define table (do ((i 0 (+ i 1)) (acc '() (cons (cons i (* i i)) acc))) ((>= i 100) acc)))",
                 "(assoc 57 table)");
}
BENCHMARK(BM_AssocLookup);

// Sorting integers with the `<` primitive as the comparator.
void BM_SortIntegers(benchmark::State& state) {
  SymbolTableFrame* env = Setup();
  Evaluate(state,
           "(define unsorted (do ((i 0 (+ i 1)) (x 12345 (modulo (+ (* x 1103515245) 12345) 2147483648)) "
           "(acc '() (cons x acc))) ((>= i " +
               std::to_string(state.range(0)) + ") acc)))",
           env);
  Data* expression = Parse("(sort unsorted <)").value;
  for (auto _ : state) {
    base::Result<Data*> result = Eval(expression, env);
    benchmark::DoNotOptimize(result.value);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SortIntegers)->Arg(10000)->Unit(benchmark::kMillisecond);

// A global name read from inside ten nested environments.
void BM_LookupThroughNestedEnvironments(benchmark::State& state) {
  SymbolTableFrame* env = Setup();
  Evaluate(state, "(define far-away 1)", env);
  SymbolTableFrame* inner = env;
  for (int i = 0; i < state.range(0); ++i) {
    inner = NewSymbolTableFrameBelow(inner, "nested");
    inner->BindLocallyTo(Intern("local" + std::to_string(i)), MakeIntegerCell(i));
  }
  Data* symbol = Intern("far-away");
  for (auto _ : state) {
    base::Result<Data*> result = Eval(symbol, inner);
    benchmark::DoNotOptimize(result.value);
  }
}
BENCHMARK(BM_LookupThroughNestedEnvironments)->Arg(0)->Arg(10);

// ---- Against TinyScheme ------------------------------------------------------------
//
// The same program text runs in ostrum (in this process) and in the
// `tinyscheme` interpreter (a child process, its start-up measured with an
// empty program and subtracted). Each side takes the best of a few runs; the
// counter `ratio` is ostrum's time over TinyScheme's (below 1: ostrum is
// faster).

struct Program {
  const char* name;
  const char* text;
};

const Program kPrograms[] = {
    {"fib25",
     "(define (fib n) (if (< n 2) n (+ (fib (- n 1)) (fib (- n 2)))))"
     "(fib 25)"},
    {"closures",
     "(define (make-adder n) (lambda (x) (+ x n)))"
     "(do ((i 0 (+ i 1)) (sum 0 (let ((add (make-adder i))) (add sum)))) ((>= i 200000) sum))"},
    {"map",
     "(define (iota-down n) (do ((i 0 (+ i 1)) (acc '() (cons i acc))) ((>= i n) acc)))"
     "(define numbers (iota-down 1000))"
     "(define (repeat k) (if (> k 0) (begin (map (lambda (x) (* x 2)) numbers) (repeat (- k 1)))))"
     "(repeat 20)"},
};

constexpr int kRuns = 3;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs tinyscheme on the text; the wall time in seconds, or a negative
// number when it could not be run.
double TimeTinyScheme(const std::string& text) {
  char path[] = "/tmp/ostrum-versus-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return -1;
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  double seconds = -1;
  if (written) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    char program[] = "tinyscheme";
    char* argv[] = {program, path, nullptr};
    auto started = std::chrono::steady_clock::now();
    pid_t child = 0;
    if (posix_spawnp(&child, program, &actions, nullptr, argv, environ) == 0) {
      int status = 0;
      if (waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        seconds = Seconds(std::chrono::steady_clock::now() - started);
      }
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  unlink(path);
  return seconds;
}

double BestTinyScheme(const std::string& text) {
  double best = -1;
  for (int i = 0; i < kRuns; ++i) {
    double seconds = TimeTinyScheme(text);
    if (seconds < 0) return -1;
    best = best < 0 ? seconds : std::min(best, seconds);
  }
  return best;
}

void BM_VersusTinyScheme(benchmark::State& state) {
  const Program& program = kPrograms[state.range(0)];
  state.SetLabel(program.name);
  SymbolTableFrame* env = Setup();
  double start_up = BestTinyScheme("(display 1)");
  if (start_up < 0) {
    state.SkipWithError("tinyscheme could not be run (apt-get install tinyscheme)");
    for (auto _ : state) {
    }
    return;
  }
  double ostrum_best = 0;
  double tinyscheme = 0;
  for (auto _ : state) {
    Evaluate(state, program.text, NewSymbolTableFrameBelow(env, "warm-up"));
    ostrum_best = 1e9;
    for (int i = 0; i < kRuns; ++i) {
      auto started = std::chrono::steady_clock::now();
      Evaluate(state, program.text, NewSymbolTableFrameBelow(env, "versus"));
      ostrum_best = std::min(ostrum_best, Seconds(std::chrono::steady_clock::now() - started));
    }
    tinyscheme = std::max(BestTinyScheme(program.text) - start_up, 1e-6);
  }
  state.counters["ostrum_ms"] = ostrum_best * 1000;
  state.counters["tinyscheme_ms"] = tinyscheme * 1000;
  state.counters["ratio"] = ostrum_best / tinyscheme;
  std::printf("%-10s ostrum %9.1f ms   tinyscheme %9.1f ms   ratio %.2f\n", program.name, ostrum_best * 1000,
              tinyscheme * 1000, ostrum_best / tinyscheme);
}
BENCHMARK(BM_VersusTinyScheme)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace eval_benchmark
}  // namespace ostrum
