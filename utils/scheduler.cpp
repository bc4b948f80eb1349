/*
 * Runs work on detached threads that wait through a shared clock, either real or moved by hand.
 * Both schedule calls parse the duration text on the caller's thread, so a bad text comes back
 * before a thread exists. The new thread then sleeps on the clock and runs the work under panic
 * protection. The fake clock keeps its time and its count of sleepers under one mutex and
 * announces a change of either through one condition variable.
 */
#include "utils/scheduler.h"

#include <thread>

#include "base/gc.h"
#include "utils/duration.h"
#include "utils/panic.h"

namespace utils {

void SystemClock::SleepFor(std::chrono::nanoseconds duration) {
  if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

void FakeClock::SleepFor(std::chrono::nanoseconds duration) {
  if (duration.count() <= 0) return;
  std::unique_lock lock(mu_);
  // The deadline is fixed on entry: a 24h sleep begun at 1h ends once now_ reaches 25h, however
  // many Advance calls that takes.
  const auto deadline = now_ + duration;
  ++sleepers_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return now_ >= deadline; });
  --sleepers_;
  changed_.notify_all();
}

void FakeClock::Advance(std::chrono::nanoseconds duration) {
  {
    std::lock_guard lock(mu_);
    now_ += duration;
  }
  changed_.notify_all();
}

std::chrono::nanoseconds FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

int FakeClock::sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

bool FakeClock::WaitForSleepers(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return sleepers_ >= count; });
}

SchedulerModel::SchedulerModel(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {
  if (clock_ == nullptr) clock_ = std::make_shared<SystemClock>();
}

base::Error SchedulerModel::ScheduleAfter(SchedulerFunc work, std::string_view duration) {
  auto period = ParseDuration(duration);
  if (!period.ok()) return period.error;
  // The thread holds its own reference to the clock and its own work, so it needs nothing from
  // this object after the call returns.
  base::gc::StartThread([clock = clock_, work = std::move(work), delay = period.value] {
    clock->SleepFor(delay);
    CallWithPanicProtection(work, "Schedule After", false);
  }).detach();
  return {};
}

base::Error SchedulerModel::ScheduleEvery(SchedulerFunc work, std::string_view duration) {
  auto period = ParseDuration(duration);
  if (!period.ok()) return period.error;
  base::gc::StartThread([clock = clock_, work = std::move(work), every = period.value] {
    while (true) {
      CallWithPanicProtection(work, "Schedule Every", false);
      clock->SleepFor(every);
    }
  }).detach();
  return {};
}

}  // namespace utils
