// Lisp processes: a user function run as a task of its own, started at once
// (`fork`) or after a delay that can be restarted or abandoned (`schedule`).
// The task shares its creator's environments; its result waits for one
// `join`. A process is held by the program as an Ext Object "Process".
//
// Atomics: 64-bit integers that any number of tasks read and change with
// sequentially consistent atomic operations (Ext Object "Atomic").
//
// Processes and atomics live in collected memory. Their mutex and condition
// variable own no resources on Linux, so they need no destructor; the task
// keeps its process reachable (through a table of running processes) while
// it runs, also when the program has dropped the process object.
//
// Thread-safety: every operation of Process and Atomic may be called from
// any task at once.
#ifndef ZEL_OSTRUM_PROCESS_H_
#define ZEL_OSTRUM_PROCESS_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ostrum/data.h"

namespace ostrum {

inline constexpr std::string_view kProcessType = "Process";
inline constexpr std::string_view kAtomicType = "Atomic";

// Waits longer than this are cut to it: a delay given in milliseconds by a
// program must not overflow the clock's arithmetic (ten years is forever
// for a service).
inline constexpr std::int64_t kMaxDelayMilliseconds = std::int64_t{10} * 365 * 24 * 3600 * 1000;

// The stack of a task's thread. Deeper evaluations move to a larger stack
// by themselves (eval.h), so the ordinary size suffices.
inline constexpr std::size_t kTaskStackSize = std::size_t{8} << 20;

struct Process {
  enum class Signal { Wake, Abort, Restart };

  SymbolTableFrame* Env = nullptr;  // where fork or schedule was evaluated
  Data* Code = nullptr;             // the Function cell the task runs
  Data* Arguments = nullptr;        // the extra arguments after the process object
  Data* Self = nullptr;             // the Ext Object "Process" handed to the program
  std::atomic<std::int32_t> Joined{0};
  bool Scheduled = false;           // made by schedule: has a one-shot timer
  std::int64_t DelayMilliseconds = 0;
  // When the timer expires; started when the process is made, not when its
  // thread first runs.
  std::chrono::steady_clock::time_point Expiry;

  // Puts one signal unless one of its kind is pending; whether it was put.
  bool Put(Signal signal);
  // Waits for a wake signal (taken: true) or the end of the delay (false).
  bool Sleep(std::int64_t milliseconds);
  // The task's result, waiting for it to be there; taken once.
  Data* AwaitResult();
  // Sets the joined flag; false when it was set before.
  bool MarkJoined();
  // Whether the task has put its result (tests).
  bool Finished();

  // The task's body: the schedule's wait, then the function, inside the
  // task boundary; the result is put whatever happens.
  void RunTask();

  std::mutex mutex;
  std::condition_variable changed;
  bool wake_pending = false;
  bool abort_pending = false;
  bool restart_pending = false;
  bool has_result = false;
  bool finished = false;
  Data* ReturnValue = nullptr;
};

// A new process for the Function cell with the extra arguments; a delay
// makes it a scheduled one. The process object (Self) is made too.
Process* MakeProcess(SymbolTableFrame* env, Data* code, Data* arguments, bool scheduled,
                     std::int64_t delay_milliseconds);

// Starts the process's task on a thread of its own; fails when no thread
// can be had (nothing runs then).
base::Error StartProcess(Process* process);

// The process whose task runs on the calling thread, or null.
Process* CurrentProcess();

// The process inside a "Process" Ext Object, or null.
Process* ProcessOf(const Data* d);

// Runs the operation; a failure that unwinds out of it (an exception) is
// caught: the first seven lines of a description of it are written to
// standard output, the failure's message (PanicDescription) on the first,
// then the call stack. True when the operation returned normally.
bool callWithPanicProtection(const std::function<void()>& operation);

// How many tasks are running now (tests and diagnostics).
std::size_t RunningProcessCount();

struct Atomic {
  std::atomic<std::int64_t> value{0};
};

Atomic* AtomicOf(const Data* d);
Data* MakeAtomicCell(std::int64_t value);

// ---- The primitive bodies of the concurrency family ---------------------------

base::Result<Data*> ForkImpl(Data* args, SymbolTableFrame* env);
base::Result<Data*> ProcSleepImpl(Data* args, SymbolTableFrame* env);
base::Result<Data*> WakeImpl(Data* args, SymbolTableFrame* env);
base::Result<Data*> ScheduleImpl(Data* args, SymbolTableFrame* env);
base::Result<Data*> ResetTimeoutImpl(Data* args, SymbolTableFrame* env);
base::Result<Data*> AbandonImpl(Data* args, SymbolTableFrame* env);
base::Result<Data*> JoinImpl(Data* args, SymbolTableFrame* env);
base::Result<Data*> AtomicImpl(Data* args, SymbolTableFrame* env);
base::Result<Data*> AtomicLoadImpl(Data* args, SymbolTableFrame* env);
base::Result<Data*> AtomicStoreImpl(Data* args, SymbolTableFrame* env);
base::Result<Data*> AtomicAddImpl(Data* args, SymbolTableFrame* env);
base::Result<Data*> AtomicSwapImpl(Data* args, SymbolTableFrame* env);
base::Result<Data*> AtomicCompareAndSwapImpl(Data* args, SymbolTableFrame* env);

}  // namespace ostrum

#endif  // ZEL_OSTRUM_PROCESS_H_
