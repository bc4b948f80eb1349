#include "ostrum/eval.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "base/gc.h"
#include "ostrum/budget.h"
#include "ostrum/environment.h"
#include "ostrum/error_report.h"
#include "ostrum/flags.h"
#include "ostrum/frame.h"
#include "ostrum/function.h"
#include "ostrum/lists.h"
#include "ostrum/primitive.h"
#include "ostrum/primitive_call.h"
#include "ostrum/printer.h"
#include "ostrum/symbols.h"

namespace ostrum {

// The stack floor of QuickValue (eval.h). Below it stays a reserve for the
// work that is not checked: the primitive bodies, the printer building error
// texts, the unwinding.
__attribute__((tls_model("initial-exec"))) constinit thread_local std::uintptr_t eval_internal::stack_floor =
    eval_internal::kUnknownStackFloor;

namespace {

// ---- Stack guard -------------------------------------------------------------

using eval_internal::stack_floor;
using eval_internal::Watched;

const char* ComputeStackFloor() {
  pthread_attr_t attr;
  void* low = nullptr;
  std::size_t size = 0;
  const char* here = static_cast<const char*>(__builtin_frame_address(0));
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
  }
  if (low == nullptr || size == 0 || here < low) {
    // Bounds unknown: assume the smallest stack we would give a thread.
    return here - (std::size_t{512} << 10) + (std::size_t{128} << 10);
  }
  std::size_t reserve = std::clamp(size / 8, std::size_t{64} << 10, std::size_t{1} << 20);
  return static_cast<const char*>(low) + reserve;
}

// Set on a thread that continues an evaluation whose own thread ran out of
// stack; such a thread does not hand over again.
__attribute__((tls_model("initial-exec"))) thread_local bool continues_deeper_evaluation = false;

inline bool StackExhausted() {
  if (stack_floor == eval_internal::kUnknownStackFloor) [[unlikely]] {
    stack_floor = reinterpret_cast<std::uintptr_t>(ComputeStackFloor());
  }
  return eval_internal::BelowStackFloor(__builtin_frame_address(0));
}

// ---- Debugger ----------------------------------------------------------------

struct DebugOnEntrySet {
  std::mutex mutex;
  std::set<std::string, std::less<>> names;
};

// How many names the set holds, apart from it: every application of a
// function asks, and should not have to reach the set for that.
std::atomic<std::size_t> debug_on_entry_count{0};

DebugOnEntrySet& DebugOnEntry() {
  static DebugOnEntrySet* set = new DebugOnEntrySet();
  return *set;
}

void EnterDebugLoop(SymbolTableFrame* env) {
  if (DebugReplFunction repl = InstalledDebugRepl()) repl(env);
}

bool Bookkeeping() {
  return IsInteractive.load(std::memory_order_relaxed) &&
         !DebugEvalInDebugRepl.load(std::memory_order_relaxed);
}

bool Tracing() {
  return LispTrace.load(std::memory_order_relaxed) && !DebugEvalInDebugRepl.load(std::memory_order_relaxed);
}

// ---- Cell tests on the hot path ------------------------------------------------

// A symbol's name (the cell is known to be a symbol). Symbol names never
// change, so no ordering is needed beyond the pointer's.
inline std::string_view SymbolName(const Data* symbol) {
  return symbol->name.text.load(std::memory_order_acquire)->view();
}

// NilP, for any cell.
[[gnu::always_inline]] inline bool IsNil(const Data* d) { return NilP(d); }

// ---- Shortcut heads ------------------------------------------------------------

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Data* Sym(std::string_view name) { return Intern(name); }

// A missing argument of a rewritten form is nil; as the last element it
// must be an empty list, since an absent one would end the list.
Data* PresentValue(Data* d) { return d == nullptr ? NewEmptyList() : d; }

// ---- Evaluation --------------------------------------------------------------

// The failures of an application and of a list's head, and the head that
// needs more than a lookup, out of line: their temporaries (texts, results)
// would otherwise widen the stack frame of every evaluation of a list, which
// a deep recursion stacks three times a level.
[[gnu::noinline, gnu::cold]] base::Error NilCallableError() { return base::Error(std::string("Nil when function expected.")); }

[[gnu::noinline, gnu::cold]] base::Error NotCallableError(Data* callable) {
  return base::Error(
      fmt::format("{} when function or macro expected for {}.", TypeName(callable->type), String(callable)));
}

[[gnu::noinline, gnu::cold]] base::Error NilHeadError(Data* head) {
  return base::Error(fmt::format("Nil when function or macro expected for {}.", String(head)));
}

[[gnu::noinline]] void StopOnEntryIfAsked(Function* function, SymbolTableFrame* env) {
  if (!DebugSingleStep.load(std::memory_order_relaxed) && IsDebugOnEntry(function->name())) EnterDebugLoop(env);
}

// Apply, also inlined into the evaluation of a list: every call level the
// evaluator saves is a return the processor need not predict on the way out
// of a deep recursion.
// The callable is known not to be nil, and env not null.
[[gnu::always_inline]] inline base::Result<Data*> ApplyPresentCallable(Data* callable, Data* args,
                                                                      SymbolTableFrame* env) {
  switch (callable->type) {
    case FunctionType: {
      Function* function = callable->function;
      if (function->SlotFunction.load(std::memory_order_relaxed) && env->HasFrame()) {
        return function->ApplyWithFrame(args, env, env->Frame());
      }
      return function->Apply(args, env);
    }
    case MacroType:
      return callable->macro->Apply(args, env);
    case PrimitiveType: {
      PrimitiveFunction* primitive = callable->primitive;
      // Arithmetic or a comparison of two Integer names or constants, in
      // this frame: no call of the general application.
      if (Data *a, *b; primitive_internal::QuickIntegerPair(*primitive, args, env, &a, &b)) {
        return primitive_internal::CallIntegerPair(*primitive, a, b, env);
      }
      // `if` with its two or three expressions, in this frame too.
      if (primitive->Conditional) {
        std::int64_t count = primitive_internal::TwoOrThreeArguments(args);
        if (count != 0 && primitive_internal::MayApply(*primitive, env, count)) {
          return primitive_internal::CallBodyAs(
              *primitive, [&]() __attribute__((always_inline)) { return EvalConditional(args, env); });
        }
      }
      return primitive->Apply(args, env);
    }
    default:
      return NotCallableError(callable);
  }
}

[[gnu::always_inline]] inline base::Result<Data*> ApplyCallable(Data* callable, Data* args,
                                                               SymbolTableFrame* env) {
  if (IsNil(callable)) return NilCallableError();
  if (env == nullptr) env = Global;
  return ApplyPresentCallable(callable, args, env);
}

// The failure of an application gains the list's context, in place: no
// temporary in the frame of every evaluation of a list.
[[gnu::noinline, gnu::cold]] void AddEvalContextTo(base::Result<Data*>& result, const Data* list) {
  result = {nullptr, AddEvalContext(list, result.error)};
}

// A successful application's result replaced by the debugger's return
// value, when one is set (and taken).
[[gnu::always_inline]] inline void TakeDebugReturnValue(base::Result<Data*>& result) {
  if (DebugReturnValue.load(std::memory_order_relaxed) != nullptr) {
    if (Data* replacement = DebugReturnValue.exchange(nullptr)) result.value = replacement;
  }
}

// The application of a list's callee (the value of its head) to the rest
// of the list. (env is not null: every evaluation sets it first.)
// kTakeReturnValue false: the caller looks for the debugger's return value
// itself (while anything watches, which a return value set makes so).
template <bool kTakeReturnValue = true>
[[gnu::always_inline]] inline base::Result<Data*> ApplyListCallee(Data* list, Data* head, Data* callee,
                                                                  SymbolTableFrame* env) {
  if (IsNil(callee)) return NilHeadError(head);
  if (Function* function = FunctionOf(callee)) {
    if (debug_on_entry_count.load(std::memory_order_relaxed) != 0) StopOnEntryIfAsked(function, env);
  }
  // (A list cell: Cdr's test of the type is not needed.)
  base::Result<Data*> result =
      ApplyPresentCallable(callee, list->cons.cdr.load(std::memory_order_acquire), env);
  if (result.error.failed()) [[unlikely]] {
    AddEvalContextTo(result, list);
    return result;
  }
  if (kTakeReturnValue) TakeDebugReturnValue(result);
  return result;
}

// A list whose head is no plain symbol (or may be a shortcut head): the
// list rewritten, its head evaluated, then applied. Out of line, so that
// the rewritten list and head take no room in the frame of every list.
[[gnu::noinline]] base::Result<Data*> EvalListWithEvaluatedHead(Data* expression, SymbolTableFrame* env) {
  Data* list = postProcessShortcuts(expression);
  if (IsNil(list)) return NewEmptyList();
  Data* head = Car(list);
  Data* callee = nullptr;
  if (!QuickValue(head, env, &callee, true)) {
    base::Result<Data*> evaluated = evalHelper(head, env, true);
    if (evaluated.error.failed()) return evaluated;
    callee = evaluated.value;
  }
  return ApplyListCallee(list, head, callee, env);
}

// Evaluates a list. kUnwatched: the caller has just seen that nothing
// watches evaluations and that the stack has room, so a head symbol that no
// shortcut rule rewrites (nor a naked one) is looked up here directly, and
// the caller finishes the evaluation with FinishUnwatched.
template <bool kUnwatched>
[[gnu::always_inline]] inline base::Result<Data*> EvalList(Data* expression, SymbolTableFrame* env) {
  CountEvaluationStep();
  Data* head = Car(expression);
  if (kUnwatched && head != nullptr && head->type == SymbolType &&
      (head->marks.load(std::memory_order_relaxed) & kShortcutName) == 0) {
    return ApplyListCallee<false>(expression, head, env->ValueOfWithFunctionSlotCheck(head, true), env);
  }
  return EvalListWithEvaluatedHead(expression, env);
}

// The end of an evaluation begun while nothing watched, when something
// watches now: set during the evaluation, a debugger's return value
// replaces the result of an application, and tracing (switched on by
// `lisp-trace` itself, say) traces the result.
[[gnu::noinline, gnu::cold]] void FinishWatched(base::Result<Data*>& result, const SymbolTableFrame* env,
                                                bool applied) {
  if (result.error.failed()) return;
  if (applied) TakeDebugReturnValue(result);
  if (Tracing()) logResult(result.value, env);
}

[[gnu::always_inline]] inline void FinishUnwatched(base::Result<Data*>& result, const SymbolTableFrame* env,
                                                   bool applied) {
  if (Watched()) [[unlikely]] FinishWatched(result, env, applied);
}

template <bool kUnwatched>
inline base::Result<Data*> Compute(Data* expression, SymbolTableFrame* env, bool need_function) {
  if (expression == nullptr) return {nullptr};
  switch (expression->type) {
    case ListType:
      return EvalList<kUnwatched>(expression, env);
    case SymbolType:
      if (IsNakedSymbol(expression)) return expression;
      return env->ValueOfWithFunctionSlotCheck(expression, need_function);
    default:
      return expression;
  }
}

// The evaluation with the interactive bookkeeping, tracing and debugger
// stops; kept apart so that ordinary evaluation does none of it.
base::Result<Data*> EvalWatched(Data* expression, SymbolTableFrame* env, bool need_function) {
  if (Bookkeeping()) env->PushCurrentCode("Eval " + String(expression));
  if (Tracing()) logEval(expression, env);
  if (DebugSingleStep.load()) {
    DebugSingleStep.store(false);
    EnterDebugLoop(env);
  }
  if (SymbolTableFrame* stop = DebugCurrentFrame.load(); stop != nullptr && stop->Previous() == env) {
    DebugCurrentFrame.store(nullptr);
    EnterDebugLoop(env);
  }
  base::Result<Data*> result = Compute<false>(expression, env, need_function);
  // A failure leaves its CurrentCode entry, for the debugger's post-mortem.
  if (result.error.failed()) return result;
  if (Tracing()) logResult(result.value, env);
  if (Bookkeeping()) env->PopCurrentCode();
  return result;
}

// The outer context goes in front of a message, so the cut is marked there,
// once; a message already cut passes on as it is (shared, not copied).
base::Error Cut(const base::Error& inner) {
  if (StartsWith(inner.message(), "...")) return inner;
  return base::Error("..." + inner.message());
}

// A list evaluated while nothing watches, inlined into Eval: the compiler
// makes no tail call of a function returning a Result, so a separate
// function would stack Eval's frame and its own for every list, three times
// a level of a deep recursion. (A symbol or a constant pays nothing for the
// larger frame: Eval saves the same registers either way.)
[[gnu::always_inline]] inline base::Result<Data*> EvalListUnwatched(Data* expression, SymbolTableFrame* env) {
  base::Result<Data*> result = EvalList<true>(expression, env);
  FinishUnwatched(result, env, true);
  return result;
}

}  // namespace

bool EvaluationStackExhausted() { return StackExhausted(); }

void ClearDeadEvaluationStack() {
  constexpr std::size_t kDeadStackBytes = std::size_t{16} << 10;
  if (!StackExhausted()) base::gc::ClearDeadStack(kDeadStackBytes);
}

std::int64_t ArgumentCountSlow(const Data* args) { return Length(args); }

base::Result<Data*> Eval(Data* expression, SymbolTableFrame* env) {
  if (env == nullptr) env = Global;
  // While nothing watches evaluations and the stack has room, this is
  // evalHelper's own path, without its call. Every evaluation tests the
  // stack here, in Eval's own frame, also that of a constant or a symbol:
  // an argument is then tested at the same depth as the body after it, so a
  // runaway recursion runs out in the same place of its cycle every time.
  if (Watched() || eval_internal::BelowStackFloor(__builtin_frame_address(0))) [[unlikely]] {
    return evalHelper(expression, env, false);
  }
  if (expression == nullptr) return {nullptr};
  switch (expression->type) {
    case ListType:
      return EvalListUnwatched(expression, env);
    case SymbolType:
      if (IsNakedSymbol(expression)) return expression;
      return env->ValueOfWithFunctionSlotCheck(expression, false);
    default:
      return expression;
  }
}

namespace {

// A thread near the end of its stack (a process's main thread, a server's
// worker) hands the rest of a deep evaluation to a thread with a large stack
// and waits for it, so deep recursion works on any thread. That thread is
// made at the first such crossing and kept for the thread it serves: later
// crossings find it waiting, its stack pages already in memory, so a deep
// evaluation costs the same per level however often it runs. Its stack is
// reserved (not committed) at once and asks for huge pages, so a first deep
// descent takes a few large page faults rather than one per 4 KiB. A thread
// that is itself such a continuation fails instead of handing over again.
class DeepEvaluationThread {
 public:
  // The calling thread's continuation, made on first use; null when no
  // thread or stack can be had.
  static DeepEvaluationThread* ForThisThread() {
    thread_local std::unique_ptr<DeepEvaluationThread> mine;
    thread_local bool failed = false;
    if (!mine && !failed) {
      auto made = std::make_unique<DeepEvaluationThread>();
      if (made->Start()) {
        mine = std::move(made);
      } else {
        failed = true;
      }
    }
    return mine.get();
  }

  DeepEvaluationThread() = default;
  DeepEvaluationThread(const DeepEvaluationThread&) = delete;
  DeepEvaluationThread& operator=(const DeepEvaluationThread&) = delete;

  ~DeepEvaluationThread() {
    if (started_) {
      {
        std::lock_guard<std::mutex> hold(mutex_);
        quit_ = true;
      }
      signal_.notify_all();
      pthread_join(thread_, nullptr);
    }
    if (stack_ != nullptr) ::munmap(stack_, kDeepEvaluationStackSize);
  }

  // Runs `job` on the continuation and waits for it.
  void Run(const std::function<void()>& job) {
    std::unique_lock<std::mutex> lock(mutex_);
    job_ = &job;
    signal_.notify_all();
    signal_.wait(lock, [this] { return job_ == nullptr; });
  }

 private:
  bool Start() {
    void* stack = ::mmap(nullptr, kDeepEvaluationStackSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return false;
    stack_ = stack;
    // A guard at the low end: an overflow past the evaluator's reserve
    // faults instead of writing into whatever lies below.
    ::mprotect(stack_, kGuardBytes, PROT_NONE);
    ::madvise(static_cast<char*>(stack_) + kGuardBytes, kDeepEvaluationStackSize - kGuardBytes, MADV_HUGEPAGE);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack_, kDeepEvaluationStackSize);
    int status = pthread_create(&thread_, &attr, &DeepEvaluationThread::Body, this);
    pthread_attr_destroy(&attr);
    started_ = status == 0;
    return started_;
  }

  static void* Body(void* argument) {
    auto* self = static_cast<DeepEvaluationThread*>(argument);
    base::gc::ThreadRegistration registration;
    continues_deeper_evaluation = true;
    std::unique_lock<std::mutex> lock(self->mutex_);
    for (;;) {
      self->signal_.wait(lock, [self] { return self->job_ != nullptr || self->quit_; });
      if (self->job_ == nullptr) return nullptr;
      const std::function<void()>* job = self->job_;
      lock.unlock();
      (*job)();
      lock.lock();
      self->job_ = nullptr;
      self->signal_.notify_all();
    }
  }

  static constexpr std::size_t kGuardBytes = std::size_t{64} << 10;

  void* stack_ = nullptr;
  pthread_t thread_{};
  bool started_ = false;
  std::mutex mutex_;
  std::condition_variable signal_;
  const std::function<void()>* job_ = nullptr;  // guarded by mutex_
  bool quit_ = false;                           // guarded by mutex_
};

base::Result<Data*> EvalOnLargerStack(Data* expression, SymbolTableFrame* env, bool need_function) {
  if (continues_deeper_evaluation) return base::Error(std::string(kEvaluationTooDeep));
  DeepEvaluationThread* deeper = DeepEvaluationThread::ForThisThread();
  if (deeper == nullptr) return base::Error(std::string(kEvaluationTooDeep));
  base::Result<Data*> result;
  // A failure that unwinds (a panic) continues on this thread.
  std::exception_ptr failure;
  base::gc::DeepStackScope deep;
  deeper->Run([&] {
    try {
      result = evalHelper(expression, env, need_function);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
  return result;
}

}  // namespace

base::Result<Data*> evalHelper(Data* expression, SymbolTableFrame* env, bool need_function) {
  if (StackExhausted()) [[unlikely]] return EvalOnLargerStack(expression, env, need_function);
  if (env == nullptr) env = Global;
  if (Watched()) return EvalWatched(expression, env, need_function);
  base::Result<Data*> result = Compute<true>(expression, env, need_function);
  FinishUnwatched(result, env, expression != nullptr && expression->type == ListType);
  return result;
}

base::Result<Data*> Apply(Data* callable, Data* args, SymbolTableFrame* env) {
  return ApplyCallable(callable, args, env);
}

base::Result<Data*> ApplyWithoutEval(Data* callable, Data* args, SymbolTableFrame* env) {
  if (NilP(callable)) return base::Error(std::string("Nil when function or macro expected."));
  if (env == nullptr) env = Global;
  switch (callable->type) {
    case FunctionType: {
      Function* function = callable->function;
      if (function->SlotFunction.load(std::memory_order_relaxed) && env->HasFrame()) {
        return function->ApplyWithoutEvalWithFrame(args, env, env->Frame());
      }
      return function->ApplyWithoutEval(args, env);
    }
    case MacroType:
      return callable->macro->ApplyWithoutEval(args, env);
    case PrimitiveType:
      return callable->primitive->ApplyWithoutEval(args, env);
    default:
      return base::Error(fmt::format("{} when function or macro expected for {}.", TypeName(callable->type),
                                     String(callable)));
  }
}

base::Result<Data*> ApplyToValues(Data* callable, std::span<Data* const> values, SymbolTableFrame* env) {
  constexpr std::size_t kLent = 4;
  bool lend = callable != nullptr && values.size() <= kLent &&
              (callable->type == FunctionType ||
               (callable->type == PrimitiveType && !callable->primitive->Special));
  if (!lend) return ApplyWithoutEval(callable, ArrayToList(values), env);
  BorrowedList<kLent> list;
  return ApplyWithoutEval(callable, list.Make(values.data(), values.size()), env);
}

Data* postProcessShortcuts(Data* list) {
  Data* head = Car(list);
  if (head == nullptr || head->type != SymbolType) return list;
  std::string_view name = SymbolName(head);
  if (!MayBeShortcut(name)) return list;
  Data* args = Cdr(list);
  if (StartsWith(name, "<-")) {
    return NewListCell(Sym("channel-read"), NewListCell(Sym(name.substr(2)), args));
  }
  if (EndsWith(name, "<-")) {
    return NewListCell(Sym("channel-write"), NewListCell(Sym(name.substr(0, name.size() - 2)), args));
  }
  if (name.back() == ':') {
    return NewListCell(Sym("get-slot"), NewListCell(Car(args), NewListCell(head, Cdr(args))));
  }
  if (name.size() < 2 || name[name.size() - 2] != ':') return list;
  switch (name.back()) {
    case '!':
      return NewListCell(Sym("set-slot!"),
                         NewListCell(Car(args), NewListCell(Sym(name.substr(0, name.size() - 1)),
                                                            NewListCell(PresentValue(Cadr(args)), Cddr(args)))));
    case '?':
      return NewListCell(Sym("has-slot?"),
                         NewListCell(Car(args), NewListCell(Sym(name.substr(0, name.size() - 1)), Cdr(args))));
    case '>':
      return NewListCell(Sym("send"),
                         NewListCell(Car(args), NewListCell(Sym(name.substr(0, name.size() - 1)), Cdr(args))));
    case '^':
      return NewListCell(Sym("send-super"), NewListCell(Sym(name.substr(0, name.size() - 1)), args));
    default:
      return list;
  }
}

void logEval(const Data* expression, const SymbolTableFrame* env) {
  std::int64_t depth = env->Depth();
  std::string line = fmt::format("{:3}: {}> {}\n", depth, std::string(static_cast<std::size_t>(depth), '-'),
                                 String(expression));
  std::fwrite(line.data(), 1, line.size(), stdout);
}

void logResult(const Data* value, const SymbolTableFrame* env) {
  std::int64_t depth = env->Depth();
  std::string line = fmt::format("{:3}: <{} {}\n", depth, std::string(static_cast<std::size_t>(depth), '-'),
                                 String(value));
  std::fwrite(line.data(), 1, line.size(), stdout);
}

base::Error AddEvalContext(const Data* list, const base::Error& inner) {
  if (inner.message().size() > kMaxErrorContextBytes) return Cut(inner);
  return base::Error(fmt::format("\nEvaling {}. {}", String(list), inner.message()));
}

base::Error AddFunctionContext(std::string_view name, const base::Error& inner) {
  if (inner.message().size() > kMaxErrorContextBytes) return Cut(inner);
  return base::Error(fmt::format("In '{}': {}", name, inner.message()));
}

// ---- Evaluation threads --------------------------------------------------------

namespace {

void* RunThreadBody(void* argument) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
  base::gc::ThreadRegistration registration;
  (*body)();
  return nullptr;
}

}  // namespace

EvaluationThread::EvaluationThread(std::function<void()> body, std::size_t stack_size,
                                   bool run_here_without_thread) {
  base::gc::Initialize();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_size);
  // The work stays under the budget of the task that hands it over.
  if (std::shared_ptr budget = CurrentBudget()) {
    body = [budget = std::move(budget), inner = std::move(body)] {
      InheritedBudget inherited(budget);
      inner();
    };
  }
  auto* argument = new std::function<void()>(std::move(body));
  pthread_t thread;
  int status = pthread_create(&thread, &attr, RunThreadBody, argument);
  pthread_attr_destroy(&attr);
  if (status != 0) {
    // No thread to be had: the work still gets done, on this thread.
    if (run_here_without_thread) {
      RunThreadBody(argument);
    } else {
      delete argument;
    }
    return;
  }
  handle_ = static_cast<unsigned long>(thread);
  joinable_ = true;
}

EvaluationThread::~EvaluationThread() {
  if (joinable_) Join();
}

void EvaluationThread::Join() {
  if (!joinable_) return;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
  joinable_ = false;
}

void EvaluationThread::Detach() {
  if (!joinable_) return;
  pthread_detach(static_cast<pthread_t>(handle_));
  joinable_ = false;
}

void RunWithEvaluationStack(std::function<void()> body) {
  // A failure that unwinds out of the body continues on the calling thread.
  std::exception_ptr failure;
  EvaluationThread thread([&] {
    try {
      body();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  thread.Join();
  if (failure) std::rethrow_exception(failure);
}

// ---- Debug on entry ----------------------------------------------------------

void AddDebugOnEntry(std::string_view name) {
  DebugOnEntrySet& set = DebugOnEntry();
  std::lock_guard lock(set.mutex);
  set.names.emplace(name);
  debug_on_entry_count.store(set.names.size());
}

void RemoveDebugOnEntry(std::string_view name) {
  DebugOnEntrySet& set = DebugOnEntry();
  std::lock_guard lock(set.mutex);
  if (auto it = set.names.find(name); it != set.names.end()) set.names.erase(it);
  debug_on_entry_count.store(set.names.size());
}

bool IsDebugOnEntry(std::string_view name) {
  DebugOnEntrySet& set = DebugOnEntry();
  std::lock_guard lock(set.mutex);
  return set.names.find(name) != set.names.end();
}

std::vector<std::string> DebugOnEntryNames() {
  DebugOnEntrySet& set = DebugOnEntry();
  std::lock_guard lock(set.mutex);
  return {set.names.begin(), set.names.end()};
}

}  // namespace ostrum
