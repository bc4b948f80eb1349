// The evaluator: an expression and an environment in, a value and an error
// out. Errors gain one "\nEvaling %s. %s" line per enclosing application.
#ifndef ZEL_OSTRUM_EVAL_H_
#define ZEL_OSTRUM_EVAL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ostrum/data.h"
#include "ostrum/environment.h"
#include "ostrum/flags.h"
#include "ostrum/symbols.h"

namespace ostrum {

base::Result<Data*> Eval(Data* expression, SymbolTableFrame* env);
base::Result<Data*> evalHelper(Data* expression, SymbolTableFrame* env, bool need_function);

namespace eval_internal {

// The lowest stack address at which this thread may start another
// evaluation (eval.cpp). Until the thread's first evaluation sets it,
// kUnknownStackFloor: every frame lies below it, so that evaluation takes
// the checked path, which sets it.
// (Initial-exec: the library is linked into executables, and the general
// TLS model would cost a call on every evaluation. Constant-initialized:
// other files read it without a test of the thread's initialization.)
inline constexpr std::uintptr_t kUnknownStackFloor = ~std::uintptr_t{0};
extern __attribute__((tls_model("initial-exec"))) constinit thread_local std::uintptr_t stack_floor;

// Whether a frame at `frame` lies below the floor (or the floor is not known
// yet).
[[gnu::always_inline]] inline bool BelowStackFloor(const void* frame) {
  return reinterpret_cast<std::uintptr_t>(frame) < stack_floor;
}

// Whether anything watches evaluations: one load (flags.h).
inline bool Watched() { return AnythingWatches(); }

// Eval would test the stack in its own frame, below its caller's: close to
// the floor Eval decides, so that a runaway recursion still runs out in
// the same place of its cycle.
inline constexpr std::size_t kEvalFrameMargin = 4096;

// Whether a frame at `frame` may take QuickValueOf's values in place of
// Eval's: nothing watches evaluations and the stack has room.
[[gnu::always_inline]] inline bool QuickValuesAllowedAt(const void* frame) {
  return reinterpret_cast<std::uintptr_t>(frame) - kEvalFrameMargin >= stack_floor && !Watched();
}

}  // namespace eval_internal

// What Eval gives for a constant or a symbol, without its call: most
// arguments of a call are a name or a number, and the call (its saved
// registers, its result in memory) would cost more than the lookup. Only
// while nothing watches evaluations and the stack is known to have room, so
// that tracing, the debugger and the move of a deep evaluation to a larger
// stack see every evaluation as before. False (and nothing looked up) when
// the expression needs Eval.
[[gnu::always_inline]] inline bool QuickValue(Data* expression, SymbolTableFrame* env, Data** value,
                                              bool need_function = false);

// QuickValue's lookup, for a caller that has seen QuickValuesAllowedAt its
// own frame (a loop over arguments asks once, and again after each Eval,
// which may switch tracing or the debugger on).
[[gnu::always_inline]] inline bool QuickValueOf(Data* expression, SymbolTableFrame* env, Data** value,
                                                bool need_function = false) {
  if (expression == nullptr || expression->type == ListType || env == nullptr) return false;
  if (expression->type != SymbolType || IsNakedSymbol(expression)) {
    *value = expression;
  } else {
    *value = env->ValueOfWithFunctionSlotCheck(expression, need_function);
  }
  return true;
}

[[gnu::always_inline]] inline bool QuickValue(Data* expression, SymbolTableFrame* env, Data** value,
                                              bool need_function) {
  if (expression == nullptr || expression->type == ListType || env == nullptr) return false;
  if (!eval_internal::QuickValuesAllowedAt(__builtin_frame_address(0))) return false;
  return QuickValueOf(expression, env, value, need_function);
}

// `if` given its argument expressions: the test, then the branch it selects
// (the third expression, or nil without one). Inline: the application of
// `if` runs it in place of a call of the form's body.
[[gnu::always_inline]] inline base::Result<Data*> EvalConditional(Data* args, SymbolTableFrame* env) {
  base::Result<Data*> test = Eval(Car(args), env);
  if (test.error.failed()) return test;
  Data* rest = Cdr(args);
  Data* branch = BooleanValue(test.value) ? Car(rest) : Car(Cdr(rest));
  if (Data* value; QuickValue(branch, env, &value)) return value;
  return Eval(branch, env);
}

// Applies a callable to argument expressions, evaluated as the callee needs.
base::Result<Data*> Apply(Data* callable, Data* args, SymbolTableFrame* env);
// Applies a callable to argument values, used as they are.
base::Result<Data*> ApplyWithoutEval(Data* callable, Data* args, SymbolTableFrame* env);
// ApplyWithoutEval with the values in a list made of them (ArrayToList). A
// user function or a plain primitive only reads that list, so a short one
// is made on the stack: the higher-order primitives then make no garbage
// per call of their function.
base::Result<Data*> ApplyToValues(Data* callable, std::span<Data* const> values, SymbolTableFrame* env);

// The number of elements of an argument list, as Length counts them; short
// lists are counted in place, long (or cyclic) ones by Length.
std::int64_t ArgumentCountSlow(const Data* args);
inline std::int64_t ArgumentCount(const Data* args) {
  constexpr std::int64_t kCountedInPlace = 32;
  std::int64_t count = 0;
  for (const Data* cell = args; cell != nullptr; cell = cell->cons.cdr.load(std::memory_order_acquire)) {
    if (cell->type != ListType && cell->type != AlistType) {
      return cell == args ? ArgumentCountSlow(args) : count;
    }
    if (cell->cons.car.load(std::memory_order_acquire) == nullptr &&
        cell->cons.cdr.load(std::memory_order_acquire) == nullptr) {
      break;  // an empty list cell ends the list
    }
    if (++count > kCountedInPlace) return ArgumentCountSlow(args);
  }
  return count;
}

// The list with a shortcut head rewritten into its frame or channel call:
// (size: obj) -> (get-slot obj size:), (c<- v) -> (channel-write c v), ...
// Any other list comes back as it is.
Data* postProcessShortcuts(Data* list);

// The trace lines written while tracing is on.
void logEval(const Data* expression, const SymbolTableFrame* env);
void logResult(const Data* value, const SymbolTableFrame* env);

// ---- Error context -------------------------------------------------------
//
// A failure carries one line per enclosing application. Past
// kMaxErrorContextBytes no further context is added (a leading "..." marks
// the cut): runaway recursion would otherwise spend quadratic time copying an
// ever longer text at every level on its way out.
inline constexpr std::size_t kMaxErrorContextBytes = 64 * 1024;
// "\nEvaling LIST. INNER".
base::Error AddEvalContext(const Data* list, const base::Error& inner);
// "In 'NAME': INNER".
base::Error AddFunctionContext(std::string_view name, const base::Error& inner);

// ---- Evaluation depth ----------------------------------------------------
//
// Every evaluation checks the room left on its thread's stack. A thread that
// runs short hands the deeper evaluation to a thread of its own with
// kDeepEvaluationStackSize of stack (made once, then kept) and waits for
// it; when that one runs short too, the evaluation fails with
// kEvaluationTooDeep while enough is left to unwind and report, instead of
// overflowing the stack.
inline constexpr std::string_view kEvaluationTooDeep =
    "Evaluation nested too deeply: the evaluation stack is exhausted.";
// Whether the calling thread is too deep in its stack to evaluate further.
// Recursive walks over code outside the evaluator check it too.
bool EvaluationStackExhausted();
// Zeroes the stack just below the caller (a few levels of calls' frames),
// unless the stack is already short. A loop or walk that has lasted through
// a collection calls it: the calls it returned from left references there
// that would keep what they worked on (often a large, dead list) alive
// through the next collections. The stack's reserve below its floor is
// larger than what this clears.
void ClearDeadEvaluationStack();
// The stack given to an EvaluationThread: room for well over 10,000 nested
// calls of ordinary code, also in instrumented (sanitizer) builds.
inline constexpr std::size_t kEvaluationStackSize = std::size_t{128} << 20;
// The stack of the thread that continues a thread's deep evaluations: room
// for 100,000 nested calls of ordinary code (about 2 KiB each). Reserved,
// not committed: only the part a recursion reaches is ever backed.
inline constexpr std::size_t kDeepEvaluationStackSize = std::size_t{320} << 20;

// A thread, registered with the collector, with kEvaluationStackSize of
// stack (only the part used is ever backed by memory). When no thread can be
// started, the body runs on the calling thread before the constructor
// returns, or, with run_here_without_thread false, not at all (the object is
// then not Joinable).
class EvaluationThread {
 public:
  explicit EvaluationThread(std::function<void()> body, std::size_t stack_size = kEvaluationStackSize,
                            bool run_here_without_thread = true);
  ~EvaluationThread();  // joins when still joinable
  EvaluationThread(const EvaluationThread&) = delete;
  EvaluationThread& operator=(const EvaluationThread&) = delete;
  void Join();
  void Detach();
  bool Joinable() const { return joinable_; }

 private:
  unsigned long handle_ = 0;
  bool joinable_ = false;
};

// Runs body on an EvaluationThread and waits for it: deep evaluation from a
// thread whose own stack is small (such as a process's main thread). An
// exception that leaves the body is rethrown here.
//
// The body is held in ordinary heap memory, which the collector does not
// scan: a cell that the body needs must stay referenced from elsewhere (for
// instance by capturing the caller's variables by reference).
void RunWithEvaluationStack(std::function<void()> body);

// ---- Debugger hooks ----------------------------------------------------------

// The set of names of functions whose application stops in the debugger.
void AddDebugOnEntry(std::string_view name);
void RemoveDebugOnEntry(std::string_view name);
bool IsDebugOnEntry(std::string_view name);
std::vector<std::string> DebugOnEntryNames();

}  // namespace ostrum

#endif  // ZEL_OSTRUM_EVAL_H_
