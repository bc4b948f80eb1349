/*
 * Checks the clocks' units and the life of threads in the two factories. The simulated clock is
 * moved only by the test, so exact values are compared; the system clock gets only lower bounds.
 * Thread bodies capture locals by reference, so JoinAll must come before their results are read
 * and before the locals go away.
 */
#include "kext/kx/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "kext/kx/thread_factory.h"

namespace kext::kx {
namespace {

TEST(SimClockTest, SleepReturnsAtOnceWithTheTimeAdvanced) {
  SimClock clock;
  EXPECT_EQ(clock.NowMicroseconds(), 0u);
  clock.Sleep(1500);
  EXPECT_EQ(clock.NowMicroseconds(), 1500000u);
  Microtime now = clock.SystemMicrotime();
  EXPECT_EQ(now.seconds, 1u);
  EXPECT_EQ(now.microseconds, 500000u);
  EXPECT_EQ(clock.AbsoluteTime(), 1500000000u);
  clock.AdvanceMicroseconds(250);
  EXPECT_EQ(clock.SystemMicrotime().microseconds, 500250u);
}

TEST(SystemClockTest, DoesNotGoBackwards) {
  Clock& clock = SystemClock::Instance();
  std::uint64_t before = clock.AbsoluteTime();
  Microtime early = clock.SystemMicrotime();
  clock.Sleep(1);
  EXPECT_GT(clock.AbsoluteTime(), before);
  Microtime late = clock.SystemMicrotime();
  // Sleep counts milliseconds, so a sleep of 1 must add at least 1000 microseconds.
  EXPECT_GE(std::uint64_t{late.seconds} * 1000000 + late.microseconds,
            std::uint64_t{early.seconds} * 1000000 + early.microseconds + 1000);
}

TEST(ThreadFactoryTest, DeferredKeepsBodiesAndStdRunsThem) {
  DeferredThreadFactory deferred;
  int runs = 0;
  EXPECT_TRUE(deferred.Start([&] { ++runs; }));
  EXPECT_EQ(deferred.Count(), 1u);
  EXPECT_EQ(runs, 0);
  for (auto& body : deferred.Take()) body();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(deferred.Count(), 0u);

  StdThreadFactory real;
  EXPECT_TRUE(real.Start([&] { ++runs; }));
  real.JoinAll();
  EXPECT_EQ(runs, 2);
}

TEST(ThreadFactoryTest, EndedThreadsAreJoinedAtTheNextStart) {
  // A factory that starts a thread per device lives as long as the process:
  // threads whose body returned must not pile up in it.
  StdThreadFactory real;
  std::atomic<int> ended{0};
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(real.Start([&] { ended.fetch_add(1); }));
    while (ended.load() <= i) std::this_thread::yield();
  }
  // A body counts before its thread has quite ended, so a few threads may still be unjoined; hence
  // a loose bound well below the 50 started.
  EXPECT_LE(real.Count(), 10u);
  std::atomic<bool> release{false};
  ASSERT_TRUE(real.Start([&] {
    while (!release.load()) std::this_thread::yield();
  }));
  EXPECT_GE(real.Count(), 1u);
  // The body spins until this store; JoinAll before it would wait for ever.
  release.store(true);
  real.JoinAll();
  EXPECT_EQ(real.Count(), 0u);
}

}  // namespace
}  // namespace kext::kx
