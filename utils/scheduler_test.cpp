/*
 * Checks when scheduled work runs, how often, and what is logged when it throws. Most tests drive
 * a fake clock: they wait in real time until the job's thread has run or is asleep, then move the
 * fake time to just before and exactly onto a deadline. That wait matters, because a deadline is
 * counted from the fake time at which the sleep begins. One last test uses the real clock.
 */
#include "utils/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "logger/logger.h"
#include "logger/recording_writer.h"

namespace utils {
namespace {

using namespace std::chrono_literals;

// Waits (in real time) until pred holds.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::CloseAllFilters();
    // The recording writer takes everything from debug level up, so the tests can look for the
    // critical records of failed runs.
    logger::AddFilter("rec", logger::Level::kDebug, recording_);
  }
  void TearDown() override { logger::CloseAllFilters(); }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  SchedulerModel scheduler_{clock_};
  std::shared_ptr<logger::RecordingWriter> recording_ = std::make_shared<logger::RecordingWriter>();
};

TEST_F(SchedulerTest, EveryRunsAtOnceThenOnePeriodAfterEachRunEnds) {
  std::atomic<int> runs{0};
  std::vector<std::chrono::nanoseconds> started_at;
  std::mutex mu;
  ASSERT_TRUE(scheduler_
                  .ScheduleEvery(
                      [&] {
                        {
                          std::lock_guard lock(mu);
                          started_at.push_back(clock_->Now());
                        }
                        // Each run takes one hour of (fake) time.
                        clock_->Advance(1h);
                        ++runs;
                      },
                      "24h")
                  .ok());
  ASSERT_TRUE(Eventually([&] { return runs == 1; }));
  // The run count rises before the job goes to sleep. Advancing before the sleep has begun would
  // push its deadline beyond 25h.
  ASSERT_TRUE(clock_->WaitForSleepers(1, 5000ms));

  // The period counts from the end of the run (1h): nothing before 25h.
  clock_->Advance(24h - 1ns);
  // A real pause gives a job that woke too early the chance to run and be counted.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), 1);
  clock_->Advance(1ns);
  ASSERT_TRUE(Eventually([&] { return runs == 2; }));
  // The second run ends at 26h, so the next deadline is 50h. Without this wait the clock could
  // reach 50h first, the sleep would then aim at 74h, and the third run would not come.
  ASSERT_TRUE(Eventually([&] { return clock_->sleepers() == 1; }));
  clock_->Advance(24h);
  ASSERT_TRUE(Eventually([&] { return runs == 3; }));

  std::lock_guard lock(mu);
  // Each start is the previous start plus the one-hour run and the 24h period: 0h, 25h, 50h.
  EXPECT_EQ(started_at, (std::vector<std::chrono::nanoseconds>{0h, 25h, 50h}));
}

TEST_F(SchedulerTest, FailingRunIsLoggedAndTheNextStillComes) {
  std::atomic<int> runs{0};
  ASSERT_TRUE(scheduler_
                  .ScheduleEvery(
                      [&] {
                        ++runs;
                        throw std::runtime_error("bad run");
                      },
                      "15m")
                  .ok());
  // A sleeper here shows that the exception was caught and the loop went on to wait; the run count
  // alone would not, as it rises before the throw.
  ASSERT_TRUE(Eventually([&] { return runs == 1 && clock_->sleepers() == 1; }));
  clock_->Advance(15min);
  ASSERT_TRUE(Eventually([&] { return runs == 2; }));
  // The second run is counted before its failure is logged, so the records are polled too. rfind
  // with position 0 matches only at the start of the message, which leaves the text after the line
  // break open.
  ASSERT_TRUE(Eventually([&] {
    int critical = 0;
    for (const auto& r : recording_->records()) {
      if (r.level == logger::Level::kCritical &&
          r.message.rfind("Run-time panic in Schedule Every: bad run\r\n", 0) == 0) {
        ++critical;
      }
    }
    return critical == 2;
  }));
}

TEST_F(SchedulerTest, AfterRunsOnceOnANewTaskAfterTheDelay) {
  std::atomic<int> runs{0};
  std::thread::id ran_on;
  ASSERT_TRUE(scheduler_
                  .ScheduleAfter(
                      [&] {
                        ran_on = std::this_thread::get_id();
                        ++runs;
                      },
                      "0")
                  .ok());
  // A delay of zero returns from the fake clock at once, without counting as a sleeper, so this
  // run needs no Advance.
  ASSERT_TRUE(Eventually([&] { return runs == 1; }));
  // ran_on is written before the atomic count rises, so it can be read once the count is seen as
  // 1.
  EXPECT_NE(ran_on, std::this_thread::get_id());

  std::atomic<int> later{0};
  ASSERT_TRUE(scheduler_.ScheduleAfter([&] { ++later; }, "1h30m").ok());
  ASSERT_TRUE(clock_->WaitForSleepers(1, 5000ms));
  // 1h30m is 90 minutes and the clock still stands at 0, so this stops one nanosecond short of the
  // deadline.
  clock_->Advance(90min - 1ns);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(later.load(), 0);
  clock_->Advance(1ns);
  ASSERT_TRUE(Eventually([&] { return later == 1; }));
  // Far more than another 90 minutes pass, which would bring out a repeated run.
  clock_->Advance(100h);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(later.load(), 1);
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(SchedulerTest, FailingDelayedWorkIsLoggedUnderItsName) {
  // A negative duration parses and means no wait, so the work fails without the clock being moved.
  ASSERT_TRUE(scheduler_.ScheduleAfter([] { throw std::runtime_error("late failure"); }, "-5s").ok());
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : recording_->records()) {
      if (r.message.rfind("Run-time panic in Schedule After: late failure", 0) == 0) return true;
    }
    return false;
  }));
}

TEST_F(SchedulerTest, InvalidDurationsScheduleNothing) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"", "time: invalid duration "},
      {"15", "time: missing unit in duration 15"},
      {"1d", "time: unknown unit d in duration 1d"},
  };
  std::atomic<int> runs{0};
  for (const auto& [text, error] : rows) {
    EXPECT_EQ(scheduler_.ScheduleEvery([&] { ++runs; }, text).message(), error) << text;
    EXPECT_EQ(scheduler_.ScheduleAfter([&] { ++runs; }, text).message(), error) << text;
  }
  // A wrongly accepted periodic job would run at once, without any Advance, so a short real wait
  // is enough to reveal it.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), 0);
}

TEST(SystemClockScheduler, RealDelayIsWaited) {
  // With no clock given, the constructor falls back to the system clock.
  SchedulerModel scheduler;
  std::atomic<bool> done{false};
  // Taken before scheduling, so the measured time covers the whole delay. Only a lower bound is
  // checked, since a busy machine may wake the thread later.
  const auto start = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> waited_ms{0};
  ASSERT_TRUE(scheduler
                  .ScheduleAfter(
                      [&] {
                        waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count();
                        done = true;
                      },
                      "50ms")
                  .ok());
  ASSERT_TRUE(Eventually([&] { return done.load(); }));
  EXPECT_GE(waited_ms.load(), 50);
}

}  // namespace
}  // namespace utils
