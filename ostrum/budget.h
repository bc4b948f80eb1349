// Budgets of evaluations: how much collected memory an evaluation may keep
// and how long it may run. Code a host does not trust (a game's handlers, a
// sandbox typed at the console) gets one; past either limit the evaluation
// ends with an error that no `on-error` in that code can catch, and what it
// allocated is left to the collector.
//
// A budget belongs to the task that set it and is inherited by every task
// that evaluation starts (forked and scheduled processes, the larger stacks
// of deep evaluations), so a sandbox cannot escape it by forking. The
// evaluator looks at the deadline every few thousand steps; `sleep`,
// `proc-sleep`, `join` and channel waits end at it.
//
//   ostrum::EvaluationBudget budget({.memory_bytes = 256 << 20,
//                                    .time = std::chrono::milliseconds(500)});
//   base::Result<Data*> r = budget.Run([&] { return Apply(...); });
//   // r.error: "Evaluation exceeded its time budget of 500 ms" or
//   //          "Evaluation exceeded its memory budget of 256 MiB"
//
// Thread-safety: a budget is shared by its tasks; its counters are atomic.
#ifndef ZEL_OSTRUM_BUDGET_H_
#define ZEL_OSTRUM_BUDGET_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/gc.h"
#include "ostrum/data.h"
#include "ostrum/panic.h"

namespace ostrum {

struct BudgetLimits {
  std::size_t memory_bytes = 0;       // 0: unbounded
  std::chrono::milliseconds time{0};  // 0: unbounded
};

// What a sandbox gets when its host sets nothing else (the `eval` of code
// in a restricted environment, a device function run restricted).
inline constexpr std::size_t kDefaultSandboxMemoryBudget = std::size_t{256} << 20;
BudgetLimits DefaultSandboxLimits();
// The service's setting; 0 in a field keeps that limit unbounded.
void SetDefaultSandboxLimits(BudgetLimits limits);

// The failure that ends an evaluation past its time budget; unwinds like a
// panic. A memory budget ends it with base::gc::MemoryBudgetExceeded.
class TimeBudgetExceeded : public LispPanic {
 public:
  explicit TimeBudgetExceeded(std::chrono::milliseconds budget);
};

namespace budget_detail {
struct State;
}

// Sets the calling task's budget for its lifetime (the previous one, if
// any, comes back at the end). Limits 0 in both fields set no budget.
// Nested budgets: the inner one is used while it lasts (its limits are not
// widened by the outer one's, nor the outer's by it).
class EvaluationBudget {
 public:
  explicit EvaluationBudget(BudgetLimits limits);
  ~EvaluationBudget();
  EvaluationBudget(const EvaluationBudget&) = delete;
  EvaluationBudget& operator=(const EvaluationBudget&) = delete;

  // Runs the evaluation under this budget. When the budget runs out the
  // evaluation's failure comes back as an error with the budget's message
  // (and is written to the interpreter log); other failures that unwind (a
  // panic) pass on to the host's own protection. Call on the task that made
  // the budget.
  base::Result<Data*> Run(const std::function<base::Result<Data*>()>& evaluation);

  // Whether the evaluation ran out of time or memory.
  bool Exceeded() const;

 private:
  std::shared_ptr<budget_detail::State> state_;
  std::shared_ptr<budget_detail::State> previous_;
};

// The calling task's deadline, or time_point::max() without a time budget.
std::chrono::steady_clock::time_point BudgetDeadline();
// Whether the calling task has a budget at all.
bool HasBudget();
// Throws TimeBudgetExceeded (or MemoryBudgetExceeded) when the calling
// task's budget is spent; the evaluator and every wait call it.
void CheckBudget();

// The evaluator's cheap step count: every kStepsBetweenChecks steps the
// budget is looked at.
inline constexpr std::int32_t kStepsBetweenChecks = 4096;
// (Initial-exec: every evaluation of a list counts a step, and the library
// is linked into executables, where this is one access relative to the
// thread pointer.)
inline __attribute__((tls_model("initial-exec"))) thread_local std::int32_t steps_until_budget_check =
    kStepsBetweenChecks;
void CheckBudgetAfterSteps();
[[gnu::always_inline]] inline void CountEvaluationStep() {
  if (--steps_until_budget_check < 0) [[unlikely]] CheckBudgetAfterSteps();
}

// For code that hands work to another thread: the calling task's budget,
// and a scope that makes it the budget of the thread it runs on.
std::shared_ptr<budget_detail::State> CurrentBudget();
class InheritedBudget {
 public:
  explicit InheritedBudget(std::shared_ptr<budget_detail::State> state);
  ~InheritedBudget();
  InheritedBudget(const InheritedBudget&) = delete;
  InheritedBudget& operator=(const InheritedBudget&) = delete;

 private:
  std::shared_ptr<budget_detail::State> previous_;
};

}  // namespace ostrum

#endif  // ZEL_OSTRUM_BUDGET_H_
