// System primitives: loading, errors and their handlers, the clock, the
// interpreter log, strings and symbols made from values, evaluation in
// other environments, timing, profiling and starting outside programs.
#include <fmt/format.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ostrum/budget.h"
#include "ostrum/builtins.h"
#include "ostrum/environment.h"
#include "ostrum/error_report.h"
#include "ostrum/eval.h"
#include "ostrum/lists.h"
#include "ostrum/log.h"
#include "ostrum/panic.h"
#include "ostrum/prims_common.h"
#include "ostrum/printer.h"
#include "ostrum/process.h"
#include "ostrum/profiler.h"
#include "ostrum/reader.h"
#include "ostrum/registry.h"
#include "ostrum/repl.h"
#include "ostrum/symbols.h"

extern char** environ;

namespace ostrum {

std::string concatStringForms(Data* args);

namespace {

using Result = base::Result<Data*>;

using prims::FailShowing;

bool Is(const Data* d, Type type) { return d != nullptr && d->type == type; }

// ---- gensym counters -----------------------------------------------------------

// Counts per prefix. Guarded, so tasks that make symbols at the same time
// still get distinct names.
struct SymbolCounts {
  std::mutex mutex;
  std::unordered_map<std::string, std::int64_t> counts;
};

SymbolCounts& symbolCounts() {
  static auto* counts = new SymbolCounts();
  return *counts;
}

// ---- Bodies ----------------------------------------------------------------------

Result SleepImpl(Data* args, SymbolTableFrame* env) {
  Data* count = Car(args);
  if (!Is(count, IntegerType)) return FailShowing("Number expected, received {}", count, env);
  std::int64_t ms = std::min(IntegerOf(count), kMaxDelayMilliseconds);
  if (ms > 0) {
    // A budgeted evaluation sleeps until its deadline at most, then ends.
    auto wake = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::chrono::steady_clock::time_point deadline = BudgetDeadline();
    std::this_thread::sleep_until(std::min(wake, deadline));
    if (deadline <= wake) CheckBudget();
  }
  return {nullptr};
}

Result MillisImpl(Data*, SymbolTableFrame*) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return MakeIntegerCell(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 1000000);
}

Result WriteLineImpl(Data* args, SymbolTableFrame*) {
  std::string line = concatStringForms(args) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return {nullptr};
}

Result WriteLogImpl(Data* args, SymbolTableFrame*) {
  // Formatted here rather than through "%s", so a text holding a zero byte
  // is logged whole.
  LogText(concatStringForms(args) + "\r\n");
  return {nullptr};
}

Result MakeStringImpl(Data* args, SymbolTableFrame* env) {
  if (NilP(args)) return MakeStringCell(concatStringForms(args));
  // The texts are measured before anything is built: repeated joining
  // doubles a text.
  std::size_t texts = 0;
  for (Data* cell = args; NotNilP(cell); cell = Cdr(cell)) {
    if (Is(Car(cell), StringType)) texts += TextOf(Car(cell)).size();
    if (texts > prims::kMaxBuiltTextLength) {
      return Fail(fmt::format("str would make a text of more than {} bytes.", prims::kMaxBuiltTextLength), env);
    }
  }
  // Each piece is copied once, straight into the new text: building a long
  // text by repeated (str s "x") then costs one copy of s per call.
  // Scanned: a piece may be the only reference left to a text that another
  // task has just replaced in its string cell.
  std::vector<std::string_view, base::gc::RootAllocator<std::string_view>> pieces;
  std::vector<std::string> printed;  // the texts of the values that are not strings
  std::size_t cells = 0;
  for (Data* cell = args; NotNilP(cell); cell = Cdr(cell)) ++cells;
  pieces.reserve(cells);
  printed.reserve(cells);
  std::size_t size = 0;
  for (Data* cell = args; NotNilP(cell); cell = Cdr(cell)) {
    Data* value = Car(cell);
    std::string_view piece;
    if (Is(value, StringType)) {
      piece = TextOf(value);
    } else {
      piece = printed.emplace_back(PrintString(value));
    }
    if (piece.size() > prims::kMaxBuiltTextLength - size) {
      return Fail(fmt::format("str would make a text of more than {} bytes.", prims::kMaxBuiltTextLength), env);
    }
    size += piece.size();
    pieces.push_back(piece);
  }
  return MakeStringCell(Text::Join(pieces));
}

Result InternImpl(Data* args, SymbolTableFrame* env) {
  Data* name = Car(args);
  if (!Is(name, StringType)) return FailShowing("intern expects a string, but received {}.", name, env);
  return Intern(TextOf(name));
}

Result GensymImpl(Data* args, SymbolTableFrame* env) {
  std::string prefix = "GENSYM";
  if (Length(args) == 1) {
    Data* given = Car(args);
    if (!Is(given, StringType) && !Is(given, SymbolType)) {
      return FailShowing("gensym expects a string or symbol, but recieved {}.", given, env);
    }
    prefix = TextOf(given);
  }
  std::int64_t count;
  {
    SymbolCounts& counts = symbolCounts();
    std::lock_guard lock(counts.mutex);
    count = ++counts.counts[prefix];
  }
  return Intern(fmt::format("{}-{}", prefix, count));
}

Result EvalImpl(Data* args, SymbolTableFrame* env) {
  SymbolTableFrame* target = env;
  if (Length(args) == 2) {
    Data* given = Cadr(args);
    if (!Is(given, EnvironmentType)) {
      return FailShowing("eval expects an environment as it's second argument, but recieved {}.", given, env);
    }
    target = EnvironmentOf(given);
    // A sandbox may hold a reference to an environment outside it (through
    // a function made there); evaluating in it would escape the sandbox.
    if (env != nullptr && env->IsRestricted() && !target->IsRestricted()) {
      return Fail("eval cannot evaluate in an unrestricted environment from a restricted one", env);
    }
    // Trusted code entering a sandbox: the sandbox's code gets the budget
    // of restricted evaluations, unless its host gave one already.
    if (target->IsRestricted() && (env == nullptr || !env->IsRestricted()) && !HasBudget()) {
      Result result;
      bool exceeded = false;
      {
        EvaluationBudget budget(DefaultSandboxLimits());
        result = budget.Run([&] { return Eval(Car(args), target); });
        exceeded = budget.Exceeded();
      }
      if (exceeded) return Fail(result.error.message(), env);
      return result;
    }
  }
  return Eval(Car(args), target);
}

Result GlobalEvalImpl(Data* args, SymbolTableFrame*) { return Eval(Car(args), Global); }

Result LoadFileImpl(Data* args, SymbolTableFrame* env) {
  Data* name = Car(args);
  if (!Is(name, StringType)) return Fail("Filename must be a string", env);
  return ProcessFile(std::string(TextOf(name)));
}

Result PanicImpl(Data* args, SymbolTableFrame*) { Panic(String(Car(args))); }

Result ErrorImpl(Data* args, SymbolTableFrame* env) { return Fail(String(Car(args)), env); }

Result OnErrorImpl(Data* args, SymbolTableFrame* env) {
  Data* body = Car(args);
  Data* handler = Cadr(args);
  bool has_success = Length(args) == 3;
  Result outcome = Eval(body, env);
  if (outcome.ok()) {
    if (!has_success) return outcome;
    Result success = Eval(Caddr(args), env);
    if (!success.ok()) return success;
    if (!Is(success.value, FunctionType)) return Fail("on-error requires a function as it's third argument", env);
    return ApplyWithoutEval(success.value, nullptr, env);
  }
  Result handling = Eval(handler, env);
  if (!handling.ok()) return handling;
  if (!Is(handling.value, FunctionType)) return Fail("on-error requires a function as it's second argument", env);
  Data* message = MakeStringCell(outcome.error.message());
  return ApplyWithoutEval(handling.value, NewListCell(message, nullptr), env);
}

Result TimeImpl(Data* args, SymbolTableFrame* env) {
  auto start = std::chrono::steady_clock::now();
  Result outcome = Eval(Car(args), env);
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (!outcome.ok()) return {nullptr, outcome.error};
  return MakeIntegerCell(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Ends profiling also when the profiled evaluation unwinds, so that a panic
// does not leave every later call writing records.
struct ProfilingScope {
  ~ProfilingScope() { EndProfiling(); }
};

Result ProfileImpl(Data* args, SymbolTableFrame* env) {
  std::string file_name;
  if (Length(args) == 2) {
    Data* given = Cadr(args);
    if (!Is(given, StringType)) {
      return FailShowing("profile requires a string filename, but received {}.", given, env);
    }
    file_name = TextOf(given);
  }
  StartProfiling(file_name);
  ProfilingScope scope;
  return Eval(Car(args), env);
}

// Collects a started child so that none is left a zombie; the caller does
// not wait for it.
void ReapInBackground(pid_t pid) {
  try {
    std::thread([pid] {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the child is collected when this process ends.
  }
}

Result ExecImpl(Data* args, SymbolTableFrame* env) {
  Data* command = Car(args);
  if (!Is(command, StringType)) return FailShowing("exec requires a string command, but received {}.", command, env);
  std::vector<std::string> words;
  for (Data* cell = args; NotNilP(cell); cell = Cdr(cell)) {
    Data* word = Car(cell);
    words.push_back(Is(word, StringType) || Is(word, SymbolType) ? std::string(TextOf(word)) : String(word));
  }
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with the default signal dispositions and an empty mask,
  // whatever this process has set up for itself.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int status = ::posix_spawnp(&pid, words.front().c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (status != 0) return Fail(fmt::format("exec {}: {}", words.front(), std::strerror(status)), env);
  ReapInBackground(pid);
  return {nullptr};
}

}  // namespace

std::string concatStringForms(Data* args) {
  if (NilP(args)) return "()";
  std::string text;
  for (Data* cell = args; NotNilP(cell); cell = Cdr(cell)) text += PrintString(Car(cell));
  return text;
}

void RegisterSystemPrimitives() {
  MakePrimitiveFunction("sleep", "1", SleepImpl);
  MakePrimitiveFunction("millis", "0", MillisImpl);
  MakePrimitiveFunction("write-line", "*", WriteLineImpl);
  MakePrimitiveFunction("write-log", "*", WriteLogImpl);
  MakePrimitiveFunction("str", "*", MakeStringImpl);
  MakePrimitiveFunction("intern", "1", InternImpl);
  MakePrimitiveFunction("quit", "0", QuitImpl);
  MakePrimitiveFunction("gensym", "0|1", GensymImpl);
  MakePrimitiveFunction("eval", "1|2", EvalImpl);
  MakeRestrictedPrimitiveFunction("load", "1", LoadFileImpl);
  MakeRestrictedPrimitiveFunction("global-eval", "1", GlobalEvalImpl);
  MakeRestrictedPrimitiveFunction("panic!", "1", PanicImpl);
  MakePrimitiveFunction("error", "1", ErrorImpl);
  MakeSpecialForm("on-error", "2|3", OnErrorImpl);
  MakeSpecialForm("time", "1", TimeImpl);
  // Profiling switches the recording of every task's calls.
  MakeRestrictedSpecialForm("profile", "1|2", ProfileImpl);
  MakeRestrictedPrimitiveFunction("exec", ">=1", ExecImpl);
}

}  // namespace ostrum
