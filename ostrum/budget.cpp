/*
 * Enforces memory and time limits through a thread-local pointer to a shared state.
 * EvaluationBudget installs a state, Run turns running out into an error, and the destructor
 * brings the previous state back. During evaluation a step countdown leads to CheckBudget, which
 * throws once a limit is passed. Other threads join through CurrentBudget and InheritedBudget, so
 * they share one meter and one out-of-time flag.
 */
#include "ostrum/budget.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "ostrum/log.h"

namespace ostrum {

namespace budget_detail {

struct State {
  State(BudgetLimits limits)
      : limits(limits),
        meter(limits.memory_bytes),
        deadline(limits.time.count() > 0 ? std::chrono::steady_clock::now() + limits.time
                                         : std::chrono::steady_clock::time_point::max()) {}

  const BudgetLimits limits;
  base::gc::AllocationMeter meter;
  // Fixed at construction, so time spent before Run counts too.
  const std::chrono::steady_clock::time_point deadline;
  // Set by the first thread to notice the deadline, so the others and Exceeded see it.
  std::atomic<bool> out_of_time{false};
};

}  // namespace budget_detail

namespace {

using State = budget_detail::State;

// The calling task's budget. The shared pointer keeps it alive for tasks
// that outlive the scope that made it.
thread_local std::shared_ptr<State> current_state;

std::mutex defaults_mutex;
BudgetLimits defaults{kDefaultSandboxMemoryBudget, std::chrono::milliseconds(0)};

void MakeCurrent(std::shared_ptr<State> state) {
  // Must come before the move, which empties state. It also redirects the raw meter pointer before
  // the old state can be freed.
  base::gc::current_meter = state != nullptr && state->limits.memory_bytes != 0 ? &state->meter : nullptr;
  current_state = std::move(state);
  steps_until_budget_check = kStepsBetweenChecks;
}

}  // namespace

BudgetLimits DefaultSandboxLimits() {
  std::lock_guard lock(defaults_mutex);
  return defaults;
}

void SetDefaultSandboxLimits(BudgetLimits limits) {
  std::lock_guard lock(defaults_mutex);
  defaults = limits;
}

TimeBudgetExceeded::TimeBudgetExceeded(std::chrono::milliseconds budget)
    : LispPanic(fmt::format("Evaluation exceeded its time budget of {} ms", budget.count())) {}

EvaluationBudget::EvaluationBudget(BudgetLimits limits) : previous_(current_state) {
  if (limits.memory_bytes != 0 || limits.time.count() > 0) {
    state_ = std::make_shared<State>(limits);
    MakeCurrent(state_);
  }
}

EvaluationBudget::~EvaluationBudget() {
  // Without limits nothing was installed, so nothing is restored.
  if (state_ != nullptr) MakeCurrent(std::move(previous_));
}

bool EvaluationBudget::Exceeded() const {
  // The clock is not read here: an evaluation that ends late without a check having noticed does
  // not count as exceeded.
  return state_ != nullptr && (state_->meter.Exceeded() || state_->out_of_time.load());
}

base::Result<Data*> EvaluationBudget::Run(const std::function<base::Result<Data*>()>& evaluation) {
  bool over_memory = false;
  base::Result<Data*> result;
  try {
    result = evaluation();
  } catch (const base::gc::MemoryBudgetExceeded& e) {
    result = base::Error(e.what());
    over_memory = true;
  } catch (const TimeBudgetExceeded& e) {
    result = base::Error(e.what());
  }
  if (Exceeded()) {
    // The budget ran out, also when a task the evaluation started met the
    // end first and the evaluation saw only that task's failure (or nil).
    if (state_->meter.Exceeded()) {
      // Memory is tested first, so its message wins when both limits were passed.
      over_memory = true;
      result = base::Error(base::gc::MemoryBudgetExceeded(state_->limits.memory_bytes).what());
    } else {
      result = base::Error(TimeBudgetExceeded(state_->limits.time).what());
    }
    LogText("A restricted evaluation was ended: " + result.error.message() + "\n");
  }
  // What the evaluation kept is garbage now: give it back before the next
  // evaluation asks for more.
  if (over_memory) base::gc::Collect();
  return result;
}

std::chrono::steady_clock::time_point BudgetDeadline() {
  const State* state = current_state.get();
  return state == nullptr ? std::chrono::steady_clock::time_point::max() : state->deadline;
}

bool HasBudget() { return current_state != nullptr; }

void CheckBudget() {
  State* state = current_state.get();
  if (state == nullptr) return;
  if (state->meter.Exceeded()) throw base::gc::MemoryBudgetExceeded(state->limits.memory_bytes);
  if (state->out_of_time.load(std::memory_order_relaxed) || std::chrono::steady_clock::now() >= state->deadline) {
    state->out_of_time.store(true);
    throw TimeBudgetExceeded(state->limits.time);
  }
}

void CheckBudgetAfterSteps() {
  // Reset before the check, which may throw; a counter left negative would call this at every
  // step. From 4096, the 4097th step is the one that gets here.
  steps_until_budget_check = kStepsBetweenChecks;
  CheckBudget();
}

std::shared_ptr<budget_detail::State> CurrentBudget() { return current_state; }

InheritedBudget::InheritedBudget(std::shared_ptr<budget_detail::State> state) : previous_(current_state) {
  // A null state is accepted and leaves the thread without a budget for this scope.
  MakeCurrent(std::move(state));
}

InheritedBudget::~InheritedBudget() { MakeCurrent(std::move(previous_)); }

}  // namespace ostrum
