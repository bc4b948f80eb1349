/*
 * Runs Lisp functions as tasks on detached threads and lets other threads signal them and collect
 * their results. MakeProcess fills in the record, StartProcess lists it as running and starts its
 * thread, and RunTask sits out any delay, applies the function, publishes the result and takes the
 * process off the list. Signals and results are guarded by the process's mutex and announced
 * through its one condition variable; the running table has a mutex of its own. Atomic integers
 * are wrapped as ext object cells in the same way as processes.
 */
#include "ostrum/process.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "ostrum/budget.h"
#include "ostrum/eval.h"
#include "ostrum/function.h"
#include "ostrum/port.h"

namespace ostrum {
namespace {

using Clock = std::chrono::steady_clock;

// The processes whose tasks run. The table lives in scanned memory, so a
// running task's process (with its function, arguments and environment)
// stays alive even when the program keeps no reference to it; the task's
// thread only has the process in the heap-held closure that started it.
struct RunningTable {
  std::mutex mutex;
  std::set<Process*, std::less<Process*>, base::gc::RootAllocator<Process*>> processes;
};

RunningTable& Running() {
  // The table is never deleted, so a detached task that ends while the program is exiting still
  // finds it and its mutex.
  static RunningTable* table = new RunningTable();
  return *table;
}

// Set by RunTask for the length of the task; null on a thread that is running none.
thread_local Process* current_process = nullptr;

Clock::duration Milliseconds(std::int64_t ms) {
  return std::chrono::milliseconds(std::clamp<std::int64_t>(ms, 0, kMaxDelayMilliseconds));
}

// How much of the call-stack description is taken, and how many of its
// lines are shown.
constexpr std::size_t kStackDescriptionBytes = 10000;
constexpr int kStackLinesShown = 7;

std::string StackDescription() {
  void* frames[64];
  int count = ::backtrace(frames, 64);
  std::string text = fmt::format("task {} [panicking]:\n", fmt::ptr(current_process));
  // The result is null when memory runs out, and bare addresses are shown instead. The strings lie
  // in the one block returned, so a single free releases them all.
  char** symbols = ::backtrace_symbols(frames, count);
  for (int i = 0; i < count && text.size() < kStackDescriptionBytes; ++i) {
    if (symbols != nullptr) {
      text += symbols[i];
    } else {
      text += fmt::format("{}", fmt::ptr(frames[i]));
    }
    text += '\n';
  }
  std::free(symbols);
  if (text.size() > kStackDescriptionBytes) text.resize(kStackDescriptionBytes);
  return text;
}

}  // namespace

// Any exception other than a forced unwind ends here: the start of the stack description is
// written out and false is returned. Of the seven lines shown, the first is the task heading,
// which leaves six for frames.
bool callWithPanicProtection(const std::function<void()>& operation) {
  try {
    operation();
    return true;
  } catch (abi::__forced_unwind&) {
    throw;  // a thread being ended must finish unwinding
  } catch (...) {
    std::string description = StackDescription();
    std::string shown;
    std::size_t start = 0;
    for (int line = 0; line < kStackLinesShown && start < description.size(); ++line) {
      std::size_t end = description.find('\n', start);
      if (end == std::string::npos) end = description.size();
      shown.append(description, start, end - start);
      shown += '\n';
      start = end + 1;
    }
    (void)WriteToStandardOutput(shown);
    return false;
  }
}

bool Process::Put(Signal signal) {
  std::lock_guard lock(mutex);
  bool* pending = signal == Signal::Wake ? &wake_pending : signal == Signal::Abort ? &abort_pending : &restart_pending;
  // At most one signal of each kind is pending; another is refused with false until the first is
  // consumed.
  if (*pending) return false;
  *pending = true;
  // Sleepers, result waiters and delayed tasks share this condition variable, so all are woken and
  // each checks its own condition.
  changed.notify_all();
  return true;
}

// True means a Wake ended the sleep and was consumed; false means the time ran out. A Wake sent
// beforehand counts, and with zero or less the call only polls for one.
bool Process::Sleep(std::int64_t milliseconds) {
  std::unique_lock lock(mutex);
  if (milliseconds > 0) {
    Clock::time_point wake = Clock::now() + Milliseconds(milliseconds);
    Clock::time_point deadline = BudgetDeadline();
    changed.wait_until(lock, std::min(wake, deadline), [this] { return wake_pending; });
    // The wait ended at the budget's deadline, not at the wake time. With a sleep of 100 ms and 40
    // ms of budget left, CheckBudget is reached after 40 ms, with the mutex released.
    if (!wake_pending && deadline <= wake) {
      lock.unlock();
      CheckBudget();
      lock.lock();
    }
  }
  if (!wake_pending) return false;
  wake_pending = false;
  return true;
}

// Taking the result clears it, so a second call would wait for another one. A null value can also
// mean that the task was aborted, failed or threw.
Data* Process::AwaitResult() {
  std::unique_lock lock(mutex);
  Clock::time_point deadline = BudgetDeadline();
  if (deadline == Clock::time_point::max()) {
    changed.wait(lock, [this] { return has_result; });
  } else if (!changed.wait_until(lock, deadline, [this] { return has_result; })) {
    lock.unlock();
    CheckBudget();  // throws: the deadline has passed
    lock.lock();
    changed.wait(lock, [this] { return has_result; });
  }
  has_result = false;
  Data* value = ReturnValue;
  ReturnValue = nullptr;
  return value;
}

bool Process::MarkJoined() {
  std::int32_t expected = 0;
  // An atomic step from 0 to 1, so only one of several competing callers gets true.
  return Joined.compare_exchange_strong(expected, 1);
}

bool Process::Finished() {
  std::lock_guard lock(mutex);
  return finished;
}

void Process::RunTask() {
  current_process = this;
  Data* result = nullptr;
  callWithPanicProtection([&] {
    if (Scheduled) {
      std::unique_lock lock(mutex);
      Clock::time_point expiry = Expiry;
      // Signals are looked at before the clock, so an abort already pending at expiry still wins.
      // A restart counts the whole delay again: with a delay of 5 s and a restart at 3 s, the task
      // runs at 8 s. Early or unrelated wake-ups simply go round the loop.
      for (;;) {
        if (abort_pending) {
          abort_pending = false;
          return;
        }
        if (restart_pending) {
          restart_pending = false;
          expiry = Clock::now() + Milliseconds(DelayMilliseconds);
          continue;
        }
        if (Clock::now() >= expiry) break;
        changed.wait_until(lock, expiry);
      }
    }
    // The mutex has been released by now, so the function can sleep or be signalled while it runs.
    // It receives its own process cell ahead of the given arguments.
    base::Result<Data*> applied = FunctionOf(Code)->ApplyWithoutEval(NewListCell(Self, Arguments), Env);
    if (applied.error.failed()) {
      (void)WriteToStandardOutput(applied.error.message() + "\n");
      return;
    }
    result = applied.value;
  });
  {
    // Reached after an abort, an error or a caught exception as well, so that waiters are released
    // with a null result.
    std::lock_guard lock(mutex);
    ReturnValue = result;
    has_result = true;
    finished = true;
    changed.notify_all();
  }
  current_process = nullptr;
  RunningTable& running = Running();
  std::lock_guard lock(running.mutex);
  // This comes last because the table may be all that keeps the process alive; the object must not
  // be touched afterwards.
  running.processes.erase(this);
}

Process* MakeProcess(SymbolTableFrame* env, Data* code, Data* arguments, bool scheduled,
                     std::int64_t delay_milliseconds) {
  Process* process = base::gc::New<Process>();
  process->Env = env;
  process->Code = code;
  process->Arguments = NilP(arguments) ? nullptr : arguments;
  process->Scheduled = scheduled;
  process->DelayMilliseconds = delay_milliseconds;
  // The delay counts from here, not from the moment StartProcess is called.
  process->Expiry = Clock::now() + Milliseconds(delay_milliseconds);
  process->Self = MakeExtObjectCell(kProcessType, process);
  return process;
}

base::Error StartProcess(Process* process) {
  RunningTable& running = Running();
  {
    // Inserted before the thread exists: a quick task could otherwise erase itself first, and the
    // late insertion would leave its entry behind.
    std::lock_guard lock(running.mutex);
    running.processes.insert(process);
  }
  EvaluationThread thread([process] { process->RunTask(); }, kTaskStackSize, /*run_here_without_thread=*/false);
  if (thread.Joinable()) {
    thread.Detach();
    return {};
  }
  // Without a thread RunTask will not remove the entry, so it is taken out here.
  std::lock_guard lock(running.mutex);
  running.processes.erase(process);
  return base::Error("could not start a task: no thread is available");
}

Process* CurrentProcess() { return current_process; }

Process* ProcessOf(const Data* d) {
  return ExtTypeOf(d) == kProcessType ? static_cast<Process*>(ExtObjectOf(d)) : nullptr;
}

std::size_t RunningProcessCount() {
  RunningTable& running = Running();
  std::lock_guard lock(running.mutex);
  return running.processes.size();
}

Atomic* AtomicOf(const Data* d) {
  return ExtTypeOf(d) == kAtomicType ? static_cast<Atomic*>(ExtObjectOf(d)) : nullptr;
}

Data* MakeAtomicCell(std::int64_t value) {
  Atomic* atomic = base::gc::New<Atomic>();
  atomic->value.store(value);
  return MakeExtObjectCell(kAtomicType, atomic);
}

}  // namespace ostrum
