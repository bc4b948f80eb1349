// Periodic and delayed work. Each scheduled job runs on a task of its own,
// registered with the memory collector (the work may evaluate Lisp), under
// panic protection. Jobs cannot be cancelled or changed; they end with the
// process.
//
// The work is a std::function whose captures live in ordinary memory: Lisp
// cells it refers to must be kept reachable elsewhere (a global binding, a
// RootAllocator container).
#ifndef ZEL_UTILS_SCHEDULER_H_
#define ZEL_UTILS_SCHEDULER_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/error.h"

namespace utils {

using SchedulerFunc = std::function<void()>;

// What the scheduler's tasks wait with; tests drive a FakeClock by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  // Returns at once for zero or less.
  virtual void SleepFor(std::chrono::nanoseconds duration) = 0;
};

class SystemClock : public Clock {
 public:
  void SleepFor(std::chrono::nanoseconds duration) override;
};

// Time stands still until Advance moves it.
class FakeClock : public Clock {
 public:
  void SleepFor(std::chrono::nanoseconds duration) override;
  void Advance(std::chrono::nanoseconds duration);
  std::chrono::nanoseconds Now() const;
  // Tasks now inside SleepFor.
  int sleepers() const;
  // Waits until at least count tasks are inside SleepFor.
  bool WaitForSleepers(int count, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::chrono::nanoseconds now_{0};
  int sleepers_ = 0;
};

class IScheduler {
 public:
  virtual ~IScheduler() = default;
  // Runs work once, on a new task, after the duration text ("0" for at
  // once). An invalid text is returned and nothing is scheduled.
  virtual base::Error ScheduleAfter(SchedulerFunc work, std::string_view duration) = 0;
  // Runs work at once on a new task, then again one period after each run
  // has ended, for the life of the process. A run that fails is logged and
  // the next one still comes.
  virtual base::Error ScheduleEvery(SchedulerFunc work, std::string_view duration) = 0;
};

class SchedulerModel : public IScheduler {
 public:
  explicit SchedulerModel(std::shared_ptr<Clock> clock = nullptr);
  base::Error ScheduleAfter(SchedulerFunc work, std::string_view duration) override;
  base::Error ScheduleEvery(SchedulerFunc work, std::string_view duration) override;

 private:
  std::shared_ptr<Clock> clock_;
};

}  // namespace utils

#endif  // ZEL_UTILS_SCHEDULER_H_
