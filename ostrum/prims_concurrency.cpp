// The concurrency family: Lisp processes (fork, schedule, proc-sleep, wake,
// reset-timeout, abandon, join) and atomics.
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "ostrum/builtins.h"
#include "ostrum/environment.h"
#include "ostrum/error_report.h"
#include "ostrum/function.h"
#include "ostrum/lists.h"
#include "ostrum/prims_common.h"
#include "ostrum/printer.h"
#include "ostrum/process.h"
#include "ostrum/registry.h"
#include "ostrum/symbols.h"
#include "ostrum/prims_common.h"

namespace ostrum {
namespace {

using Result = base::Result<Data*>;

using prims::IsInteger;

// The format comes in at run time, so fmt cannot check it while compiling: it may hold one {}
// placeholder, and a second one would make fmt throw when the error is reported. The three helpers
// differ in what fills the placeholder: ExtTypeOf here, the plain tag name in FailTypeName, and
// the printed value itself in FailPrinted.
Result FailReceived(std::string_view format, const Data* received, SymbolTableFrame* env) {
  return Fail(fmt::format(fmt::runtime(format), ExtTypeOf(received)), env);
}

Result FailTypeName(std::string_view format, const Data* received, SymbolTableFrame* env) {
  return Fail(fmt::format(fmt::runtime(format), TypeName(TagOf(received))), env);
}

Result FailPrinted(std::string_view format, const Data* shown, SymbolTableFrame* env) {
  return Fail(fmt::format(fmt::runtime(format), String(shown)), env);
}

// The function will receive the process object and the extra arguments.
Result CheckTaskArity(std::string_view primitive, const Function* function, Data* extra, SymbolTableFrame* env) {
  // The process object takes one place besides the extra arguments. For (fork f 1 2) Length gives
  // 2 and receives is 3, so a fixed-arity f must require exactly 3. A VarArgs function may require
  // 3 or fewer, because the surplus goes to its rest parameter, while one that requires 4 is
  // refused.
  std::int64_t receives = Length(extra) + 1;
  std::int64_t required = function->RequiredArgCount;
  if (function->VarArgs) {
    if (required > receives) {
      return Fail(fmt::format("{} expected a function with arity of at most {}, but it was {}.", primitive, receives,
                              required),
                  env);
    }
  } else if (required != receives) {
    return Fail(fmt::format("{} expected a function with arity of {}, but it was {}.", primitive, receives, required),
                env);
  }
  // A null value inside a successful Result: callers look only at ok() and go on to Launch.
  return Result(nullptr);
}

// Makes the process, links the function to it and starts its task.
Result Launch(std::string_view primitive, Data* code, Data* extra, bool scheduled, std::int64_t delay,
              SymbolTableFrame* env) {
  Process* process = MakeProcess(env, code, extra, scheduled, delay);
  // The link is stored before StartProcess so that the function already carries its process when
  // the new task begins to run. The release store makes the finished Process visible to a thread
  // that reads the pointer with acquire order.
  FunctionOf(code)->ParentProcess.store(process, std::memory_order_release);
  if (base::Error error = StartProcess(process); error.failed()) {
    return Fail(fmt::format("{} {}", primitive, error.message()), env);
  }
  // Lisp code gets the cell the process holds for itself, not a new wrapper made here.
  return process->Self;
}

Data* ParentProcessSymbol() {
  // Interned on the first call and kept. Initialization of a local static is thread-safe, so
  // several tasks may make that first call together.
  static Data* const symbol = Intern("parentProcess");
  return symbol;
}

}  // namespace

Result ForkImpl(Data* args, SymbolTableFrame* env) {
  Data* code = Car(args);
  Function* function = FunctionOf(code);
  // This test must precede CheckTaskArity and Launch, which both dereference the function without
  // testing it.
  if (function == nullptr) return FailPrinted("fork expected a function, but received {}.", code, env);
  Data* extra = Cdr(args);
  if (Result arity = CheckTaskArity("fork", function, extra, env); !arity.ok()) return arity;
  // A forked process is unscheduled with delay 0, so reset-timeout and abandon later refuse it
  // through their test of Scheduled.
  return Launch("fork", code, extra, false, 0, env);
}

Result ProcSleepImpl(Data* args, SymbolTableFrame* env) {
  Process* process = ProcessOf(Car(args));
  if (process == nullptr) {
    return FailReceived("proc-sleep expects a Process object expected but received {}.", Car(args), env);
  }
  Data* delay = Cadr(args);
  if (!IsInteger(delay)) return FailPrinted("proc-sleep expected an integer as a delay, but received {}.", delay, env);
  // Lisp sees the outcome of Sleep as a boolean, not as an error.
  return BooleanCellFor(process->Sleep(delay->integer));
}

Result WakeImpl(Data* args, SymbolTableFrame* env) {
  Process* process = ProcessOf(Car(args));
  if (process == nullptr) {
    return FailReceived("wake expects a Process object expected but received {}.", Car(args), env);
  }
  // The result of Put is dropped, so the caller gets "OK" whether or not the signal was taken up.
  // ResetTimeoutImpl is the one that reports it.
  process->Put(Process::Signal::Wake);
  return MakeStringCell("OK");
}

Result ScheduleImpl(Data* args, SymbolTableFrame* env) {
  Data* delay = Car(args);
  if (!IsInteger(delay)) return FailPrinted("schedule expected an integer as a delay, but received {}.", delay, env);
  Data* code = Cadr(args);
  Function* function = FunctionOf(code);
  if (function == nullptr) return FailPrinted("schedule expected a function, but received {}.", code, env);
  // The extra arguments start after the delay and the function: in (schedule 100 f 7) extra is
  // (7), and f must accept 2 arguments, the process and 7.
  Data* extra = Cddr(args);
  if (Result arity = CheckTaskArity("schedule", function, extra, env); !arity.ok()) return arity;
  return Launch("schedule", code, extra, true, delay->integer, env);
}

Result ResetTimeoutImpl(Data* args, SymbolTableFrame* env) {
  Process* process = ProcessOf(Car(args));
  if (process == nullptr) {
    return FailReceived("restart expects a Process object expected but received {}.", Car(args), env);
  }
  // Only processes made by schedule have a timeout to restart, so forked ones fail here before a
  // signal is sent.
  if (!process->Scheduled) return Fail("tried to reset a Process that isn't scheduled", env);
  // A false result from Put is not raised as an error. The caller gets a string either way and has
  // to compare it to learn whether the restart took effect.
  return MakeStringCell(process->Put(Process::Signal::Restart) ? "OK" : "task was already completed or abandoned");
}

Result AbandonImpl(Data* args, SymbolTableFrame* env) {
  Process* process = ProcessOf(Car(args));
  if (process == nullptr) {
    return FailReceived("adandon expects a Process object expected but received {}.", Car(args), env);
  }
  if (!process->Scheduled) return Fail("tried to adandon a Process that isn't scheduled", env);
  process->Put(Process::Signal::Abort);
  return MakeStringCell("OK");
}

Result JoinImpl(Data* args, SymbolTableFrame* env) {
  Process* process = ProcessOf(Car(args));
  if (process == nullptr) return FailReceived("join expects a Process object but received {}.", Car(args), env);
  // A task that joins itself would wait for ever: it gets nil at once,
  // whether it names itself through parentProcess or otherwise.
  if (process == CurrentProcess()) return NewEmptyList();
  // The second way to recognise a self-join is by name: if parentProcess, as seen from the calling
  // environment, is bound to this same process, the answer is nil as well. A null env has no
  // bindings to search.
  if (env != nullptr) {
    if (Binding* binding = env->FindBindingFor(ParentProcessSymbol())) {
      if (ProcessOf(binding->value()) == process) return NewEmptyList();
    }
  }
  // MarkJoined comes after both self-join tests, so a task that names itself does not use up the
  // single join a process allows. It also comes before the wait, so a second joiner fails at once
  // instead of waiting for the result too.
  if (!process->MarkJoined()) return Fail("tried to join on a task twice", env);
  return process->AwaitResult();
}

Result AtomicImpl(Data* args, SymbolTableFrame* env) {
  // Without an argument the atomic starts at 0, so (atomic) and (atomic 0) begin with the same
  // value.
  if (NilP(args)) return MakeAtomicCell(0);
  Data* value = Car(args);
  if (!IsInteger(value)) return FailTypeName("atomic expects an Integer as its argument but received {}.", value, env);
  return MakeAtomicCell(value->integer);
}

Result AtomicLoadImpl(Data* args, SymbolTableFrame* env) {
  Atomic* atomic = AtomicOf(Car(args));
  if (atomic == nullptr) return FailReceived("atomic-load expects an Atomic object but received {}.", Car(args), env);
  // The integer is a snapshot that another task may outdate at once. An update that depends on it
  // belongs in atomic-compare-and-swap! or atomic-add!, not in a load followed by a store.
  return MakeIntegerCell(atomic->value.load());
}

Result AtomicStoreImpl(Data* args, SymbolTableFrame* env) {
  Atomic* atomic = AtomicOf(Car(args));
  if (atomic == nullptr) {
    return FailReceived("atomic-store! expects an Atomic object but received {}.", Car(args), env);
  }
  // The refusal comes before the operand is examined and before the write, so a refused call
  // leaves the atomic as it was. The other changing primitives keep the same order; atomic-load
  // changes nothing and has no such test.
  if (prims::ChangesForeignCode(Car(args), env)) return prims::RefuseCodeChange("atomic-store!", env);
  Data* value = Cadr(args);
  if (!IsInteger(value)) {
    return FailTypeName("atomic-store! expects an Integer as its second argument but received {}.", value, env);
  }
  atomic->value.store(value->integer);
  return NewEmptyList();
}

Result AtomicAddImpl(Data* args, SymbolTableFrame* env) {
  Atomic* atomic = AtomicOf(Car(args));
  if (atomic == nullptr) return FailReceived("atomic-add! expects an Atomic object but received {}.", Car(args), env);
  if (prims::ChangesForeignCode(Car(args), env)) return prims::RefuseCodeChange("atomic-add!", env);
  Data* value = Cadr(args);
  if (!IsInteger(value)) {
    return FailTypeName("atomic-add! expects an Integer as its second argument but received {}.", value, env);
  }
  // Atomic arithmetic wraps; the new value is computed the same way.
  std::uint64_t before = static_cast<std::uint64_t>(atomic->value.fetch_add(value->integer));
  // fetch_add gives the value before the addition, so the operand is added again here. Loading the
  // atomic a second time could pick up another task's change. With 5 held and 3 added, before is 5
  // and the result 8. The sum is unsigned because signed overflow is undefined: the largest
  // integer plus 1 becomes the smallest.
  return MakeIntegerCell(static_cast<std::int64_t>(before + static_cast<std::uint64_t>(value->integer)));
}

Result AtomicSwapImpl(Data* args, SymbolTableFrame* env) {
  Atomic* atomic = AtomicOf(Car(args));
  if (atomic == nullptr) {
    return FailReceived("atomic-swap! expects an Atomic object but received {}.", Car(args), env);
  }
  if (prims::ChangesForeignCode(Car(args), env)) return prims::RefuseCodeChange("atomic-swap!", env);
  Data* value = Cadr(args);
  if (!IsInteger(value)) {
    return FailTypeName("atomic-swap! expects an Integer as its second argument but received {}.", value, env);
  }
  // The old value is returned by the same atomic step that writes the new one, so no change by
  // another task can fall between them.
  return MakeIntegerCell(atomic->value.exchange(value->integer));
}

Result AtomicCompareAndSwapImpl(Data* args, SymbolTableFrame* env) {
  Atomic* atomic = AtomicOf(Car(args));
  if (atomic == nullptr) {
    return FailReceived("atomic-compare-and-swap! expects an Atomic object but received {}.", Car(args), env);
  }
  if (prims::ChangesForeignCode(Car(args), env)) return prims::RefuseCodeChange("atomic-compare-and-swap!", env);
  Data* expected = Cadr(args);
  if (!IsInteger(expected)) {
    return FailTypeName("atomic-compare-and-swap! expects an Integer as its second argument but received {}.",
                        expected, env);
  }
  Data* replacement = Caddr(args);
  if (!IsInteger(replacement)) {
    return FailTypeName("atomic-compare-and-swap! expects an Integer as its third argument but received {}.",
                        replacement, env);
  }
  // A local copy is needed because compare_exchange_strong writes the value it found into its
  // first argument when the comparison fails, which would otherwise alter the caller's integer
  // cell. With 4 held, expecting 4 and replacing with 9 stores 9 and gives true; expecting 5
  // leaves 4 and gives false.
  std::int64_t value = expected->integer;
  return BooleanCellFor(atomic->value.compare_exchange_strong(value, replacement->integer));
}

void RegisterConcurrencyPrimitives() {
  // The arity strings must agree with what each function reads from its list. A minimum such as
  // ">=1" leaves room for extra task arguments, and "0|1" is why AtomicImpl tests for an empty
  // list.
  MakePrimitiveFunction("fork", ">=1", ForkImpl);
  MakePrimitiveFunction("proc-sleep", "2", ProcSleepImpl);
  MakePrimitiveFunction("wake", "1", WakeImpl);
  MakePrimitiveFunction("schedule", ">=2", ScheduleImpl);
  MakePrimitiveFunction("reset-timeout", "1", ResetTimeoutImpl);
  MakePrimitiveFunction("abandon", "1", AbandonImpl);
  MakePrimitiveFunction("join", "1", JoinImpl);
  MakePrimitiveFunction("atomic", "0|1", AtomicImpl);
  MakePrimitiveFunction("atomic-load", "1", AtomicLoadImpl);
  MakePrimitiveFunction("atomic-store!", "2", AtomicStoreImpl);
  MakePrimitiveFunction("atomic-add!", "2", AtomicAddImpl);
  MakePrimitiveFunction("atomic-swap!", "2", AtomicSwapImpl);
  MakePrimitiveFunction("atomic-compare-and-swap!", "3", AtomicCompareAndSwapImpl);
}

}  // namespace ostrum
